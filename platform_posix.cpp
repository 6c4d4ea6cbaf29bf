// The platform layer on POSIX systems.
#include "platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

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

// ---- Memory ------------------------------------------------------------------------------------
//
// Each file brings tens of megabytes of fresh memory: libheif's planes, the decoded picture and
// its copy. The system hands out transparent huge pages only where a mapping asks for them, so
// in plain 4 KiB pages the faults of touching that memory take about as long as the decoding.
// The program's allocation functions therefore map large blocks themselves, 2 MiB aligned, with
// huge pages asked for, and give them back at once when freed; small ones come from malloc.
// libheif allocates with the same functions, so its planes are mapped this way too.
//
// A block starts 16 bytes after a header that says how it was made. The sanitizers keep their
// own allocation functions, which they need to see every block.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define HEIC2JPEG_OWN_ALLOCATION 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer) || \
    __has_feature(thread_sanitizer)
#define HEIC2JPEG_OWN_ALLOCATION 0
#endif
#endif
#ifndef HEIC2JPEG_OWN_ALLOCATION
#define HEIC2JPEG_OWN_ALLOCATION 1
#endif

#if HEIC2JPEG_OWN_ALLOCATION
namespace {

constexpr size_t kHeader = 16;           // keeps blocks aligned as malloc's are
constexpr size_t kLargeBlock = 1 << 20;  // from here on a block is mapped on its own
constexpr size_t kHugePage = 2 << 20;

struct alignas(kHeader) BlockHeader {
    size_t mapped;  // bytes mapped for the block, header included; 0 for a block from malloc
};

void* allocate(size_t size) noexcept {
    if (size > SIZE_MAX - kHeader - 2 * kHugePage) return nullptr;
    if (size + kHeader < kLargeBlock) {
        auto* header = static_cast<BlockHeader*>(std::malloc(size + kHeader));
        if (header == nullptr) return nullptr;
        header->mapped = 0;
        return header + 1;
    }
    // Map a huge page more than needed, then unmap what lies outside the aligned part.
    const size_t mapped = (size + kHeader + kHugePage - 1) / kHugePage * kHugePage;
    void* area = mmap(nullptr, mapped + kHugePage, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (area == MAP_FAILED) return nullptr;
    const uintptr_t start = reinterpret_cast<uintptr_t>(area);
    const uintptr_t aligned = (start + kHugePage - 1) / kHugePage * kHugePage;
    if (aligned > start) munmap(area, aligned - start);
    if (start + kHugePage > aligned) {
        munmap(reinterpret_cast<void*>(aligned + mapped), start + kHugePage - aligned);
    }
    madvise(reinterpret_cast<void*>(aligned), mapped, MADV_HUGEPAGE);
    auto* header = reinterpret_cast<BlockHeader*>(aligned);
    header->mapped = mapped;
    return header + 1;
}

void release(void* block) noexcept {
    if (block == nullptr) return;
    BlockHeader* header = static_cast<BlockHeader*>(block) - 1;
    if (header->mapped != 0) {
        munmap(header, header->mapped);
    } else {
        std::free(header);
    }
}

void* allocateOrThrow(size_t size) {
    for (;;) {
        if (void* block = allocate(size)) return block;
        std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) throw std::bad_alloc();
        handler();
    }
}

}  // namespace

// Never inlined into this file's callers: a tool that watches memory (valgrind) replaces these
// functions as a set, and a block must be freed by the family that made it.
#define HEIC2JPEG_ALLOCATION [[gnu::noinline]]
HEIC2JPEG_ALLOCATION void* operator new(size_t size) { return allocateOrThrow(size); }
HEIC2JPEG_ALLOCATION void* operator new[](size_t size) { return allocateOrThrow(size); }
HEIC2JPEG_ALLOCATION void* operator new(size_t size, const std::nothrow_t&) noexcept {
    return allocate(size);
}
HEIC2JPEG_ALLOCATION void* operator new[](size_t size, const std::nothrow_t&) noexcept {
    return allocate(size);
}
HEIC2JPEG_ALLOCATION void operator delete(void* block) noexcept { release(block); }
HEIC2JPEG_ALLOCATION void operator delete[](void* block) noexcept { release(block); }
HEIC2JPEG_ALLOCATION void operator delete(void* block, size_t) noexcept { release(block); }
HEIC2JPEG_ALLOCATION void operator delete[](void* block, size_t) noexcept { release(block); }
HEIC2JPEG_ALLOCATION void operator delete(void* block, const std::nothrow_t&) noexcept {
    release(block);
}
HEIC2JPEG_ALLOCATION void operator delete[](void* block, const std::nothrow_t&) noexcept {
    release(block);
}
#endif
