// The program's allocation functions, in place of the C++ library's operator new and delete:
// libheif and libde265 allocate with them too. Small blocks come from malloc, large ones from
// the system's own mapping (memory_posix.cpp, memory_win32.cpp).
#include "memory.h"

#include <cstdlib>
#include <new>

#if HEIC2JPEG_OWN_ALLOCATION
namespace {

using memory::BlockHeader;

void* allocate(std::size_t size) noexcept {
    if (size >= memory::kLargeBlock) return memory::mapLarge(size);
    auto* header = static_cast<BlockHeader*>(std::malloc(size + memory::kHeader));
    if (header == nullptr) return nullptr;
    header->mapped = 0;
    return header + 1;
}

void release(void* block) noexcept {
    if (block == nullptr) return;
    BlockHeader* header = static_cast<BlockHeader*>(block) - 1;
    if (header->mapped != 0) {
        memory::unmapLarge(block, header->mapped);
    } else {
        std::free(header);
    }
}

void* allocateOrThrow(std::size_t size) {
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
HEIC2JPEG_ALLOCATION void* operator new(std::size_t size) { return allocateOrThrow(size); }
HEIC2JPEG_ALLOCATION void* operator new[](std::size_t size) { return allocateOrThrow(size); }
HEIC2JPEG_ALLOCATION void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return allocate(size);
}
HEIC2JPEG_ALLOCATION void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return allocate(size);
}
HEIC2JPEG_ALLOCATION void operator delete(void* block) noexcept { release(block); }
HEIC2JPEG_ALLOCATION void operator delete[](void* block) noexcept { release(block); }
HEIC2JPEG_ALLOCATION void operator delete(void* block, std::size_t) noexcept { release(block); }
HEIC2JPEG_ALLOCATION void operator delete[](void* block, std::size_t) noexcept { release(block); }
HEIC2JPEG_ALLOCATION void operator delete(void* block, const std::nothrow_t&) noexcept {
    release(block);
}
HEIC2JPEG_ALLOCATION void operator delete[](void* block, const std::nothrow_t&) noexcept {
    release(block);
}
#endif
