// The real program converting on a disk that fills up: a small tmpfs, mounted in a mount
// namespace of this test process's own, so that it goes away with the process whatever happens.
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "program_run.h"

namespace program_run {
namespace {

constexpr size_t kPage = 4096;

size_t pages(size_t bytes) { return (bytes + kPage - 1) / kPage; }

class FullDisk : public ::testing::Test {
protected:
    void SetUp() override {
        disk_ = base_ / "disk";
        fs::create_directory(disk_);
        // Without a namespace of our own (where unsharing is refused) the mount is shared and
        // TearDown alone takes it away again.
        if (unshare(CLONE_NEWNS) == 0) mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
        if (mount("tmpfs", disk_.c_str(), "tmpfs", 0, "size=1m,mode=0755") != 0) {
            GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(errno)
                         << "): the full-disk case is NOT tested";
        }
        mounted_ = true;
    }

    void TearDown() override {
        if (mounted_) umount2(disk_.c_str(), MNT_DETACH);
    }

    // Fills the disk with a file the program does not look at, until `bytes` are left free.
    void leaveFree(size_t bytes) {
        struct statvfs fsInfo {};
        ASSERT_EQ(statvfs(disk_.c_str(), &fsInfo), 0);
        const size_t available = size_t{fsInfo.f_bavail} * fsInfo.f_frsize;
        ASSERT_GT(available, bytes);
        writeFile(disk_ / "ballast.bin", std::string(available - bytes, 'x'));
        ASSERT_EQ(statvfs(disk_.c_str(), &fsInfo), 0);
        ASSERT_EQ(size_t{fsInfo.f_bavail} * fsInfo.f_frsize, bytes);
    }

    ScratchFolder base_;
    fs::path disk_;
    bool mounted_ = false;
};

TEST_F(FullDisk, TheFileThatMeetsItFailsItsPartStaysAndTheRestAreTried) {
    const std::string small = generatedHEIC("plain", 40, 30);
    writeFile(disk_ / "a.heic", small);
    writeFile(disk_ / "b.heic", generatedHEIC("plain", 1600, 1200));
    writeFile(disk_ / "c.heic", small);
    writeFile(disk_ / "d.heic", "not a picture");
    // c's old output gives its room back when it is truncated: c fits again after b filled up.
    const size_t slack = 4 * kPage;
    writeFile(disk_ / "c.jpeg", std::string(slack, 'o'));

    const std::string a = expectedJPEG(disk_ / "a.heic");
    const std::string b = expectedJPEG(disk_ / "b.heic");
    ASSERT_LE(pages(a.size()), slack / kPage) << a.substr(0, 200);
    ASSERT_GT(b.size(), 2 * slack) << "b's output must not fit";
    leaveFree(pages(a.size()) * kPage + slack);

    const ProgramRun run = runProgram(disk_);
    EXPECT_EQ(run.status, 0) << tail(run.err);
    EXPECT_TRUE(transcriptMatches(
        run.out,
        head(disk_, 4) + "1 \t a.heic  ->  a.jpeg\n"
                         "2 \t b.heic  -- couldn't convert [failed to encode: write b.jpeg: " +
            sys("No space left on device") +
            "]\n"
            "3 \t c.heic  ->  c.jpeg\n"
            "4 \t d.heic  -- couldn't convert [heic: decode failed]\n"
            "Done\n"))
        << run.out;

    EXPECT_EQ(readFile(disk_ / "a.jpeg"), a);
    const std::string part = readFile(disk_ / "b.jpeg");
    EXPECT_GT(part.size(), 0u) << "the part written before the disk was full stays";
    EXPECT_LT(part.size(), b.size());
    EXPECT_EQ(part, b.substr(0, part.size())) << "the part is the start of the right file";
    EXPECT_EQ(readFile(disk_ / "c.jpeg"), a);
    EXPECT_FALSE(fs::exists(disk_ / "d.jpeg"));
}

}  // namespace
}  // namespace program_run
