// The program's memory on Linux (x86-64: 4 KiB pages, 2 MiB huge pages). Linked into the
// program only.
//
// Two sources. The C library's malloc, which libde265 takes its frames from, is set to keep
// what is freed for the next tile and file: by default it maps every block above a threshold
// on its own and unmaps it when freed. Large blocks of the program's own allocation functions
// (libheif's planes, the decoded picture and its copy) are mapped on huge pages, which the
// system hands out only where a mapping asks for them. The pages of a freed large block are
// kept, and the next large block is made of kept pages first, moved into place by the system
// without copying (mremap): a page faulted in and cleared once serves every later file, and
// since nothing is mapped fresh while kept pages are left, what is kept together with what is
// live stays within the most that was live at once.
#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <mutex>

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
    // libheif starts a thread for every tile and libde265 another inside it. glibc keeps the
    // stacks of ended threads for new ones only up to 40 MiB in all, five of its 8 MiB default:
    // every other thread maps a stack and unmaps it again, which stalls all the decoding
    // threads. At 2 MiB, as a Windows thread has, the stacks of a whole decode are kept.
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) == 0) {
        if (pthread_attr_setstacksize(&attributes, 2 << 20) == 0) {
            pthread_setattr_default_np(&attributes);
        }
        pthread_attr_destroy(&attributes);
    }
}
#endif

constexpr size_t kPage = 4096;
constexpr size_t kHugePage = 2 << 20;

// Pages of freed blocks, each piece still mapped where its block left it and within one
// mapping of the system, as moving it needs: whole huge pages, and the runs of small pages that
// ended blocks. Blocks come and go a few times per file, from the decoding threads too.
struct Run {
    char* start;
    size_t bytes;
};
constexpr size_t kKeptHugePages = 1024;
constexpr size_t kKeptRuns = 16;
std::mutex keptLock;
char* keptHuge[kKeptHugePages];
size_t keptHugeCount = 0;
Run keptRuns[kKeptRuns];
size_t keptRunCount = 0;

// With keptLock held.
void letRunsGo() {
    for (size_t i = 0; i < keptRunCount; ++i) munmap(keptRuns[i].start, keptRuns[i].bytes);
    keptRunCount = 0;
}

// Lets go of every kept page: where the system refuses a new mapping, as under a limit on the
// address space, which kept pages count against.
void letAllGo() {
    std::lock_guard<std::mutex> hold(keptLock);
    for (size_t i = 0; i < keptHugeCount; ++i) munmap(keptHuge[i], kHugePage);
    keptHugeCount = 0;
    letRunsGo();
}

// Up to `count` kept huge pages, taken out of the list into `pages`; how many.
size_t takeHugePages(char** pages, size_t count) {
    std::lock_guard<std::mutex> hold(keptLock);
    size_t taken = 0;
    while (taken < count && keptHugeCount > 0) pages[taken++] = keptHuge[--keptHugeCount];
    return taken;
}

// Where kept small pages for the `bytes` at the end of a block start; nullptr where there are
// none. The smallest run that holds them gives its first pages; where no run does, all are let
// go, so that none stays kept for ever.
char* takeRun(size_t bytes) {
    std::lock_guard<std::mutex> hold(keptLock);
    Run* best = nullptr;
    for (Run* run = keptRuns; run < keptRuns + keptRunCount; ++run) {
        if (run->bytes >= bytes && (best == nullptr || run->bytes < best->bytes)) best = run;
    }
    if (best == nullptr) {
        letRunsGo();
        return nullptr;
    }
    char* const start = best->start;
    best->start += bytes;
    best->bytes -= bytes;
    if (best->bytes == 0) *best = keptRuns[--keptRunCount];
    return start;
}

