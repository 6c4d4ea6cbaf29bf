/*
 * Runs the converter program under test as a child process and works out what its output should
 * be. runProgram picks the user and the command words, forks, and startProgram sets up the child's
 * folder, standard error file, standard output pipe and user before exec. The parent then reads
 * the pipe until end of file or the deadline, kills the child's process group on timeout, and
 * records status, time, output and peak memory. ScratchFolder gives each step a temporary folder
 * that goes away with it. HEIC2JPEG_TARGET switches expected paths and text to the Windows form,
 * and HEIC2JPEG_LAUNCHER puts its words before the program.
 */
#include "program_run.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "heic_decoder.h"
#include "jpeg_writer.h"
#include "platform.h"
#include "recording_sink.h"

namespace program_run {

namespace {

// Returns the number on the VmHWM line of the process's status under /proc, or 0 when that file or
// line is not there.
long peakOf(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    }
    return 0;
}

}  // namespace

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(const fs::path& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// An empty value counts as unset and also gives the fallback.
std::string env(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : fallback;
}

bool forWindows() { return env("HEIC2JPEG_TARGET") == "windows"; }

bool launched() { return !env("HEIC2JPEG_LAUNCHER").empty(); }

// Decided at compile time: true when built with AddressSanitizer, seen through GCC's macro or
// Clang's __has_feature.
bool sanitized() {
#if defined(__SANITIZE_ADDRESS__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}

// mkdtemp makes the folder for its owner only; 0755 lets another user enter it, and canonical
// resolves symbolic links in the path.
ScratchFolder::ScratchFolder() {
    char tmpl[] = "/tmp/heic2jpeg-robust-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    chmod(tmpl, 0755);
    path_ = fs::canonical(tmpl);
}

ScratchFolder::~ScratchFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

std::string corpusFile(const std::string& relative) {
    std::string bytes = readFile(fs::path(HEIC2JPEG_PICTURES) / relative);
    // When the four bytes at offset 8 read mif1 they are changed to heic.
    if (bytes.size() >= 12 && bytes.compare(8, 4, "mif1") == 0) bytes.replace(8, 4, "heic");
    return bytes;
}

std::string generatedHEIC(const std::string& kind, unsigned width, unsigned height) {
    // The folder is removed on return, after readFile has copied the bytes; a nonzero result from
    // system throws.
    ScratchFolder folder;
    const fs::path file = folder / "made.heic";
    const std::string command = std::string("'") + HEIC2JPEG_MAKE_HEIC + "' " + kind + " '" +
                                file.string() + "' " + std::to_string(width) + " " +
                                std::to_string(height);
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
    return readFile(file);
}

namespace {

// The program to run; for another user, a copy in a folder that anyone surely can reach.
std::string programFor(bool anotherUser) {
    const std::string path = env("HEIC2JPEG_PROGRAM", HEIC2JPEG_PROGRAM_DEFAULT);
    if (!anotherUser) return path;
    // Static, so the copy is made once per test process and stays until exit; the exists check
    // keeps copy_file from failing on later calls.
    static const ScratchFolder reachable;
    const fs::path copy = reachable / fs::path(path).filename().string();
    if (!fs::exists(copy)) fs::copy_file(path, copy);
    return copy.string();
}

// In the child, between fork and exec: only async-signal-safe calls.
[[noreturn]] void startProgram(const fs::path& dir, const RunOptions& options, const fs::path& errFile,
                               int outFd, std::optional<std::pair<uid_t, gid_t>> user, std::vector<char*>& argv) {
    setpgid(0, 0);  // a group of its own, so that a timeout kills all it started
    if (chdir(dir.c_str()) != 0) _exit(127);
    // chdir comes first, so with removeFolderFirst the program starts in a folder that no longer
    // exists.
    if (options.removeFolderFirst && rmdir(dir.c_str()) != 0) _exit(127);
    // Opened before the user changes; if open fails, the inherited standard error stays.
    const int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (err != -1 && err != STDERR_FILENO) {
        dup2(err, STDERR_FILENO);
        close(err);
    }
    // -1 starts the program with no standard output at all; otherwise the pipe's write end becomes
    // descriptor 1, and dup2 clears close-on-exec on that copy only.
    if (outFd == -1) {
        close(STDOUT_FILENO);
    } else {
        dup2(outFd, STDOUT_FILENO);
        close(outFd);
    }
    // Groups, then group, then user: once setuid drops root, the other two calls would be refused.
    if (user && (setgroups(0, nullptr) != 0 || setgid(user->second) != 0 || setuid(user->first) != 0)) {
        _exit(127);
    }
    execvp(argv[0], argv.data());
    _exit(127);
}

}  // namespace

ProgramRun runProgram(const fs::path& dir, const RunOptions& options) {
    std::optional<std::pair<uid_t, gid_t>> user;
    // asUser uses one id for user and group and needs root; asNobody is ignored when not root, so
    // the program runs as the test's own user.
    if (options.asUser) {
        if (geteuid() != 0) throw std::runtime_error("only root runs the program as another user id");
        user.emplace(*options.asUser, *options.asUser);
    } else if (options.asNobody && geteuid() == 0) {
        const passwd* nobody = getpwnam("nobody");
        if (nobody == nullptr) throw std::runtime_error("no user nobody");
        user.emplace(nobody->pw_uid, nobody->pw_gid);
    }
    // Wrapper words, then launcher words split on whitespace, then the program; argv points into
    // words.
    std::vector<std::string> words = options.wrapper;
    std::istringstream launcher(env("HEIC2JPEG_LAUNCHER"));
    for (std::string word; launcher >> word;) words.push_back(word);
    words.push_back(programFor(user.has_value()));
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    // Standard error goes to a file: a sanitizer report or the decoder's chatter can be long.
    ScratchFolder errFolder;
    const fs::path errFile = errFolder / "stderr";
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    // The read end is closed before fork, so the program writes into a pipe nobody reads; fds[0] =
    // -1 skips the read loop.
    if (options.output == Output::closedPipe) {
        close(fds[0]);
        fds[0] = -1;
    }

    ProgramRun run;
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + std::chrono::seconds(options.timeoutSeconds);
    const auto msLeft = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count();
    };
    const pid_t pid = fork();
    if (pid == -1) throw std::runtime_error("fork failed");
    if (pid == 0) {
        startProgram(dir, options, errFile, options.output == Output::closed ? -1 : fds[1], user, argv);
    }
    // Set in both processes, so the group exists before any kill(-pid), whichever runs first.
    setpgid(pid, pid);
    // Without closing its own write end, the parent would never see end of file.
    close(fds[1]);

    char buffer[65536];
    // Waits of at most a second each, until the deadline, end of file or a read error.
    while (fds[0] != -1) {
        const long long left = msLeft();
        if (left <= 0) break;
        pollfd p{fds[0], POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
        if (ready <= 0) continue;
        const ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        run.out.append(buffer, static_cast<size_t>(n));
        // The high-water mark of the process as it is after exec: the forked copy of this test
        // process, which wait4's figure would include, is not counted.
        if (run.peakKiB == 0 && run.out.ends_with("Done\n")) run.peakKiB = peakOf(pid);
    }
    if (fds[0] != -1) close(fds[0]);

    int status = 0;
    for (;;) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid || (done == -1 && errno != EINTR)) break;
        // On timeout the group and the child are killed once; the wait loop then polls every 1 ms
        // instead of 10 ms.
        if (msLeft() <= 0 && !run.timedOut) {
            run.timedOut = true;
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
        }
        usleep(run.timedOut ? 1000 : 10000);
    }
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // A signal shows as 128 plus its number: SIGKILL after a timeout gives 137.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::error_code ignored;
    if (fs::exists(errFile, ignored)) run.err = readFile(errFile);
    return run;
}

