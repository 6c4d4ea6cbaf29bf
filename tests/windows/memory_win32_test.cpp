// The Windows program's large blocks, called directly: a freed block is kept for the next one
// of about its size, within a bound. A kept block still holds what was written into it; a fresh
// one from the system is all zeros.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "memory.h"

namespace {

constexpr size_t MiB = 1 << 20;

size_t mappedFor(void* block) { return (static_cast<memory::BlockHeader*>(block) - 1)->mapped; }

void* marked(size_t size) {
    void* block = memory::mapLarge(size);
    if (block != nullptr) std::memset(block, 0x5a, size);
    return block;
}
bool isMarked(const void* block) { return *static_cast<const unsigned char*>(block) == 0x5a; }
void release(void* block) { memory::unmapLarge(block, mappedFor(block)); }

TEST(LargeBlocks, AFreedBlockServesTheNextOneOfAboutItsSize) {
    void* picture = marked(4032 * 3024 * 4 + 15);
    ASSERT_NE(picture, nullptr);
    EXPECT_GE(mappedFor(picture), 4032 * 3024 * 4 + 15 + memory::kHeader);
    release(picture);

    // A block more than twice the size asked for is not taken; one of the size is.
    void* plane = memory::mapLarge(4032 * 3024 + 15);
    ASSERT_NE(plane, nullptr);
    EXPECT_FALSE(isMarked(plane));
    void* copy = memory::mapLarge(4032 * 3024 * 4);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy, picture);
    EXPECT_TRUE(isMarked(copy));
    release(plane);
    release(copy);
}

TEST(LargeBlocks, WhatIsKeptStaysWithinTheBound) {
    // Three blocks of 100 MiB freed: the bound of 256 MiB keeps the last two.
    std::vector<void*> blocks;
    for (int i = 0; i < 3; ++i) blocks.push_back(marked(100 * MiB));
    for (void* block : blocks) ASSERT_NE(block, nullptr);
    for (void* block : blocks) release(block);
    int reused = 0;
    for (void*& block : blocks) {
        block = memory::mapLarge(100 * MiB);
        ASSERT_NE(block, nullptr);
        reused += isMarked(block);
    }
    EXPECT_EQ(reused, 2);
    for (void* block : blocks) release(block);
}

}  // namespace