// Keeps the pages of a freed block, [start, start + bytes), letting go of what the lists do
// not hold.
void keep(char* start, size_t bytes) {
    std::lock_guard<std::mutex> hold(keptLock);
    const size_t huge = bytes / kHugePage * kHugePage;
    for (size_t at = 0; at < huge; at += kHugePage) {
        if (keptHugeCount == kKeptHugePages) {
            munmap(start + at, huge - at);
            break;
        }
        keptHuge[keptHugeCount++] = start + at;
    }
    if (bytes == huge) return;
    if (keptRunCount == kKeptRuns) {
        munmap(start + huge, bytes - huge);
    } else {
        keptRuns[keptRunCount++] = Run{start + huge, bytes - huge};
    }
}

// Moves kept pages to `to`, in place of the fresh pages there. Where the system cannot, the
// kept pages are let go and `to` is mapped fresh again, unless something else took that place
// meanwhile: false.
bool moveKept(char* from, size_t bytes, char* to) {
    if (mremap(from, bytes, bytes, MREMAP_MAYMOVE | MREMAP_FIXED, to) == to) return true;
    munmap(from, bytes);
    void* again = mmap(to, bytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (again == to) return true;
    if (again != MAP_FAILED) munmap(again, bytes);  // a system that took the place as a hint
    return false;
}

}  // namespace

// A large block starts on a huge page; its header sits at the end of one small page mapped just
// before it. Its whole huge pages come from those kept, then fresh ones. Its end, where it
// would fill less than half a huge page, is on small pages, kept ones where there are: the
// decoded picture and its copy, which are live together, would otherwise take 1.5 MiB more
// each. So a block of 2^k MiB takes 2^(k-1) huge pages and nothing more, and no block takes
// more than a small page beyond its size, or half a huge page where its end is a whole one.
void* memory::mapLarge(size_t size) noexcept {
    if (size > SIZE_MAX / 2) return nullptr;
    size_t bytes = (size + kPage - 1) / kPage * kPage;
    if (bytes % kHugePage >= kHugePage / 2) bytes = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    const size_t huge = bytes / kHugePage * kHugePage;
    // Map a huge page more than needed, then unmap what lies outside the aligned part.
    const size_t reserved = bytes + kHugePage;
    const auto reserve = [reserved] {
        return mmap(nullptr, reserved, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    };
    void* area = reserve();
    if (area == MAP_FAILED) {
        letAllGo();
        area = reserve();
        if (area == MAP_FAILED) return nullptr;
    }
    char* const start = static_cast<char*>(area);
    char* const block = reinterpret_cast<char*>(
        (reinterpret_cast<uintptr_t>(start) + kPage + kHugePage - 1) / kHugePage * kHugePage);
    if (block - kPage > start) munmap(start, block - kPage - start);
    if (start + reserved > block + bytes) munmap(block + bytes, start + reserved - block - bytes);
    madvise(block, bytes, MADV_HUGEPAGE);

    // Where kept pages cannot be moved in, the block is given up; a place that something else
    // took meanwhile is left to it.
    const auto giveUp = [&](char* lost, size_t lostBytes) -> void* {
        munmap(block - kPage, lost - (block - kPage));
        if (lost + lostBytes < block + bytes) munmap(lost + lostBytes, block + bytes - lost - lostBytes);
        return nullptr;
    };
    constexpr size_t kBatch = 64;
    char* pages[kBatch];
    size_t at = 0;
    while (at < huge) {
        const size_t taken = takeHugePages(pages, std::min(kBatch, (huge - at) / kHugePage));
        if (taken == 0) break;
        for (size_t i = 0; i < taken; ++i, at += kHugePage) {
            if (!moveKept(pages[i], kHugePage, block + at)) {
                for (size_t j = i + 1; j < taken; ++j) munmap(pages[j], kHugePage);
                return giveUp(block + at, kHugePage);
            }
        }
    }
    if (bytes > huge) {
        if (char* run = takeRun(bytes - huge)) {
            if (!moveKept(run, bytes - huge, block + huge)) return giveUp(block + huge, bytes - huge);
        }
    }
    (reinterpret_cast<BlockHeader*>(block) - 1)->mapped = bytes;
    return block;
}

void memory::unmapLarge(void* block, size_t mapped) noexcept {
    char* const start = static_cast<char*>(block);
    munmap(start - kPage, kPage);
    keep(start, mapped);
}
#endif
