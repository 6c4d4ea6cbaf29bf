// The only door to the operating system. platform_posix.cpp and platform_win32.cpp implement it;
// nothing else includes a system header. Names are UTF-8 throughout.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "types.h"

namespace platform {

// What makes a file itself, whatever names lead to it: on POSIX the device and inode, on
// Windows the volume serial number and file index.
struct FileIdentity {
    uint64_t volume = 0;
    uint64_t index = 0;

    bool operator==(const FileIdentity&) const = default;
};

// An open file; closed when it goes out of scope (the result of closing is not used).
// Other processes may read and write it meanwhile; child processes do not inherit it.
class File final : public ByteSink {
public:
    File(File&& other) noexcept
        : name_(std::move(other.name_)),
          handle_(std::exchange(other.handle_, kClosed)),
          identity_(other.identity_),
          size_(other.size_),
          readable_(other.readable_) {}
    File& operator=(File&& other) noexcept {
        if (this != &other) {
            close();
            name_ = std::move(other.name_);
            handle_ = std::exchange(other.handle_, kClosed);
            identity_ = other.identity_;
            size_ = other.size_;
            readable_ = other.readable_;
        }
        return *this;
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File() override { close(); }

    // Reads up to `size` bytes at the current position; 0 means the end of the file.
    // Fails with "read NAME: MESSAGE"; MESSAGE is "not a regular file" for anything that is
    // neither a regular file nor a directory (a FIFO, a device), which is never read.
    Result<size_t> read(void* data, size_t size);
    // Writes every byte or fails with "write NAME: MESSAGE"; MESSAGE is "nothing was written"
    // where the system takes none of them without saying why.
    Status write(const uint8_t* data, size_t size, size_t& taken) override;

    // The size that the system gave when the file was opened: a starting point only, since
    // the file may grow or shrink meanwhile; 0 where it has none.
    uint64_t size() const { return size_; }
    FileIdentity identity() const { return identity_; }

    // Opens an existing file (or directory) for reading, without ever waiting for a writer or
    // a device; creates nothing. Fails with "open NAME: MESSAGE".
    static Result<File> openForReading(const std::string& name);
    // Creates the file, or truncates an existing one, for reading and writing, with
    // permissions 0666. Fails with "open NAME: MESSAGE", before anything is truncated:
    // MESSAGE is "is a directory" where the name is a directory, "not a regular file" where
    // it is something else that is no regular file, and "is an input file" where it is the
    // same file as one of `inputs`.
    static Result<File> createOrTruncate(const std::string& name,
                                         std::span<const FileIdentity> inputs = {});

private:
    // -1 is no descriptor on POSIX and INVALID_HANDLE_VALUE on Windows.
    static constexpr intptr_t kClosed = -1;

    File(std::string name, intptr_t handle) : name_(std::move(name)), handle_(handle) {}
    // Leaves the file closed; the result of closing is not used.
    void close();

    std::string name_;
    intptr_t handle_;
    FileIdentity identity_;
    uint64_t size_ = 0;
    // False for what is neither a regular file nor a directory (a FIFO, a device): its reads
    // fail at once.
    bool readable_ = true;
};

// The identity of the file that `name` leads to, links followed; nothing where there is none.
std::optional<FileIdentity> identify(const std::string& name);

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

// True where the system caps the memory of the process (on POSIX an address-space or data
// limit, on Windows a job's memory limit), taken once when the process starts.
bool memoryIsCapped();

}  // namespace platform
