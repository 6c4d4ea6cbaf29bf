// The platform layer on POSIX systems.
#include "platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

namespace platform {
namespace {

// Runs before main: the process-wide settings that the rest relies on.
struct ProcessStart {
    unsigned processors = 1;
    bool memoryCapped = false;

    ProcessStart() {
        // A reader of standard output that goes away must not end the run.
        signal(SIGPIPE, SIG_IGN);
        cpu_set_t set;
        CPU_ZERO(&set);
        int count = 0;
        if (sched_getaffinity(0, sizeof set, &set) == 0) count = CPU_COUNT(&set);
        if (count <= 0) count = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
        processors = count > 0 ? static_cast<unsigned>(count) : 1;
        for (int resource : {RLIMIT_AS, RLIMIT_DATA}) {
            rlimit limit;
            if (getrlimit(resource, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
                memoryCapped = true;
            }
        }
    }
};

const ProcessStart processStart;

Error systemError(const char* verb, const std::string& name, int code) {
    return Error{std::string(verb) + " " + name + ": " + std::strerror(code)};
}

Error ownError(const char* verb, const std::string& name, const char* message) {
    return Error{std::string(verb) + " " + name + ": " + message};
}

FileIdentity identityOf(const struct stat& info) {
    return {static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)};
}

// Regular files are read and written in the ordinary, waiting way.
bool clearNonBlocking(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    return flags != -1 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != -1;
}

}  // namespace

void File::close() {
    if (handle_ != kClosed) ::close(static_cast<int>(handle_));
    handle_ = kClosed;
}

Result<File> File::openForReading(const std::string& name) {
    // Without O_NONBLOCK the open of a FIFO would wait for a writer, for ever if none comes.
    const int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd == -1) return systemError("open", name, errno);
    File file(name, fd);
    struct stat info;
    if (fstat(fd, &info) != 0) return systemError("open", name, errno);
    file.identity_ = identityOf(info);
    if (S_ISREG(info.st_mode)) {
        file.size_ = info.st_size > 0 ? static_cast<uint64_t>(info.st_size) : 0;
        if (!clearNonBlocking(fd)) return systemError("open", name, errno);
    } else if (!S_ISDIR(info.st_mode)) {
        // A FIFO or a device may never end, or never answer.
        file.readable_ = false;
    }
    return file;
}

Result<File> File::createOrTruncate(const std::string& name, std::span<const FileIdentity> inputs) {
    // Opened without truncating, and without waiting for the reader of a FIFO: what the name
    // leads to is checked before anything is lost.
    const int fd = open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0666);
    if (fd == -1) {
        if (errno == EISDIR) return ownError("open", name, "is a directory");
        return systemError("open", name, errno);
    }
    File file(name, fd);
    struct stat info;
    if (fstat(fd, &info) != 0) return systemError("open", name, errno);
    if (!S_ISREG(info.st_mode)) return ownError("open", name, "not a regular file");
    file.identity_ = identityOf(info);
    if (std::find(inputs.begin(), inputs.end(), file.identity_) != inputs.end()) {
        return ownError("open", name, "is an input file");
    }
    if (!clearNonBlocking(fd) || ftruncate(fd, 0) != 0) return systemError("open", name, errno);
    return file;
}

Result<size_t> File::read(void* data, size_t size) {
    if (!readable_) return ownError("read", name_, "not a regular file");
    if (size > SSIZE_MAX) size = SSIZE_MAX;
    for (;;) {
        ssize_t n = ::read(static_cast<int>(handle_), data, size);
        if (n >= 0) return static_cast<size_t>(n);
        if (errno != EINTR) return systemError("read", name_, errno);
    }
}

Status File::write(const uint8_t* data, size_t size, size_t& taken) {
    taken = 0;
    while (taken < size) {
        size_t chunk = size - taken;
        if (chunk > SSIZE_MAX) chunk = SSIZE_MAX;
        ssize_t n = ::write(static_cast<int>(handle_), data + taken, chunk);
        if (n > 0) {
            taken += static_cast<size_t>(n);
        } else if (n == 0) {
            // Trying again would repeat for ever.
            return ownError("write", name_, "nothing was written");
        } else if (errno != EINTR) {
            return systemError("write", name_, errno);
        }
    }
    return std::nullopt;
}

std::optional<FileIdentity> identify(const std::string& name) {
    struct stat info;
    if (stat(name.c_str(), &info) != 0) return std::nullopt;
    return identityOf(info);
}

std::optional<std::string> currentDirectory() {
    std::string path(256, '\0');
    for (;;) {
        if (getcwd(path.data(), path.size()) != nullptr) {
            path.resize(std::strlen(path.c_str()));
            return path;
        }
        if (errno != ERANGE) return std::nullopt;
        path.resize(path.size() * 2);
    }
}

std::vector<std::string> listDirectory() {
    std::vector<std::string> names;
    DIR* dir = opendir(".");
    if (dir == nullptr) return names;
    // A failure partway ends the listing like its end does: the names so far stand.
    while (const dirent* entry = readdir(dir)) {
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        names.emplace_back(name);
    }
    closedir(dir);
    return names;
}

void writeConsole(std::string_view message) {
    [[maybe_unused]] ssize_t ignored = ::write(STDOUT_FILENO, message.data(), message.size());
}

void pauseTwoSeconds() {
    timespec left{2, 0};
    while (nanosleep(&left, &left) == -1 && errno == EINTR) {
    }
}

unsigned processorCount() { return processStart.processors; }

bool memoryIsCapped() { return processStart.memoryCapped; }

}  // namespace platform
