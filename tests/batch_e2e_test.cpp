// The real program in a scratch folder: its whole console output, exit status and files.
//
// HEIC2JPEG_PROGRAM names the program (default: the one just built), HEIC2JPEG_LAUNCHER an
// optional command to run it with (such as wine), and HEIC2JPEG_TARGET=windows says that the
// program is the Windows one, whose system messages are checked for their form only.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "program_run.h"

namespace fs = std::filesystem;
using namespace program_run;

namespace {

constexpr uid_t kNobody = 65534;

// A valid HEIC picture, made once per test process by the project's generator.
const std::string& validHEIC() {
    static const std::string bytes = generatedHEIC("plain", 40, 30);
    return bytes;
}

// The program to run; as another user, a copy where that user surely can reach it.
std::string program(bool forNobody) {
    std::string path = env("HEIC2JPEG_PROGRAM", HEIC2JPEG_PROGRAM_DEFAULT);
    if (!forNobody) return path;
    static const ScratchFolder reachable;
    fs::path copy = reachable / "heic2jpeg";
    if (!fs::exists(copy)) fs::copy_file(path, copy);
    return copy.string();
}

enum class Stdout { Pipe, Closed, ClosedPipe };

struct Outcome {
    std::string out;
    int status = -1;
    double seconds = 0;
};

struct Launch {
    Stdout stdoutMode = Stdout::Pipe;
    bool asNobody = false;
    bool removeFolderFirst = false;
};

Outcome runIn(const fs::path& dir, Launch options = {}) {
    std::vector<std::string> words;
    std::istringstream launcher(env("HEIC2JPEG_LAUNCHER"));
    for (std::string word; launcher >> word;) words.push_back(word);
    words.push_back(program(options.asNobody));
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    int fds[2];
    if (pipe(fds) != 0) return {};
    if (options.stdoutMode == Stdout::ClosedPipe) close(fds[0]);

    Outcome run;
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(127);
        if (options.removeFolderFirst && rmdir(dir.c_str()) != 0) _exit(127);
        if (options.stdoutMode == Stdout::Closed) {
            close(STDOUT_FILENO);
        } else {
            dup2(fds[1], STDOUT_FILENO);
        }
        close(fds[1]);
        if (options.stdoutMode == Stdout::Pipe) close(fds[0]);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, STDERR_FILENO);
        if (options.asNobody && (setgid(kNobody) != 0 || setuid(kNobody) != 0)) _exit(127);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(fds[1]);
    if (options.stdoutMode != Stdout::ClosedPipe) {
        char buffer[4096];
        ssize_t n;
        while ((n = read(fds[0], buffer, sizeof buffer)) > 0) run.out.append(buffer, n);
        close(fds[0]);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

// Root may read and write any file, so a denied access needs the program to run as nobody;
// under Wine that takes a prefix of nobody's own.
bool canBeDeniedAccess() {
    return geteuid() != 0 || !forWindows() || !env("HEIC2JPEG_WINEPREFIX_OTHER").empty();
}

std::string lines(std::initializer_list<std::string> all) {
    std::string text;
    for (const std::string& line : all) text += line + "\n";
    return text;
}

class Batch : public ::testing::Test {
protected:
    fs::path at(const std::string& name) const { return dir_ / name; }
    void addValid(const std::string& name) const { writeFile(at(name), validHEIC()); }

    std::string folder() const { return reportedFolder(dir_); }
    std::string head(size_t count) const { return program_run::head(dir_, count); }

    void expectConsole(const Outcome& run, const std::string& expected) const {
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out.find('\r'), std::string::npos) << "carriage return in the output";
        if (forWindows()) {
            EXPECT_TRUE(transcriptMatches(run.out, expected))
                << "output:\n" << run.out << "expected (system texts free):\n" << expected;
        } else {
            EXPECT_EQ(run.out, expected);
        }
    }

    void expectConverted(const std::string& heic, const std::string& jpeg) const {
        ASSERT_TRUE(fs::exists(at(jpeg))) << jpeg;
        EXPECT_EQ(readFile(at(jpeg)), expectedJPEG(at(heic))) << jpeg;
    }

    const ScratchFolder scratch_;
    const fs::path& dir_ = scratch_.path();
};

TEST_F(Batch, AFileThatConverts) {
    addValid("a.heic");
    writeFile(at("notes.txt"), "keep me");
    Outcome run = runIn(dir_);
    expectConsole(run, head(1) + lines({"1 \t a.heic  ->  a.jpeg", "Done"}));
    expectConverted("a.heic", "a.jpeg");
    EXPECT_EQ(readFile(at("notes.txt")), "keep me");
    EXPECT_GE(run.seconds, 2.0) << "the closing pause";
}

TEST_F(Batch, AFileThatFailsToDecode) {
    addValid("a.heic");
    writeFile(at("b.heic"), "plain text, no picture\n");
    expectConsole(runIn(dir_),
                  head(2) + lines({"1 \t a.heic  ->  a.jpeg",
                                   "2 \t b.heic  -- couldn't convert [heic: decode failed]",
                                   "Done"}));
    expectConverted("a.heic", "a.jpeg");
    EXPECT_FALSE(fs::exists(at("b.jpeg")));
}

TEST_F(Batch, AnOutputThatMayNotBeWritten) {
    if (!canBeDeniedAccess()) GTEST_SKIP() << "no other user to run the Windows program as";
    addValid("a.heic");
    writeFile(at("a.jpeg"), "read-only content");
    chmod(at("a.jpeg").c_str(), 0444);
    Launch options;
    options.asNobody = geteuid() == 0;
    expectConsole(runIn(dir_, options),
                  head(1) + lines({"1 \t a.heic  -- couldn't convert [open a.jpeg: " +
                                       sys("Permission denied") + "]",
                                   "Done"}));
    EXPECT_EQ(readFile(at("a.jpeg")), "read-only content");
}

TEST_F(Batch, AFileThatCannotBeOpened) {
    addValid("a.heic");
    Launch options;
    if (forWindows()) {
        // Wine leaves a dangling link out of the listing: a file that may not be read stands in.
        if (!canBeDeniedAccess()) GTEST_SKIP() << "no other user to run the Windows program as";
        writeFile(at("x.heic"), "");
        chmod(at("x.heic").c_str(), 0);
        chmod(dir_.c_str(), 0777);  // a.jpeg is still to be written
        options.asNobody = geteuid() == 0;
    } else {
        ASSERT_EQ(symlink("deleted.heic", at("x.heic").c_str()), 0);
    }
    expectConsole(runIn(dir_, options),
                  head(2) + lines({"1 \t a.heic  ->  a.jpeg",
                                   "2 \t x.heic  -- couldn't convert [could not read file x.heic: "
                                   "open x.heic: " + sys("No such file or directory") + "]",
                                   "Done"}));
    EXPECT_FALSE(fs::exists(at("x.jpeg")));
}

TEST_F(Batch, NothingFound) {
    addValid("IMG_1.HEIC");
    writeFile(at("notes.txt"), "");
    Outcome run = runIn(dir_);
    expectConsole(run, lines({"Starting conversions... (by dorvex, v0.1)",
                              "Looking for files in " + folder(), "No images found to convert"}));
    EXPECT_GE(run.seconds, 2.0) << "the pause after the nothing-found message";
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2);
}

