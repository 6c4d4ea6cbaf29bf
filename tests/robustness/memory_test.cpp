// The real program's memory: valgrind's memcheck over a folder of real files finds no leak and
// no invalid access, a run over a hundred files peaks no higher than a run over one, and each
// file after the first reuses the memory of those before. memcheck has nothing to say about
// libde265's decoding threads here (they are joined before each decode returns), so no report
// is suppressed. Then the large blocks of the program's allocation functions, called directly,
// and the stacks of the threads that libheif and libde265 start.
#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "memory.h"
#include "program_run.h"

namespace program_run {
namespace {

bool haveValgrind() { return std::system("valgrind --version >/dev/null 2>&1") == 0; }

TEST(Memory, MemcheckFindsNoLeakAndNoInvalidAccess) {
    if (sanitized()) GTEST_SKIP() << "valgrind cannot run a program built with AddressSanitizer";
    if (forWindows() || launched()) GTEST_SKIP() << "memcheck runs the Linux program itself";
    ASSERT_TRUE(haveValgrind()) << "valgrind is not installed";

    ScratchFolder dir;
    const std::string c025 = corpusFile("nokia/C025.heic");
    writeFile(dir / "C025.heic", c025);
    writeFile(dir / "IMG_2927.heic", corpusFile("phones/IMG_2927.HEIC"));
    writeFile(dir / "gen.heic", generatedHEIC("alpha", 48, 32));
    // Failures at each stage release what they hold: the file-type check, the parse, the decode.
    writeFile(dir / "text.heic", "not a picture");
    writeFile(dir / "cut.heic", c025.substr(0, 600));
    writeFile(dir / "hollow.heic", c025.substr(0, c025.size() - 4000));

    ScratchFolder logs;
    const fs::path log = logs / "memcheck.log";
    RunOptions options;
    options.wrapper = {"valgrind",
                       "--tool=memcheck",
                       "--leak-check=full",
                       "--show-leak-kinds=definite,indirect",
                       "--errors-for-leak-kinds=definite,indirect",
                       "--error-exitcode=99",
                       "--num-callers=40",
                       // The program's own allocation functions are watched like malloc's.
                       "--soname-synonyms=somalloc=NONE",
                       "--log-file=" + log.string()};
    const ProgramRun run = runProgram(dir.path(), options);
    const std::string report = fs::exists(log) ? readFile(log) : "(no log)";
    EXPECT_EQ(run.status, 0) << "memcheck's report:\n" << tail(report, 20000);
    EXPECT_EQ(run.out, head(dir.path(), 6) +
                           "1 \t C025.heic  ->  C025.jpeg\n"
                           "2 \t IMG_2927.heic  ->  IMG_2927.jpeg\n"
                           "3 \t cut.heic  -- couldn't convert [heic: decode failed]\n"
                           "4 \t gen.heic  ->  gen.jpeg\n"
                           "5 \t hollow.heic  -- couldn't convert [heic: decode failed]\n"
                           "6 \t text.heic  -- couldn't convert [heic: decode failed]\n"
                           "Done\n");
}

TEST(Memory, AHundredFilesPeakNoHigherThanOne) {
    if (sanitized()) GTEST_SKIP() << "AddressSanitizer holds freed memory back: measured in the plain build";
    if (forWindows() || launched()) {
        GTEST_SKIP() << "the peak is that of the Linux program's own process";
    }
    const std::string file = corpusFile("nokia/C025.heic");
    ScratchFolder one;
    writeFile(one / "p000.heic", file);
    ScratchFolder hundred;
    for (int i = 0; i < 100; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "p%03d.heic", i);
        writeFile(hundred / name, file);
    }

