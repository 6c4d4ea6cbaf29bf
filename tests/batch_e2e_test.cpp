// The real program in a scratch folder: its whole console output, exit status and files.
//
// HEIC2JPEG_PROGRAM names the program (default: the one just built), HEIC2JPEG_LAUNCHER an
// optional command to run it with (such as wine), and HEIC2JPEG_TARGET=windows says that the
// program is the Windows one, whose system messages are checked for their form only.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "program_run.h"

using namespace program_run;

namespace {

// A valid HEIC picture, made once per test process by the project's generator.
const std::string& validHEIC() {
    static const std::string bytes = generatedHEIC("plain", 40, 30);
    return bytes;
}

// Root may read and write any file, so a denied access needs the program to run as nobody;
// under Wine that takes a prefix of nobody's own.
bool canBeDeniedAccess() {
    return geteuid() != 0 || !forWindows() || !env("HEIC2JPEG_WINEPREFIX_OTHER").empty();
}

std::string lines(const std::vector<std::string>& all) {
    std::string text;
    for (const std::string& line : all) text += line + "\n";
    return text;
}

// The folder of one run, with what a row puts into it.
struct Folder {
    const fs::path& dir;

    fs::path at(const std::string& name) const { return dir / name; }
    void valid(const std::string& name) const { writeFile(at(name), validHEIC()); }
    void file(const std::string& name, const std::string& content) const { writeFile(at(name), content); }
    void fifo(const std::string& name) const { ASSERT_EQ(mkfifo(at(name).c_str(), 0644), 0); }
    void link(const std::string& name, const std::string& target) const { fs::create_symlink(target, at(name)); }
    void hardLink(const std::string& name, const std::string& target) const {
        fs::create_hard_link(at(target), at(name));
    }
    void socket(const std::string& name) const {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_NE(fd, -1);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = at(name).string();
        ASSERT_LT(path.size(), sizeof address.sun_path);
        path.copy(address.sun_path, path.size());
        EXPECT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        close(fd);
    }
};

// What a folder holds: each name with its bytes where it is a regular file (links followed).
using Contents = std::map<std::string, std::optional<std::string>>;

Contents contentsOf(const fs::path& dir) {
    Contents contents;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
        std::optional<std::string>& content = contents[entry.path().filename().string()];
        std::error_code error;
        if (!fs::is_regular_file(entry.path(), error)) continue;
        try {
            content = readFile(entry.path());
        } catch (const std::runtime_error&) {
            // One that this test may not read stands as unreadable.
        }
    }
    return contents;
}

void expectConsole(const ProgramRun& run, const std::string& expected) {
    EXPECT_FALSE(run.timedOut) << "the run did not end in its time";
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out.find('\r'), std::string::npos) << "carriage return in the output";
    if (forWindows()) {
        EXPECT_TRUE(transcriptMatches(run.out, expected))
            << "output:\n" << run.out << "expected (system texts free):\n" << expected;
    } else {
        EXPECT_EQ(run.out, expected);
    }
}

const std::string kNotDecoded = "  -- couldn't convert [heic: decode failed]";

// One run over a folder of entries: its lines after the head, and the folder after it. Every
// converted line's output holds the bytes of a correct conversion of its input; every other
// entry is as it was (no input changed, no output of a failed file created or touched).
struct Row {
    const char* name;
    std::function<void(const Folder&, RunOptions&)> setUp;
    std::vector<std::string> lines;  // after the head; "Done" is added
    // Why the row cannot run here, or nothing.
    std::function<std::optional<std::string>()> skip = [] { return std::nullopt; };
    // What else the run changes in the folder, beyond the outputs of its converted lines.
    std::function<void(Contents&)> alsoChanged = [](Contents&) {};
};

std::optional<std::string> noReason() { return std::nullopt; }

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class BatchRun : public ::testing::TestWithParam<Row> {};

TEST_P(BatchRun, Reports) {
    const Row& row = GetParam();
    if (std::optional<std::string> reason = row.skip()) GTEST_SKIP() << *reason;
    const ScratchFolder scratch;
    const Folder folder{scratch.path()};
    RunOptions options;
    row.setUp(folder, options);
    const Contents before = contentsOf(scratch.path());
    const size_t count = row.lines.size();

    // A run that stalls on an entry ends at the timeout, not in its normal few seconds.
    options.timeoutSeconds = 120;
    const ProgramRun run = runProgram(scratch.path(), options);
    std::vector<std::string> all = row.lines;
    all.push_back("Done");
    expectConsole(run, head(scratch.path(), count) + lines(all));
    EXPECT_GE(run.seconds, 2.0) << "the closing pause";

    Contents expected = before;
    for (const std::string& line : row.lines) {
        const size_t arrow = line.find("  ->  ");
        if (arrow == std::string::npos) continue;
        const std::string input = line.substr(line.find(" \t ") + 3, arrow - line.find(" \t ") - 3);
        const std::string output = line.substr(arrow + 6);
        expected[output] = expectedJPEG(folder.at(input));
    }
    row.alsoChanged(expected);
    const Contents after = contentsOf(scratch.path());
    for (const auto& [name, content] : expected) {
        ASSERT_TRUE(after.contains(name)) << name << " is gone";
        EXPECT_TRUE(after.at(name) == content) << name << " is not as it should be";
    }
    for (const auto& entry : after) EXPECT_TRUE(expected.contains(entry.first)) << entry.first << " was made";
}