TEST_F(Batch, NoFolderLineWhereTheFolderCannotBeHad) {
    if (forWindows()) GTEST_SKIP() << "a removed working folder is a POSIX case";
    Launch options;
    options.removeFolderFirst = true;
    expectConsole(runIn(dir_, options),
                  lines({"Starting conversions... (by dorvex, v0.1)", "No images found to convert"}));
}

TEST_F(Batch, EveryFileFailsInByteOrderWithPlainNumbers) {
    const char* names[] = {"IMG_2.heic", "IMG_10.heic", "alpha.heic", "Zeta.heic",
                           "\xc3\xa9t\xc3\xa9.heic", "100%.heic", "%d %s.heic", ".heic",
                           "b1.heic", "b2.heic", "b3.heic"};
    for (const char* name : names) writeFile(at(name), "not a picture");
    fs::create_directory(at("old.heic"));
    const std::string bad = "  -- couldn't convert [heic: decode failed]";
    expectConsole(runIn(dir_),
                  head(12) + lines({"1 \t %d %s.heic" + bad, "2 \t .heic" + bad,
                                    "3 \t 100%.heic" + bad, "4 \t IMG_10.heic" + bad,
                                    "5 \t IMG_2.heic" + bad, "6 \t Zeta.heic" + bad,
                                    "7 \t alpha.heic" + bad, "8 \t b1.heic" + bad,
                                    "9 \t b2.heic" + bad, "10 \t b3.heic" + bad,
                                    "11 \t old.heic  -- couldn't convert [read: read old.heic: " +
                                        sys("Is a directory") + "]",
                                    "12 \t \xc3\xa9t\xc3\xa9.heic" + bad, "Done"}));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 12);
}

