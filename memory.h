// The program's own allocation functions: memory.cpp replaces operator new and delete with
// them, and memory_posix.cpp or memory_win32.cpp maps the large blocks. Linked into the program
// only: the tests and benchmarks keep the C++ library's own.
//
// Each file brings about a hundred megabytes of fresh memory (libheif's planes, the decoded
// picture and its copy) and libde265's frames tile after tile. Handed back to the system when
// freed, every page of it is faulted in and cleared again for the next tile and file, which
// costs about as long as the decoding: so memory is kept for reuse, or comes on huge pages.
#pragma once

#include <cstddef>

// The sanitizers keep their own allocation functions and settings, which they need to see
// every block.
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

namespace memory {

constexpr std::size_t kHeader = 16;           // keeps blocks aligned as malloc's are
constexpr std::size_t kLargeBlock = 1 << 20;  // from here on a block is mapped on its own

// Sits just before every block and says how it was made.
struct alignas(kHeader) BlockHeader {
    std::size_t mapped;  // bytes mapped for a large block; 0 for a block from malloc
};

// A block of `size` bytes (kLargeBlock or more) with its header, or nullptr.
void* mapLarge(std::size_t size) noexcept;
// Frees a block of mapLarge, whose header says `mapped`.
void unmapLarge(void* block, std::size_t mapped) noexcept;

}  // namespace memory
