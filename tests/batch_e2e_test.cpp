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
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "heic_decoder.h"
#include "jpeg_writer.h"
#include "platform.h"

namespace fs = std::filesystem;

namespace {

constexpr uid_t kNobody = 65534;

std::string env(const char* name, const char* fallback = "") {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : fallback;
}

bool forWindows() { return env("HEIC2JPEG_TARGET") == "windows"; }

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(const fs::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

// A folder for this test process's own files, gone when it ends; anyone may read it.
const fs::path& fixtures() {
    static const struct Folder {
        fs::path path;
        Folder() {
            char tmpl[] = "/tmp/heic2jpeg-fixture-XXXXXX";
            if (mkdtemp(tmpl) == nullptr) std::abort();
            chmod(tmpl, 0755);
            path = tmpl;
        }
        ~Folder() {
            std::error_code ignored;
            fs::remove_all(path, ignored);
        }
    } folder;
    return folder.path;
}

// A valid HEIC picture, made once per test process by the project's generator.
const fs::path& validHEIC() {
    static const fs::path path = [] {
        fs::path file = fixtures() / "plain.heic";
        std::string command = std::string("'") + HEIC2JPEG_MAKE_HEIC + "' plain '" +
                              file.string() + "' 40 30";
        if (std::system(command.c_str()) != 0) std::abort();
        return file;
    }();
    return path;
}

// The program to run; as another user, a copy where that user surely can reach it.
std::string program(bool forNobody) {
    std::string path = env("HEIC2JPEG_PROGRAM", HEIC2JPEG_PROGRAM_DEFAULT);
    if (!forNobody) return path;
    fs::path copy = fixtures() / "heic2jpeg";
    if (!fs::exists(copy)) fs::copy_file(path, copy);
    return copy.string();
}

// The bytes that a correct conversion of `heic` writes, from the decoder and writer in process.
std::string expectedJPEG(const fs::path& heic) {
    struct Collect final : ByteSink {
        std::string bytes;
        Status write(const uint8_t* data, size_t size, size_t& taken) override {
            bytes.append(reinterpret_cast<const char*>(data), size);
            taken = size;
            return std::nullopt;
        }
    } sink;
    Result<platform::File> file = platform::File::openForReading(heic.string());
    if (!file.ok()) return "open failed";
    Result<DecodedImage> img = decodeHEIC(file.value());
    if (!img.ok()) return img.error().text;
    if (Status failed = encodeJPEG(sink, img.value())) return failed->text;
    return sink.bytes;
}

enum class Stdout { Pipe, Closed, ClosedPipe };

struct Outcome {
    std::string out;
    int status = -1;
    double seconds = 0;
};

struct RunOptions {
    Stdout stdoutMode = Stdout::Pipe;
    bool asNobody = false;
    bool removeFolderFirst = false;
};

Outcome runIn(const fs::path& dir, RunOptions options = {}) {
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

// Stands for a system message in an expected transcript: the exact text on Linux, any text on
// Windows, whose wording depends on the system.
constexpr char kSystemText = '\x01';
std::string sys(const std::string& linuxText) {
    return forWindows() ? std::string(1, kSystemText) : linuxText;
}

std::string regexFor(const std::string& expected) {
    std::string pattern;
    for (char c : expected) {
        if (c == kSystemText) {
            pattern += "[^\\]\\n\\r]+";
        } else if (std::strchr(".^$|()[]{}*+?\\/", c) != nullptr) {
            pattern += std::string("\\") + c;
        } else {
            pattern += c;
        }
    }
    return pattern;
}

std::string lines(std::initializer_list<std::string> all) {
    std::string text;
    for (const std::string& line : all) text += line + "\n";
    return text;
}

class Batch : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/heic2jpeg-e2e-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = fs::canonical(tmpl);
        chmod(dir_.c_str(), 0755);
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    fs::path at(const std::string& name) const { return dir_ / name; }
    void addValid(const std::string& name) const { fs::copy_file(validHEIC(), at(name)); }

    // The folder as the program reports it.
    std::string folder() const {
        if (!forWindows()) return dir_.string();
        std::string path = "Z:" + dir_.string();
        for (char& c : path) c = c == '/' ? '\\' : c;
        return path;
    }

    std::string head(size_t count) const {
        return lines({"Starting conversions... (by dorvex, v0.1)", "Looking for files in " + folder(),
                      "Converting " + std::to_string(count) + " images", ""});
    }

    void expectConsole(const Outcome& run, const std::string& expected) const {
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out.find('\r'), std::string::npos) << "carriage return in the output";
        if (forWindows()) {
            EXPECT_TRUE(std::regex_match(run.out, std::regex(regexFor(expected))))
                << "output:\n" << run.out << "expected (system texts free):\n" << expected;
        } else {
            EXPECT_EQ(run.out, expected);
        }
    }

    void expectConverted(const std::string& heic, const std::string& jpeg) const {
        ASSERT_TRUE(fs::exists(at(jpeg))) << jpeg;
        EXPECT_EQ(readFile(at(jpeg)), expectedJPEG(at(heic))) << jpeg;
    }

    fs::path dir_;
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
    RunOptions options;
    options.asNobody = geteuid() == 0;
    expectConsole(runIn(dir_, options),
                  head(1) + lines({"1 \t a.heic  -- couldn't convert [open a.jpeg: " +
                                       sys("Permission denied") + "]",
                                   "Done"}));
    EXPECT_EQ(readFile(at("a.jpeg")), "read-only content");
}

TEST_F(Batch, AFileThatCannotBeOpened) {
    addValid("a.heic");
    RunOptions options;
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
    RunOptions options;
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
        RunOptions options;
        options.stdoutMode = mode;
        Outcome run = runIn(dir_, options);
        EXPECT_EQ(run.status, 0);
        expectConverted("a.heic", "a.jpeg");
        expectConverted("b.heic", "b.jpeg");
        for (const auto& entry : fs::directory_iterator(dir_)) fs::remove(entry.path());
    }
}

}  // namespace
