// A file for the JPEG writer's tests: keeps every write, and fails once it holds `capacity`
// bytes, as a full disk does.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "types.h"

class RecordingSink : public ByteSink {
public:
    explicit RecordingSink(size_t capacity = SIZE_MAX) : capacity_(capacity) {}

    Status write(const uint8_t* data, size_t size, size_t& taken) override {
        const size_t room = capacity_ - std::min(capacity_, bytes.size());
        taken = std::min(size, room);
        writes.push_back(size);
        bytes.insert(bytes.end(), data, data + taken);
        if (taken < size) {
            return Error{"write out.jpeg: No space left on device"};
        }
        return std::nullopt;
    }

    std::vector<size_t> writes;   // the size of each write asked for
    std::vector<uint8_t> bytes;   // what the file kept

private:
    size_t capacity_;
};
