// The platform layer on POSIX systems.
#include "platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

namespace platform {
namespace {

// Runs before main: the process-wide settings that the rest relies on.
struct ProcessStart {
    unsigned processors = 1;

    ProcessStart() {
        // A reader of standard output that goes away must not end the run.
        signal(SIGPIPE, SIG_IGN);
        cpu_set_t set;
        CPU_ZERO(&set);
        int count = 0;
        if (sched_getaffinity(0, sizeof set, &set) == 0) count = CPU_COUNT(&set);
        if (count <= 0) count = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
        processors = count > 0 ? static_cast<unsigned>(count) : 1;
    }
};

const ProcessStart processStart;

Error systemError(const char* verb, const std::string& name, int code) {
    return Error{std::string(verb) + " " + name + ": " + std::strerror(code)};
}

}  // namespace

void File::close() {
    if (handle_ != kClosed) ::close(static_cast<int>(handle_));
    handle_ = kClosed;
}

Result<File> File::openForReading(const std::string& name) {
    int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd == -1) return systemError("open", name, errno);
    return File(name, fd);
}

Result<File> File::createOrTruncate(const std::string& name) {
    int fd = open(name.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd == -1) {
        if (errno == EISDIR) return Error{"open " + name + ": is a directory"};
        return systemError("open", name, errno);
    }
    return File(name, fd);
}

Result<size_t> File::read(void* data, size_t size) {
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
        } else if (n == -1 && errno != EINTR) {
            return systemError("write", name_, errno);
        }
    }
    return std::nullopt;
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

}  // namespace platform