    // A one-file run's peak varies by a few pages with the decoder's threads: the highest of
    // three is the reference.
    ProgramRun first;
    for (int i = 0; i < 3; ++i) {
        ProgramRun run = runProgram(one.path());
        ASSERT_EQ(run.status, 0);
        if (run.peakKiB > first.peakKiB) first = run;
    }
    const ProgramRun many = runProgram(hundred.path());
    ASSERT_EQ(many.status, 0);
    ASSERT_NE(many.out.find("100 \t p099.heic  ->  p099.jpeg\nDone\n"), std::string::npos) << tail(many.out);
    ASSERT_GT(first.peakKiB, 0);
    std::cout << "peak memory: one file " << first.peakKiB << " KiB, a hundred " << many.peakKiB
              << " KiB\n";
    EXPECT_LE(many.peakKiB * 100, first.peakKiB * 105)
        << "one file: " << first.peakKiB << " KiB, a hundred: " << many.peakKiB << " KiB";
}

// The pages that the program faulted in over a run in `dir` (its minor page faults).
long faultsOfRun(const fs::path& dir) {
    const std::string program = env("HEIC2JPEG_PROGRAM", HEIC2JPEG_PROGRAM_DEFAULT);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const fs::path previous = fs::current_path();
    fs::current_path(dir);
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
    fs::current_path(previous);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return -1;
    }
    return usage.ru_minflt;
}

TEST(Memory, LaterFilesReuseTheMemoryOfEarlierOnes) {
    if (sanitized()) GTEST_SKIP() << "AddressSanitizer keeps its own allocation functions";
    if (forWindows() || launched()) GTEST_SKIP() << "the faults are those of the Linux program";
    const std::string photo = corpusFile("phones/IMG_2927.HEIC");
    ScratchFolder one;
    writeFile(one / "a.heic", photo);
    ScratchFolder four;
    for (const char* name : {"a.heic", "b.heic", "c.heic", "d.heic"}) writeFile(four / name, photo);

    // Given back to the system, the memory of each photo is faulted in again for the next one:
    // then each further file costs about as many faults as the first (three times as many with
    // 4 KiB pages). Kept, a further file costs a small part of them.
    const long first = faultsOfRun(one.path());
    const long all = faultsOfRun(four.path());
    ASSERT_GT(first, 0);
    ASSERT_GT(all, 0);
    std::cout << "page faults: one file " << first << ", four " << all << "\n";
    EXPECT_LT((all - first) / 3, first / 4) << "one file: " << first << ", four: " << all;
}

#if HEIC2JPEG_OWN_ALLOCATION
constexpr size_t MiB = 1 << 20;

// Whether every mapping of the system over [start, start + size) asks for huge pages.
bool asksForHugePages(const void* start, size_t size) {
    const auto from = reinterpret_cast<uintptr_t>(start);
    const uintptr_t to = from + size;
    std::ifstream smaps("/proc/self/smaps");
    uintptr_t covered = from;
    bool inside = false;
    bool all = true;
    for (std::string line; std::getline(smaps, line);) {
        uintptr_t begin = 0, end = 0;
        char dash = 0;
        std::istringstream fields(line);
        if (fields >> std::hex >> begin >> dash >> end && dash == '-' && line.find(':') > line.find(' ')) {
            inside = begin < to && end > from;
            if (inside && begin <= covered) covered = std::max(covered, end);
        } else if (inside && line.starts_with("VmFlags:")) {
            all = all && (line + " ").find(" hg ") != std::string::npos;
        }
    }
    return all && covered >= to;
}

// The process's address space and resident memory, in bytes.
struct Memory {
    size_t mapped = 0;
    size_t resident = 0;
};

Memory memoryOfProcess() {
    std::ifstream statm("/proc/self/statm");
    Memory pages;
    statm >> pages.mapped >> pages.resident;
    const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return Memory{pages.mapped * page, pages.resident * page};
}

size_t resident() { return memoryOfProcess().resident; }

size_t mappedFor(void* block) { return (static_cast<memory::BlockHeader*>(block) - 1)->mapped; }

void fill(void* block, size_t size, unsigned char value) { std::memset(block, value, size); }

bool filledWith(const void* block, size_t size, unsigned char value) {
    const auto* bytes = static_cast<const unsigned char*>(block);
    for (size_t i = 0; i < size; i += 4096) {
        if (bytes[i] != value) return false;
    }
    return bytes[size - 1] == value;
}

