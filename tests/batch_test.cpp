// The batch run's own rules: which names are converted, in which order, under which new name.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "main.h"
#include "program_run.h"

namespace fs = std::filesystem;

namespace {

// The cases show that only the part after the last dot is replaced, and only when that dot comes
// after the last slash or backslash. "x.dir/b" gains ".jpeg" instead, and so do a name with no dot
// and the empty name; "name." keeps its dot.
TEST(OutputFilename, ReplacesTheExtension) {
    const struct {
        const char* filename;
        const char* expected;
    } cases[] = {
        {"a.heic", "a.jpeg"},
        {".heic", ".jpeg"},
        {"holiday.beach.heic", "holiday.beach.jpeg"},
        {"a..heic", "a..jpeg"},
        {"name.", "name.jpeg"},
        {"plain", "plain.jpeg"},
        {"x.dir\\b", "x.dir\\b.jpeg"},
        {"x.dir/b", "x.dir/b.jpeg"},
        {"archive.tar.gz", "archive.tar.jpeg"},
        {"", ".jpeg"},
        {"c:a.heic", "c:a.jpeg"},
        {"\xe6\x97\xa5\xe6\x9c\xac.heic", "\xe6\x97\xa5\xe6\x9c\xac.jpeg"},
    };
    for (const auto& c : cases) EXPECT_EQ(outputFilename(c.filename), c.expected) << c.filename;
}

// Only an exact lower-case ".heic" at the very end matches, and ".heic" on its own counts. "heic"
// with no dot and a name with a trailing space do not.
TEST(MatchesHEICPattern, OnlyTheLowerCaseSuffix) {
    const struct {
        const char* name;
        bool matches;
    } cases[] = {
        {"a.heic", true},       {".heic", true},      {"a.b.heic", true},
        {"..heic", true},       {"a.HEIC", false},    {"a.Heic", false},
        {"a.heic.bak", false},  {"heic", false},      {"aheic", false},
        {"a.heic ", false},     {"", false},          {"a.hei", false},
    };
    for (const auto& c : cases) EXPECT_EQ(matchesHEICPattern(c.name), c.matches) << c.name;
}

// Runs the body inside a fresh scratch folder and goes back afterwards.
class InScratchFolder : public ::testing::Test {
protected:
    // listImages, saveJPEG and convertImage here take names relative to the working folder, so the
    // whole process moves into the scratch folder. TearDown moves it back so later tests start
    // where they were.
    void SetUp() override {
        previous_ = fs::current_path();
        fs::current_path(scratch_.path());
    }
    void TearDown() override { fs::current_path(previous_); }
    static void touch(const std::string& name, const std::string& content = "") {
        program_run::writeFile(name, content);
    }

    const program_run::ScratchFolder scratch_;
    fs::path previous_;
};

// Plain byte order puts '.' before digits, digits before capitals, capitals before lower case, and
// UTF-8 bytes of 0x80 and above last. So "IMG_10" precedes "IMG_2". A directory and a dangling
// link are listed by name alone.
TEST_F(InScratchFolder, ListsEveryMatchingEntryInByteOrder) {
    for (const char* name : {"IMG_2.heic", "IMG_10.heic", "alpha.heic", "Zeta.heic",
                             "\xc3\xa9t\xc3\xa9.heic", ".heic", "a.HEIC", "notes.txt", "a.heic.bak",
                             "a", "a.heicx"}) {
        touch(name);
    }
    fs::create_directory("old.heic");
    fs::create_directory("other");
    ASSERT_EQ(symlink("missing", "x.heic"), 0);

    EXPECT_THAT(listImages(),
                ::testing::ElementsAre(".heic", "IMG_10.heic", "IMG_2.heic", "Zeta.heic",
                                       "alpha.heic", "old.heic", "x.heic",
                                       "\xc3\xa9t\xc3\xa9.heic"));
}

// A name that is the start of a longer one sorts before it.
TEST_F(InScratchFolder, ANameThatBeginsAnotherComesFirst) {
    for (const char* name : {"ab.heic.heic", "ab.heic", "a.heic"}) touch(name);
    EXPECT_THAT(listImages(), ::testing::ElementsAre("a.heic", "ab.heic", "ab.heic.heic"));
}

TEST_F(InScratchFolder, NothingMatchesInAnEmptyFolder) { EXPECT_TRUE(listImages().empty()); }

// Each dimension alone past 65535 is refused. The output was already opened and emptied, so the
// old content is gone anyway.
TEST_F(InScratchFolder, APictureTooLargeLeavesAnEmptyFile) {
    touch("a.jpeg", "old content");
    for (uint32_t width : {65536u, 1u}) {
        DecodedImage img;
        img.width = width;
        img.height = width == 1 ? 65536 : 1;
        img.stride = 4 * size_t{width};  // refused before any pixel is read
        Status failed = saveJPEG(img, "a.jpeg");
        ASSERT_TRUE(failed);
        EXPECT_EQ(failed->text, "failed to encode: jpeg: image is too large to encode");
        EXPECT_EQ(fs::file_size("a.jpeg"), 0u);
    }
}

// An empty picture is enough, because the directory check comes before encoding. The directory is
// left in place.
TEST_F(InScratchFolder, SaveOverADirectorySaysSo) {
    fs::create_directory("a.jpeg");
    DecodedImage img;
    Status failed = saveJPEG(img, "a.jpeg");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->text, "open a.jpeg: is a directory");
    EXPECT_TRUE(fs::is_directory("a.jpeg"));
}

// The outer message names the file and so does the open error inside it. A failed read creates no
// output file.
TEST_F(InScratchFolder, ConvertImageNamesTheFileTwiceWhenItHasGone) {
    Result<std::string> out = convertImage("gone.heic");
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().text,
              "could not read file gone.heic: open gone.heic: No such file or directory");
    EXPECT_FALSE(fs::exists("gone.jpeg"));
}

}  // namespace
