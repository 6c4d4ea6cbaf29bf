// The program's allocation functions on POSIX systems. Linked into the program only.
#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <new>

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