std::string reportedFolder(const fs::path& dir) {
    // For a Windows target the folder gets drive Z: and backslashes: /tmp/x becomes Z:\tmp\x.
    if (!forWindows()) return dir.string();
    std::string path = "Z:" + dir.string();
    for (char& c : path) c = c == '/' ? '\\' : c;
    return path;
}

std::string head(const fs::path& dir, size_t count) {
    return "Starting conversions... (by dorvex, v0.1)\nLooking for files in " + reportedFolder(dir) +
           "\nConverting " + std::to_string(count) + " images\n\n";
}

// For a Windows target, the system's message text is expected as the single kSystemText marker.
std::string sys(const std::string& linuxText) {
    return forWindows() ? std::string(1, kSystemText) : linuxText;
}

// Exact comparison on Linux; for Windows the expected text becomes a whole-match regex in which
// each marker matches one or more characters other than ], newline or carriage return, and
// metacharacters are escaped, so a.b matches only a.b.
bool transcriptMatches(const std::string& actual, const std::string& expected) {
    if (!forWindows()) return actual == expected;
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
    return std::regex_match(actual, std::regex(pattern));
}

// Decodes the HEIC in this process and encodes it into a RecordingSink, giving the bytes the
// program should write; on failure the error text is returned instead.
std::string expectedJPEG(const fs::path& heic) {
    RecordingSink sink;
    Result<platform::File> file = platform::File::openForReading(heic.string());
    if (!file.ok()) return file.error().text;
    Result<DecodedImage> img = decodeHEIC(file.value());
    if (!img.ok()) return img.error().text;
    if (Status failed = encodeJPEG(sink, img.value())) return failed->text;
    return std::string(sink.bytes.begin(), sink.bytes.end());
}

// Keeps the last bytes characters behind "...": abcdef with 4 gives ...cdef.
std::string tail(const std::string& text, size_t bytes) {
    return text.size() <= bytes ? text : "..." + text.substr(text.size() - bytes);
}

}  // namespace program_run
