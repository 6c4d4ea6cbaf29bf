// The program's large blocks on Windows. Linked into the program only.
//
// The C runtime's heap hands a block of about a megabyte or more to VirtualAlloc and frees it
// with VirtualFree, so each such block of each file would be faulted in and cleared again page
// by page; huge pages need a privilege that ordinary users do not hold. Freed large blocks are
// therefore kept, within a bound, for the next ones of about the same size. libde265's frames,
// which it takes from the C runtime, are far smaller and stay in the runtime's heap, which
// reuses them.
#include <windows.h>

#include <cstdint>

#include "memory.h"

#if HEIC2JPEG_OWN_ALLOCATION
namespace {

constexpr size_t kGranularity = 64 << 10;  // VirtualAlloc's
// The large blocks of a 12-megapixel photo (its planes, the decoded picture and its copy) take
// about half of this bound.
constexpr size_t kKeptBytes = 256 << 20;
constexpr size_t kKeptBlocks = 8;

struct Kept {
    void* area;
    size_t mapped;
};

// Oldest first. Blocks come and go a few times per file, from the decoding threads too.
SRWLOCK lock = SRWLOCK_INIT;
Kept kept[kKeptBlocks];
size_t keptCount = 0;
size_t keptBytes = 0;

void forget(size_t i) {
    keptBytes -= kept[i].mapped;
    for (--keptCount; i < keptCount; ++i) kept[i] = kept[i + 1];
}

// The smallest kept area of at least `mapped` bytes and at most twice that, taken out of the
// list; nullptr where there is none.
void* takeKept(size_t mapped) {
    AcquireSRWLockExclusive(&lock);
    size_t best = keptCount;
    for (size_t i = 0; i < keptCount; ++i) {
        if (kept[i].mapped >= mapped && kept[i].mapped / 2 <= mapped &&
            (best == keptCount || kept[i].mapped < kept[best].mapped)) {
            best = i;
        }
    }
    void* area = nullptr;
    if (best < keptCount) {
        area = kept[best].area;
        forget(best);
    }
    ReleaseSRWLockExclusive(&lock);
    return area;
}

// Keeps the area, letting go of the oldest ones beyond the bound; false where it is too large.
bool keep(void* area, size_t mapped) {
    if (mapped > kKeptBytes) return false;
    AcquireSRWLockExclusive(&lock);
    while (keptCount == kKeptBlocks || keptBytes + mapped > kKeptBytes) {
        VirtualFree(kept[0].area, 0, MEM_RELEASE);
        forget(0);
    }
    kept[keptCount++] = Kept{area, mapped};
    keptBytes += mapped;
    ReleaseSRWLockExclusive(&lock);
    return true;
}

}  // namespace

// A large block starts after its header at the start of an area of its own.
void* memory::mapLarge(size_t size) noexcept {
    if (size > SIZE_MAX / 2) return nullptr;
    const size_t mapped = (size + kHeader + kGranularity - 1) / kGranularity * kGranularity;
    void* area = takeKept(mapped);
    if (area == nullptr) {
        area = VirtualAlloc(nullptr, mapped, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
        if (area == nullptr) return nullptr;
        static_cast<BlockHeader*>(area)->mapped = mapped;
    }
    return static_cast<BlockHeader*>(area) + 1;
}

void memory::unmapLarge(void* block, size_t mapped) noexcept {
    void* area = static_cast<BlockHeader*>(block) - 1;
    if (!keep(area, mapped)) VirtualFree(area, 0, MEM_RELEASE);
}
#endif