TEST_F(Batch, ADirectoryInTheWayOfTheOutput) {
    addValid("a.heic");
    fs::create_directory(at("a.jpeg"));
    expectConsole(runIn(dir_),
                  head(1) + lines({"1 \t a.heic  -- couldn't convert [open a.jpeg: is a directory]",
                                   "Done"}));
    EXPECT_TRUE(fs::is_empty(at("a.jpeg")));
}

TEST_F(Batch, OutputsAreReplacedAndFailuresLeaveThemAlone) {
    addValid("a.heic");
    writeFile(at("a.jpeg"), "old output");
    writeFile(at("b.heic"), "");
    writeFile(at("b.jpeg"), "old output");
    const std::string expected =
        head(2) + lines({"1 \t a.heic  ->  a.jpeg",
                         "2 \t b.heic  -- couldn't convert [heic: decode failed]", "Done"});
    expectConsole(runIn(dir_), expected);
    expectConverted("a.heic", "a.jpeg");
    EXPECT_EQ(readFile(at("b.jpeg")), "old output");

    // A second run converts the same inputs again.
    fs::last_write_time(at("a.jpeg"), fs::file_time_type::clock::now() - std::chrono::hours(1));
    auto before = fs::last_write_time(at("a.jpeg"));
    expectConsole(runIn(dir_), expected);
    expectConverted("a.heic", "a.jpeg");
    EXPECT_NE(fs::last_write_time(at("a.jpeg")), before);
}

TEST_F(Batch, NamesBeyondLatin1) {
    addValid("\xe6\x97\xa5\xe6\x9c\xac.heic");
    expectConsole(runIn(dir_),
                  head(1) + lines({"1 \t \xe6\x97\xa5\xe6\x9c\xac.heic  ->  \xe6\x97\xa5\xe6\x9c\xac.jpeg",
                                   "Done"}));
    expectConverted("\xe6\x97\xa5\xe6\x9c\xac.heic", "\xe6\x97\xa5\xe6\x9c\xac.jpeg");
}

TEST_F(Batch, WithStandardOutputClosedTheWorkIsDoneAllTheSame) {
    for (Stdout mode : {Stdout::Closed, Stdout::ClosedPipe}) {
        addValid("a.heic");
        addValid("b.heic");
        Launch options;
        options.stdoutMode = mode;
        Outcome run = runIn(dir_, options);
        EXPECT_EQ(run.status, 0);
        expectConverted("a.heic", "a.jpeg");
        expectConverted("b.heic", "b.jpeg");
        for (const auto& entry : fs::directory_iterator(dir_)) fs::remove(entry.path());
    }
}

}  // namespace