TEST(LargeBlocks, StartOnAHugePageAndTakeNoMoreMemoryThanTheyNeed) {
    // An end of less than half a huge page goes on small pages; a larger one takes a whole one.
    const struct {
        size_t size;
        size_t hugePages;
        size_t smallPages;
    } cases[] = {
        {1 * MiB, 1, 0},           {2 * MiB, 1, 0}, {4 * MiB, 2, 0},
        {4 * MiB + 1, 2, 1},       {5 * MiB - 4096, 2, 255}, {5 * MiB, 3, 0},
        {4032 * 3024 * 4 + 15, 23, 132},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("a block of " + std::to_string(c.size) + " bytes");
        const size_t before = resident();
        void* block = memory::mapLarge(c.size);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % (2 * MiB), 0u);
        const size_t mapped = c.hugePages * 2 * MiB + c.smallPages * 4096;
        EXPECT_EQ(mappedFor(block), mapped);
        EXPECT_TRUE(asksForHugePages(block, mapped));
        // Every byte up to the end of what is mapped is the caller's; writing it all takes no
        // more memory than that and the header's page.
        fill(block, mapped, 1);
        EXPECT_LE(resident(), before + mapped + 64 * 1024);
        memory::unmapLarge(block, mapped);
    }
}

TEST(LargeBlocks, AFreedBlockServesTheNextOnesWithItsPagesAsTheyStand) {
    // Three huge pages and 25 small ones, kept when freed.
    const size_t size = 6 * MiB + 100 * 1024;
    void* first = memory::mapLarge(size);
    ASSERT_NE(first, nullptr);
    fill(first, size, 0x5a);
    const size_t held = resident();
    memory::unmapLarge(first, mappedFor(first));
    EXPECT_GE(resident() + 64 * 1024, held) << "the freed block's pages are kept";

    // A block of the same size gets them, moved into place: what was written stays, and no
    // memory is added.
    void* again = memory::mapLarge(size);
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE(filledWith(again, size, 0x5a));
    fill(again, size, 0xa5);
    EXPECT_LE(resident(), held + 64 * 1024);
    memory::unmapLarge(again, mappedFor(again));

    // So do smaller blocks, as many as its pages make.
    void* quarters[3];
    for (void*& block : quarters) {
        block = memory::mapLarge(2 * MiB);
        ASSERT_NE(block, nullptr);
        EXPECT_TRUE(filledWith(block, 2 * MiB, 0xa5));
    }
    void* end = memory::mapLarge(100 * 1024);
    ASSERT_NE(end, nullptr);
    EXPECT_TRUE(filledWith(end, 100 * 1024, 0xa5)) << "the small pages of its end";
    EXPECT_LE(resident(), held + 4 * 64 * 1024);
    for (void* block : quarters) memory::unmapLarge(block, mappedFor(block));
    memory::unmapLarge(end, mappedFor(end));
}

TEST(LargeBlocks, KeptPagesGiveWayWhereTheAddressSpaceRunsOut) {
    const size_t before = memoryOfProcess().mapped;
    void* kept = memory::mapLarge(64 * MiB);
    ASSERT_NE(kept, nullptr);
    fill(kept, 64 * MiB, 1);
    memory::unmapLarge(kept, mappedFor(kept));

    // A new block is mapped before kept pages move into it: with the 64 MiB kept, a block of
    // 48 MiB fits under this limit only once they are let go.
    rlimit previous{};
    ASSERT_EQ(getrlimit(RLIMIT_AS, &previous), 0);
    rlimit limit = previous;
    limit.rlim_cur = before + 60 * MiB;
    ASSERT_EQ(setrlimit(RLIMIT_AS, &limit), 0);
    void* block = memory::mapLarge(48 * MiB);
    ASSERT_EQ(setrlimit(RLIMIT_AS, &previous), 0);
    ASSERT_NE(block, nullptr);
    fill(block, 48 * MiB, 2);
    memory::unmapLarge(block, mappedFor(block));
}

#if defined(__GLIBC__)
// libheif's and libde265's threads, started as std::thread starts them: on stacks small enough
// that the C library keeps those of a whole decode for the next one.
TEST(Threads, StartOnStacksOfTwoMiB) {
    size_t size = 0;
    std::thread([&size] {
        pthread_attr_t attributes;
        if (pthread_getattr_np(pthread_self(), &attributes) != 0) return;
        pthread_attr_getstacksize(&attributes, &size);
        pthread_attr_destroy(&attributes);
    }).join();
    EXPECT_EQ(size, 2 * MiB);
}
#endif
#endif

}  // namespace
}  // namespace program_run
