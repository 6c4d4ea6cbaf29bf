// The real program's memory: valgrind's memcheck over a folder of real files finds no leak and
// no invalid access, and a run over a hundred files peaks no higher than a run over one.
// memcheck has nothing to say about libde265's decoding threads here (they are joined before
// each decode returns), so no report is suppressed.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace program_run
