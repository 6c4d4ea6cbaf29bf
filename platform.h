// The only door to the operating system. platform_posix.cpp and platform_win32.cpp implement it;
// nothing else includes a system header. Names are UTF-8 throughout.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "types.h"

namespace platform {

// An open file; closed when it goes out of scope (the result of closing is not used).
// Other processes may read and write it meanwhile; child processes do not inherit it.
class File final : public ByteSink {
public:
    File(File&& other) noexcept
        : name_(std::move(other.name_)), handle_(std::exchange(other.handle_, kClosed)) {}
    File& operator=(File&& other) noexcept {
        if (this != &other) {
            close();
            name_ = std::move(other.name_);
            handle_ = std::exchange(other.handle_, kClosed);
        }
        return *this;
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File() override { close(); }

    // Reads up to `size` bytes at the current position; 0 means the end of the file.
    // Fails with "read NAME: MESSAGE".
    Result<size_t> read(void* data, size_t size);
    // Writes every byte or fails with "write NAME: MESSAGE".
    Status write(const uint8_t* data, size_t size, size_t& taken) override;

    // Opens an existing file (or directory) for reading; creates nothing.
    // Fails with "open NAME: MESSAGE".
    static Result<File> openForReading(const std::string& name);
    // Creates the file, or truncates an existing one, for reading and writing, with
    // permissions 0666. Fails with "open NAME: MESSAGE"; MESSAGE is "is a directory" where
    // the name is a directory.
    static Result<File> createOrTruncate(const std::string& name);

private:
    // -1 is no descriptor on POSIX and INVALID_HANDLE_VALUE on Windows.
    static constexpr intptr_t kClosed = -1;

    File(std::string name, intptr_t handle) : name_(std::move(name)), handle_(handle) {}
    // Leaves the file closed; the result of closing is not used.
    void close();

    std::string name_;
    intptr_t handle_;
};

// The current working directory, or nothing where it cannot be had.
std::optional<std::string> currentDirectory();

// The names of every entry of the current working directory but "." and "..", in the
// system's order. Never fails: an unreadable directory gives no names, a failure partway
// the names read until then.
std::vector<std::string> listDirectory();

// Writes one whole message to standard output with one write; failures are ignored.
void writeConsole(std::string_view message);

// Blocks for two seconds.
void pauseTwoSeconds();

// The logical processors that the process may run on, taken once when the process starts.
unsigned processorCount();

}  // namespace platform