INSTANTIATE_TEST_SUITE_P(
    Entries, BatchRun,
    ::testing::Values(
        Row{"AFileThatConverts",
            [](const Folder& f, RunOptions&) {
                f.valid("a.heic");
                f.file("notes.txt", "keep me");
            },
            {"1 \t a.heic  ->  a.jpeg"}},
        Row{"AFileThatFailsToDecode",
            [](const Folder& f, RunOptions&) {
                f.valid("a.heic");
                f.file("b.heic", "plain text, no picture\n");
            },
            {"1 \t a.heic  ->  a.jpeg", "2 \t b.heic" + kNotDecoded}},
        Row{"AnOutputThatMayNotBeWritten",
            [](const Folder& f, RunOptions& options) {
                f.valid("a.heic");
                f.file("a.jpeg", "read-only content");
                chmod(f.at("a.jpeg").c_str(), 0444);
                options.asNobody = true;
            },
            {"1 \t a.heic  -- couldn't convert [open a.jpeg: " + sys("Permission denied") + "]"},
            [] {
                return canBeDeniedAccess() ? std::nullopt
                                           : std::optional<std::string>("no other user to run the Windows program as");
            }},
        Row{"AFileThatCannotBeOpened",
            [](const Folder& f, RunOptions& options) {
                f.valid("a.heic");
                if (forWindows()) {
                    // Wine leaves a dangling link out of the listing: a file that may not be
                    // read stands in.
                    f.file("x.heic", "");
                    chmod(f.at("x.heic").c_str(), 0);
                    chmod(f.dir.c_str(), 0777);  // a.jpeg is still to be written
                    options.asNobody = true;
                } else {
                    fs::create_symlink("deleted.heic", f.at("x.heic"));
                }
            },
            {"1 \t a.heic  ->  a.jpeg",
             "2 \t x.heic  -- couldn't convert [could not read file x.heic: open x.heic: " +
                 sys("No such file or directory") + "]"},
            [] {
                return !forWindows() || canBeDeniedAccess()
                           ? std::nullopt
                           : std::optional<std::string>("no other user to run the Windows program as");
            }},
        Row{"EveryFileFailsInByteOrderWithPlainNumbers",
            [](const Folder& f, RunOptions&) {
                for (const char* name : {"IMG_2.heic", "IMG_10.heic", "alpha.heic", "Zeta.heic",
                                         "\xc3\xa9t\xc3\xa9.heic", "100%.heic", "%d %s.heic", ".heic",
                                         "b1.heic", "b2.heic", "b3.heic"}) {
                    f.file(name, "not a picture");
                }
                fs::create_directory(f.at("old.heic"));
            },
            {"1 \t %d %s.heic" + kNotDecoded, "2 \t .heic" + kNotDecoded, "3 \t 100%.heic" + kNotDecoded,
             "4 \t IMG_10.heic" + kNotDecoded, "5 \t IMG_2.heic" + kNotDecoded, "6 \t Zeta.heic" + kNotDecoded,
             "7 \t alpha.heic" + kNotDecoded, "8 \t b1.heic" + kNotDecoded, "9 \t b2.heic" + kNotDecoded,
             "10 \t b3.heic" + kNotDecoded,
             "11 \t old.heic  -- couldn't convert [read: read old.heic: " + sys("Is a directory") + "]",
             "12 \t \xc3\xa9t\xc3\xa9.heic" + kNotDecoded}},
        Row{"ADirectoryInTheWayOfTheOutput",
            [](const Folder& f, RunOptions&) {
                f.valid("a.heic");
                fs::create_directory(f.at("a.jpeg"));
            },
            {"1 \t a.heic  -- couldn't convert [open a.jpeg: is a directory]"}},
        Row{"NamesBeyondLatin1",
            [](const Folder& f, RunOptions&) { f.valid("\xe6\x97\xa5\xe6\x9c\xac.heic"); },
            {"1 \t \xe6\x97\xa5\xe6\x9c\xac.heic  ->  \xe6\x97\xa5\xe6\x9c\xac.jpeg"}},
        // Entries that would stall the run, or cost an input, if taken for what they seem.
        Row{"AFIFOAsInput",
            [](const Folder& f, RunOptions&) {
                f.valid("a.heic");
                f.fifo("b.heic");
                f.valid("c.heic");
            },
            {"1 \t a.heic  ->  a.jpeg", "2 \t b.heic  -- couldn't convert [read: read b.heic: not a regular file]",
             "3 \t c.heic  ->  c.jpeg"}},
        Row{"ALinkToAnEndlessDevice",
            [](const Folder& f, RunOptions&) {
                f.link("z.heic", "/dev/zero");
                f.valid("a.heic");
            },
            {"1 \t a.heic  ->  a.jpeg", "2 \t z.heic  -- couldn't convert [read: read z.heic: not a regular file]"}},
        Row{"ASocket",
            [](const Folder& f, RunOptions&) {
                f.socket("s.heic");
                f.valid("a.heic");
            },
            {"1 \t a.heic  ->  a.jpeg",
             "2 \t s.heic  -- couldn't convert [could not read file s.heic: open s.heic: " +
                 sys("No such device or address") + "]"}},
        Row{"AFIFOAsOutput",
            [](const Folder& f, RunOptions&) {
                f.valid("a.heic");
                f.fifo("a.jpeg");
                f.valid("b.heic");
            },
            {"1 \t a.heic  -- couldn't convert [open a.jpeg: not a regular file]", "2 \t b.heic  ->  b.jpeg"}},
        Row{"AnOutputLinkedToADevice",
            [](const Folder& f, RunOptions&) {
                f.valid("a.heic");
                f.link("a.jpeg", "/dev/null");
                f.valid("b.heic");
            },
            {"1 \t a.heic  -- couldn't convert [open a.jpeg: not a regular file]", "2 \t b.heic  ->  b.jpeg"}},
        Row{"AnOutputLinkedToItsInput",
            [](const Folder& f, RunOptions&) {
                f.valid("a.heic");
                f.link("a.jpeg", "a.heic");
                f.valid("b.heic");
            },
            {"1 \t a.heic  -- couldn't convert [open a.jpeg: is an input file]", "2 \t b.heic  ->  b.jpeg"}},
        Row{"AnOutputHardLinkedToItsInput",
            [](const Folder& f, RunOptions&) {
                f.valid("a.heic");
                f.hardLink("a.jpeg", "a.heic");
                f.valid("b.heic");
            },
            {"1 \t a.heic  -- couldn't convert [open a.jpeg: is an input file]", "2 \t b.heic  ->  b.jpeg"}},
        // a.jpeg would destroy b.heic before its turn.
        Row{"AnOutputLinkedToAnotherInput",
            [](const Folder& f, RunOptions&) {
                f.valid("a.heic");
                f.link("a.jpeg", "b.heic");
                f.valid("b.heic");
            },
            {"1 \t a.heic  -- couldn't convert [open a.jpeg: is an input file]", "2 \t b.heic  ->  b.jpeg"}},
        Row{"AnOutputHardLinkedToAnotherInput",
            [](const Folder& f, RunOptions&) {
                f.valid("a.heic");
                f.valid("b.heic");
                f.hardLink("a.jpeg", "b.heic");
            },
            {"1 \t a.heic  -- couldn't convert [open a.jpeg: is an input file]", "2 \t b.heic  ->  b.jpeg"}},
        Row{"AnOutputLinkedToAnyOtherFileWritesThatFile",
            [](const Folder& f, RunOptions&) {
                f.valid("a.heic");
                f.file("elsewhere.bin", "old content");
                f.link("a.jpeg", "elsewhere.bin");
            },
            {"1 \t a.heic  ->  a.jpeg"},
            noReason,
            [](Contents& expected) { expected["elsewhere.bin"] = expected["a.jpeg"]; }},
        // Every decode needs a thread for libde265's worker: with none to be had, each file
        // fails at once.
        Row{"NoThreadToBeHad",
            [](const Folder& f, RunOptions& options) {
                f.valid("a.heic");
                f.file("b.heic", corpusFile("phones/IMG_2927.HEIC"));  // a grid of tiles
                chmod(f.dir.c_str(), 0777);
                options.asNobody = true;
                // LeakSanitizer needs a thread of its own at the end.
                if (sanitized()) options.wrapper = {"env", "ASAN_OPTIONS=" + env("ASAN_OPTIONS") + ":detect_leaks=0"};
                options.wrapper.insert(options.wrapper.end(), {"prlimit", "--nproc=1"});
            },
            {"1 \t a.heic" + kNotDecoded, "2 \t b.heic" + kNotDecoded},
            [] {
                return forWindows() ? std::optional<std::string>("Wine needs processes and threads of its own")
                                    : std::nullopt;
            }},
        // Room for one thread besides the program's own: the tiles are decoded one at a time.
        Row{"OneThreadToBeHad",
            [](const Folder& f, RunOptions& options) {
                f.valid("a.heic");
                f.file("b.heic", corpusFile("phones/IMG_2927.HEIC"));
                chmod(f.dir.c_str(), 0777);
                options.asUser = 64001;
                options.wrapper = {"prlimit", "--nproc=2"};
            },
            {"1 \t a.heic  ->  a.jpeg", "2 \t b.heic  ->  b.jpeg"},
            [] {
                if (forWindows()) return std::optional<std::string>("Wine needs processes and threads of its own");
                if (geteuid() != 0) return std::optional<std::string>("a user of its own needs root");
                return noReason();
            }},
        // A 12 MP photo needs more memory than the limit leaves; the small pictures do not.
        Row{"AnAddressSpaceLimitThatAPhotoExceeds",
            [](const Folder& f, RunOptions& options) {
                f.valid("a.heic");
                f.file("b.heic", corpusFile("phones/IMG_1034.heic"));
                f.valid("c.heic");
                options.wrapper = {"prlimit", "--as=100000000"};
            },
            {"1 \t a.heic  ->  a.jpeg", "2 \t b.heic" + kNotDecoded, "3 \t c.heic  ->  c.jpeg"},
            [] {
                if (forWindows()) return std::optional<std::string>("an address-space limit is a POSIX case");
                if (sanitized()) return std::optional<std::string>("AddressSanitizer reserves more address space");
                return noReason();
            }}),
    [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

class Batch : public ::testing::Test {
protected:
    fs::path at(const std::string& name) const { return dir_ / name; }
    void addValid(const std::string& name) const { writeFile(at(name), validHEIC()); }

    void expectConverted(const std::string& heic, const std::string& jpeg) const {
        ASSERT_TRUE(fs::exists(at(jpeg))) << jpeg;
        EXPECT_EQ(readFile(at(jpeg)), expectedJPEG(at(heic))) << jpeg;
    }

    const ScratchFolder scratch_;
    const fs::path& dir_ = scratch_.path();
};

TEST_F(Batch, NothingFound) {
    addValid("IMG_1.HEIC");
    writeFile(at("notes.txt"), "");
    const ProgramRun run = runProgram(dir_);
    expectConsole(run, lines({"Starting conversions... (by dorvex, v0.1)",
                              "Looking for files in " + reportedFolder(dir_), "No images found to convert"}));
    EXPECT_GE(run.seconds, 2.0) << "the pause after the nothing-found message";
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2);
}

TEST_F(Batch, NoFolderLineWhereTheFolderCannotBeHad) {
    if (forWindows()) GTEST_SKIP() << "a removed working folder is a POSIX case";
    RunOptions options;
    options.removeFolderFirst = true;
    expectConsole(runProgram(dir_, options),
                  lines({"Starting conversions... (by dorvex, v0.1)", "No images found to convert"}));
}

TEST_F(Batch, OutputsAreReplacedAndFailuresLeaveThemAlone) {
    addValid("a.heic");
    writeFile(at("a.jpeg"), "old output");
    writeFile(at("b.heic"), "");
    writeFile(at("b.jpeg"), "old output");
    const std::string expected =
        head(dir_, 2) + lines({"1 \t a.heic  ->  a.jpeg", "2 \t b.heic" + kNotDecoded, "Done"});
    expectConsole(runProgram(dir_), expected);
    expectConverted("a.heic", "a.jpeg");
    EXPECT_EQ(readFile(at("b.jpeg")), "old output");

    // A second run converts the same inputs again.
    fs::last_write_time(at("a.jpeg"), fs::file_time_type::clock::now() - std::chrono::hours(1));
    auto before = fs::last_write_time(at("a.jpeg"));
    expectConsole(runProgram(dir_), expected);
    expectConverted("a.heic", "a.jpeg");
    EXPECT_NE(fs::last_write_time(at("a.jpeg")), before);
}

TEST_F(Batch, WithStandardOutputClosedTheWorkIsDoneAllTheSame) {
    for (Output output : {Output::closed, Output::closedPipe}) {
        addValid("a.heic");
        addValid("b.heic");
        RunOptions options;
        options.output = output;
        const ProgramRun run = runProgram(dir_, options);
        EXPECT_EQ(run.status, 0);
        EXPECT_FALSE(run.timedOut);
        expectConverted("a.heic", "a.jpeg");
        expectConverted("b.heic", "b.jpeg");
        for (const auto& entry : fs::directory_iterator(dir_)) fs::remove(entry.path());
    }
}

}  // namespace
