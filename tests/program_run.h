// What the tests share: scratch folders, real files to read and damage, and the real program run
// in a folder with its console output, status, time and peak memory.
//
// HEIC2JPEG_PROGRAM names the program (default: the one just built), HEIC2JPEG_LAUNCHER an
// optional command to run it with (such as wine), and HEIC2JPEG_TARGET=windows says that the
// program is the Windows one, whose system messages are checked for their form only.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace program_run {

namespace fs = std::filesystem;

std::string readFile(const fs::path& path);
void writeFile(const fs::path& path, std::string_view content);

// An environment variable, or `fallback` where it is unset or empty.
std::string env(const char* name, const char* fallback = "");

bool forWindows();
// True where the program runs under a launcher (HEIC2JPEG_LAUNCHER).
bool launched();

// True where this test binary was built with AddressSanitizer: the program then is too.
bool sanitized();

// A fresh folder under /tmp that anyone may read, removed with its content when it goes.
class ScratchFolder {
public:
    ScratchFolder();
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }

private:
    fs::path path_;
};

// A file of tests/pictures (a path below it), with bytes 8-11 (the major brand) set to "heic"
// where they say "mif1", which libheif's file-type check would not pass.
std::string corpusFile(const std::string& relative);

// A HEIC picture of `kind` made by the project's generator (make_heic KIND PATH W H).
std::string generatedHEIC(const std::string& kind, unsigned width, unsigned height);

struct ProgramRun {
    std::string out;       // standard output
    std::string err;       // standard error (the HEVC decoder's diagnostics, sanitizer reports)
    int status = -1;       // exit status, or 128 + signal
    bool timedOut = false; // killed at the timeout, with everything it started
    double seconds = 0;    // from the start to the end of the run
    long peakKiB = 0;      // the program's peak resident memory, read as it pauses after "Done"
};

// Where the program's standard output goes.
enum class Output {
    pipe,        // read back into ProgramRun::out
    closed,      // no standard output at all
    closedPipe,  // a pipe whose reading end is already closed: every write fails
};

struct RunOptions {
    // A command the program runs under, such as valgrind or prlimit; before the launcher.
    std::vector<std::string> wrapper;
    int timeoutSeconds = 600;
    Output output = Output::pipe;
    // As the user nobody, from a copy of the program that nobody can reach (where this test
    // runs as root, which ignores file modes and process limits; else as this test's user).
    bool asNobody = false;
    // As this user id (from root only): a user of its own, whose processes are this run's alone.
    std::optional<unsigned> asUser;
    // The working folder removed once the program's process stands in it.
    bool removeFolderFirst = false;
};

// Runs the program with `dir` as its working directory and waits for it to end, or kills it
// with everything it started when the timeout passes.
ProgramRun runProgram(const fs::path& dir, const RunOptions& options = {});

// The folder as the program reports it.
std::string reportedFolder(const fs::path& dir);

// The first lines of a run that converts `count` files in `dir`.
std::string head(const fs::path& dir, size_t count);

// Compares a whole console transcript; in `expected` the character kSystemText stands for a
// system message: the exact text on Linux, any text on Windows.
constexpr char kSystemText = '\x01';
std::string sys(const std::string& linuxText);
bool transcriptMatches(const std::string& actual, const std::string& expected);

// The bytes that a correct conversion of `heic` writes, from the decoder and writer in process;
// the error's text where there are none.
std::string expectedJPEG(const fs::path& heic);

// The last part of a long text, for a failure message.
std::string tail(const std::string& text, size_t bytes = 4000);

}  // namespace program_run
