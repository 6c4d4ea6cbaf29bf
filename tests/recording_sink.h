// The file for the JPEG writer's tests, fuzzer and benchmark: keeps every write, and fails once
// it holds `capacity` bytes, as a full disk does; or, made by discarding(), takes every byte and
// keeps nothing.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "types.h"

class RecordingSink final : public ByteSink {
public:
    explicit RecordingSink(size_t capacity = SIZE_MAX) : capacity_(capacity) {}

    // For timing the writer alone.
    static RecordingSink discarding() {
        RecordingSink sink;
        sink.keeps_ = false;
        return sink;
    }

    Status write(const uint8_t* data, size_t size, size_t& taken) override {
        taken = std::min(size, capacity_ - std::min(capacity_, held_));
        held_ += taken;
        if (keeps_) {
            writes.push_back(size);
            bytes.insert(bytes.end(), data, data + taken);
        }
        if (taken < size) {
            ++failedWrites;
            return Error{"write out.jpeg: No space left on device"};
        }
        return std::nullopt;
    }

    std::vector<size_t> writes;  // the size of each write asked for
    std::vector<uint8_t> bytes;  // what the file kept
    int failedWrites = 0;        // each write after a failure fails too: the file is full

private:
    size_t capacity_;
    size_t held_ = 0;
    bool keeps_ = true;
};
