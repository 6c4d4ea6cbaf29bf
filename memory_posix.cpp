// The program's memory on Linux (x86-64: 4 KiB pages, 2 MiB huge pages). Linked into the
// program only.
//
// Two sources. The C library's malloc, which libde265 takes its frames from, is set to keep
// what is freed for the next tile and file: by default it maps every block above a threshold
// on its own and unmaps it when freed. Large blocks of the program's own allocation functions
// (libheif's planes, the decoded picture and its copy) are mapped on huge pages, which the
// system hands out only where a mapping asks for them, and unmapped when freed: a huge page
// faults in 2 MiB at once, and keeping these blocks as well would raise the peak by more than a
// picture for a few percent of the time.
#include <malloc.h>
#include <sys/mman.h>

#include <cstdint>

#include "memory.h"

#if HEIC2JPEG_OWN_ALLOCATION
namespace {

#if defined(__GLIBC__)
// Before main, so that libheif and libde265 allocate under these settings from the first file.
[[gnu::constructor]] void keepFreedMemory() {
    // Blocks up to 32 MiB (the most glibc takes) come from its heaps, where freed memory is
    // reused, instead of mappings of their own.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    // A heap gives free memory at its end back to the system only beyond this much.
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
    // One heap for every thread: what a tile's decoder frees, the next tile's reuses, on
    // whichever thread it runs. A heap for each decoding thread would keep a share for each.
    mallopt(M_ARENA_MAX, 1);
}
#endif

constexpr size_t kPage = 4096;
constexpr size_t kHugePage = 2 << 20;

}  // namespace

// A large block starts on a huge page and fills whole huge pages; its header sits at the end of
// one small page mapped just before them, so that a block of 2^k MiB takes 2^(k-1) huge pages.
void* memory::mapLarge(size_t size) noexcept {
    if (size > SIZE_MAX / 2) return nullptr;
    const size_t huge = (size + kHugePage - 1) / kHugePage * kHugePage;
    // Map a huge page more than needed, then unmap what lies outside the aligned part.
    const size_t reserved = huge + kHugePage;
    void* area = mmap(nullptr, reserved, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (area == MAP_FAILED) return nullptr;
    const uintptr_t start = reinterpret_cast<uintptr_t>(area);
    const uintptr_t block = (start + kPage + kHugePage - 1) / kHugePage * kHugePage;
    if (block - kPage > start) munmap(area, block - kPage - start);
    if (start + reserved > block + huge) {
        munmap(reinterpret_cast<void*>(block + huge), start + reserved - block - huge);
    }
    madvise(reinterpret_cast<void*>(block), huge, MADV_HUGEPAGE);
    (reinterpret_cast<BlockHeader*>(block) - 1)->mapped = huge;
    return reinterpret_cast<void*>(block);
}

void memory::unmapLarge(void* block, size_t mapped) noexcept {
    munmap(static_cast<char*>(block) - kPage, kPage + mapped);
}
#endif
