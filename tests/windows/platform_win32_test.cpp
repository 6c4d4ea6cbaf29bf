// The Windows platform layer against the real system (run under Wine in CI): names through
// UTF-16, the listing, file access and its error texts, and both console paths.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform.h"

namespace {

const std::string kJapan = "\xe6\x97\xa5\xe6\x9c\xac";  // 日本
const wchar_t kJapanWide[] = L"\u65e5\u672c";
const std::string kFace = "\xf0\x9f\x98\x80";  // U+1F600, a surrogate pair in UTF-16
const wchar_t kFaceWide[] = L"\U0001F600";

bool underWine() {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

void makeFile(const std::wstring& name, const std::string& content, DWORD attributes = 0) {
    HANDLE h = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD put = 0;
    WriteFile(h, content.data(), static_cast<DWORD>(content.size()), &put, nullptr);
    CloseHandle(h);
    if (attributes != 0) {
        ASSERT_TRUE(SetFileAttributesW(name.c_str(), attributes));
    }
}

std::string readAll(platform::File& file) {
    std::string bytes;
    char buffer[1000];
    for (;;) {
        Result<size_t> got = file.read(buffer, sizeof buffer);
        if (!got.ok()) return "error: " + got.error().text;
        if (got.value() == 0) return bytes;
        bytes.append(buffer, got.value());
    }
}

// "VERB NAME: " and then a system message as the system words it: one line, its final full
// stop kept (every system message ends with one, on Windows and Wine alike).
void expectSystemError(const std::string& text, const std::string& verb, const std::string& name) {
    const std::string head = verb + " " + name + ": ";
    ASSERT_EQ(text.substr(0, head.size()), head) << text;
    const std::string message = text.substr(head.size());
    EXPECT_TRUE(std::regex_match(message, std::regex("[^\r\n]*[^\r\n .]\\."))) << text;
}

// Each test in a fresh folder of its own, which is also the working directory.
class Win32Platform : public ::testing::Test {
protected:
    void SetUp() override {
        wchar_t temp[MAX_PATH + 1];
        ASSERT_GT(GetTempPathW(MAX_PATH + 1, temp), 0u);
        wchar_t here[MAX_PATH + 1];
        ASSERT_GT(GetCurrentDirectoryW(MAX_PATH + 1, here), 0u);
        previous_ = here;
        folder_ = std::wstring(temp) + L"heic2jpeg-win32-" + std::to_wstring(GetCurrentProcessId()) +
                  L"-" + std::to_wstring(GetTickCount64());
        ASSERT_TRUE(CreateDirectoryW(folder_.c_str(), nullptr));
        ASSERT_TRUE(SetCurrentDirectoryW(folder_.c_str()));
    }

    void TearDown() override {
        SetCurrentDirectoryW(previous_.c_str());
        removeTree(folder_);
    }

    static void removeTree(const std::wstring& dir) {
        WIN32_FIND_DATAW entry;
        HANDLE find = FindFirstFileW((dir + L"\\*").c_str(), &entry);
        if (find != INVALID_HANDLE_VALUE) {
            do {
                const std::wstring name = entry.cFileName;
                if (name == L"." || name == L"..") continue;
                const std::wstring path = dir + L"\\" + name;
                SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
                if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                    removeTree(path);
                } else {
                    DeleteFileW(path.c_str());
                }
            } while (FindNextFileW(find, &entry));
            FindClose(find);
        }
        RemoveDirectoryW(dir.c_str());
    }

    std::wstring previous_;
    std::wstring folder_;
};

TEST_F(Win32Platform, ListsEveryEntryButDotAndDotDotByItsLongName) {
    makeFile(L"b.heic", "");
    makeFile(L"A.HEIC", "");
    makeFile(L"a long name.heic", "");  // its 8.3 name is never listed
    makeFile(L".hidden.heic", "", FILE_ATTRIBUTE_HIDDEN);
    makeFile(std::wstring(kJapanWide) + L".heic", "");
    makeFile(std::wstring(kFaceWide) + L".heic", "");
    makeFile(L"notes.txt", "");
    ASSERT_TRUE(CreateDirectoryW(L"old.heic", nullptr));

    std::vector<std::string> names = platform::listDirectory();
    std::sort(names.begin(), names.end());
    std::vector<std::string> expected = {".hidden.heic", "A.HEIC",    "a long name.heic",
                                         "b.heic",       "notes.txt", "old.heic",
                                         kJapan + ".heic", kFace + ".heic"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
}

TEST_F(Win32Platform, AnEmptyFolderListsNothing) {
    EXPECT_TRUE(platform::listDirectory().empty());
}

TEST_F(Win32Platform, NamesBeyondLatin1ReachTheSystemAsUTF16) {
    for (const std::string& stem : {kJapan, kFace}) {
        const std::string name = stem + ".jpeg";
        {
            Result<platform::File> out = platform::File::createOrTruncate(name);
            ASSERT_TRUE(out.ok()) << out.error().text;
            size_t taken = 0;
            const uint8_t bytes[] = {'a', 'b', 'c'};
            EXPECT_FALSE(out.value().write(bytes, 3, taken));
            EXPECT_EQ(taken, 3u);
        }
        const std::wstring wide = (stem == kJapan ? kJapanWide : kFaceWide) + std::wstring(L".jpeg");
        EXPECT_NE(GetFileAttributesW(wide.c_str()), INVALID_FILE_ATTRIBUTES) << name;
        Result<platform::File> in = platform::File::openForReading(name);
        ASSERT_TRUE(in.ok()) << in.error().text;
        EXPECT_EQ(readAll(in.value()), "abc");
    }
}

TEST_F(Win32Platform, TheWorkingFolderAsUTF8) {
    const std::wstring sub = folder_ + L"\\" + kJapanWide;
    ASSERT_TRUE(CreateDirectoryW(sub.c_str(), nullptr));
    ASSERT_TRUE(SetCurrentDirectoryW(sub.c_str()));
    std::optional<std::string> cwd = platform::currentDirectory();
    ASSERT_TRUE(cwd.has_value());
    EXPECT_TRUE(cwd->ends_with("\\" + kJapan)) << *cwd;
    EXPECT_EQ(cwd->find('\0'), std::string::npos);
}

TEST_F(Win32Platform, WritesAndReadsBackEveryByte) {
    std::vector<uint8_t> data(3 << 20);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + (i >> 13));
    makeFile(L"big.jpeg", "left over from before, longer than nothing");
    {
        Result<platform::File> out = platform::File::createOrTruncate("big.jpeg");
        ASSERT_TRUE(out.ok()) << out.error().text;
        size_t taken = 0;
        EXPECT_FALSE(out.value().write(data.data(), data.size(), taken));
        EXPECT_EQ(taken, data.size());
    }
    Result<platform::File> in = platform::File::openForReading("big.jpeg");
    ASSERT_TRUE(in.ok()) << in.error().text;
    EXPECT_EQ(readAll(in.value()), std::string(data.begin(), data.end()));
}

TEST_F(Win32Platform, ErrorTexts) {
    ASSERT_TRUE(CreateDirectoryW(L"sub", nullptr));

    Result<platform::File> missing = platform::File::openForReading("missing.heic");
    ASSERT_FALSE(missing.ok());
    expectSystemError(missing.error().text, "open", "missing.heic");

    Result<platform::File> nowhere = platform::File::createOrTruncate("no\\such\\x.jpeg");
    ASSERT_FALSE(nowhere.ok());
    expectSystemError(nowhere.error().text, "open", "no\\such\\x.jpeg");

    Result<platform::File> notUTF8 = platform::File::openForReading("\xff.heic");
    ASSERT_FALSE(notUTF8.ok());
    expectSystemError(notUTF8.error().text, "open", "\xff.heic");

    Result<platform::File> overDirectory = platform::File::createOrTruncate("sub");
    ASSERT_FALSE(overDirectory.ok());
    EXPECT_EQ(overDirectory.error().text, "open sub: is a directory");

    // A directory opens for reading and fails at its first read.
    Result<platform::File> directory = platform::File::openForReading("sub");
    ASSERT_TRUE(directory.ok()) << directory.error().text;
    char byte;
    Result<size_t> got = directory.value().read(&byte, 1);
    ASSERT_FALSE(got.ok());
    expectSystemError(got.error().text, "read", "sub");
}

// A device is never read and never written: it might never end, or never answer.
TEST_F(Win32Platform, ADeviceIsNeitherReadNorCreatedOver) {
    Result<platform::File> in = platform::File::openForReading("NUL");
    ASSERT_TRUE(in.ok()) << in.error().text;
    char byte;
    Result<size_t> got = in.value().read(&byte, 1);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text, "read NUL: not a regular file");

    Result<platform::File> out = platform::File::createOrTruncate("NUL");
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().text, "open NUL: not a regular file");
}

// An input, under any of its names, is refused as an output before anything is truncated; any
// other file is not.
TEST_F(Win32Platform, CreateRefusesAnInputUnderAnyName) {
    makeFile(L"a.heic", "picture");
    ASSERT_TRUE(CreateHardLinkW(L"a.jpeg", L"a.heic", nullptr));
    makeFile(L"b.jpeg", "old");
    std::optional<platform::FileIdentity> input = platform::identify("a.heic");
    ASSERT_TRUE(input.has_value());
    Result<platform::File> opened = platform::File::openForReading("a.heic");
    ASSERT_TRUE(opened.ok()) << opened.error().text;
    EXPECT_TRUE(opened.value().identity() == *input);
    EXPECT_EQ(opened.value().size(), 7u);
    EXPECT_TRUE(platform::identify("a.jpeg") == input);
    EXPECT_FALSE(platform::identify("b.jpeg") == input);
    EXPECT_FALSE(platform::identify("missing.heic").has_value());

    const platform::FileIdentity inputs[] = {*input};
    for (const char* name : {"a.heic", "a.jpeg"}) {
        Result<platform::File> out = platform::File::createOrTruncate(name, inputs);
        ASSERT_FALSE(out.ok()) << name;
        EXPECT_EQ(out.error().text, std::string("open ") + name + ": is an input file");
    }
    EXPECT_EQ(readAll(opened.value()), "picture");
    Result<platform::File> other = platform::File::createOrTruncate("b.jpeg", inputs);
    ASSERT_TRUE(other.ok()) << other.error().text;
    EXPECT_EQ(readAll(other.value()), "");
}

// A write into a range that another handle holds locked fails, as a full disk does. (A device
// such as Wine's Z:\dev\full is no longer written at all.)
TEST_F(Win32Platform, AFailedWriteSaysHowMuchWentThrough) {
    if (underWine()) GTEST_SKIP() << "Wine does not hold writes back from a locked range";
    Result<platform::File> out = platform::File::createOrTruncate("a.jpeg");
    ASSERT_TRUE(out.ok()) << out.error().text;
    HANDLE other = CreateFileW(L"a.jpeg", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    OVERLAPPED range = {};
    ASSERT_TRUE(LockFileEx(other, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1 << 20, 0, &range));
    const uint8_t bytes[4096] = {};
    size_t taken = 99;
    Status failed = out.value().write(bytes, sizeof bytes, taken);
    UnlockFileEx(other, 0, 1 << 20, 0, &range);
    CloseHandle(other);
    ASSERT_TRUE(failed.has_value());
    expectSystemError(failed->text, "write", "a.jpeg");
    EXPECT_EQ(taken, 0u);
}

TEST_F(Win32Platform, OthersMayReadAndWriteAnOpenFileButNotDeleteIt) {
    makeFile(L"a.heic", "content");
    for (bool creating : {false, true}) {
        Result<platform::File> file = creating ? platform::File::createOrTruncate("a.heic")
                                               : platform::File::openForReading("a.heic");
        ASSERT_TRUE(file.ok()) << file.error().text;
        HANDLE other = CreateFileW(L"a.heic", GENERIC_READ | GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, OPEN_EXISTING, 0, nullptr);
        EXPECT_NE(other, INVALID_HANDLE_VALUE) << creating;
        CloseHandle(other);
        EXPECT_FALSE(DeleteFileW(L"a.heic")) << creating;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION)) << creating;
        EXPECT_FALSE(MoveFileW(L"a.heic", L"b.heic")) << creating;
    }
}

TEST_F(Win32Platform, CreateRefusesAReadOnlyHiddenOrSystemFile) {
    if (underWine()) GTEST_SKIP() << "Wine replaces such a file (a read-only one as root)";
    for (DWORD attribute : {FILE_ATTRIBUTE_READONLY, FILE_ATTRIBUTE_HIDDEN, FILE_ATTRIBUTE_SYSTEM}) {
        makeFile(L"a.jpeg", "keep", attribute);
        Result<platform::File> out = platform::File::createOrTruncate("a.jpeg");
        ASSERT_FALSE(out.ok()) << attribute;
        expectSystemError(out.error().text, "open", "a.jpeg");
        SetFileAttributesW(L"a.jpeg", FILE_ATTRIBUTE_NORMAL);
        DeleteFileW(L"a.jpeg");
    }
}

// Everything that arrives at the reading end of a pipe until its writing end is closed.
std::string drain(HANDLE readEnd) {
    std::string got;
    char buffer[256];
    DWORD n = 0;
    while (ReadFile(readEnd, buffer, sizeof buffer, &n, nullptr) && n > 0) got.append(buffer, n);
    CloseHandle(readEnd);
    return got;
}

// Standard output redirected to a pipe, as a test harness or `> file` has it.
TEST(Win32Console, APipeGetsTheUTF8BytesAsTheyAre) {
    HANDLE readEnd, writeEnd;
    ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, nullptr, 1 << 16));
    HANDLE saved = GetStdHandle(STD_OUTPUT_HANDLE);
    SetStdHandle(STD_OUTPUT_HANDLE, writeEnd);
    platform::writeConsole("1 \t " + kJapan + ".heic");
    platform::writeConsole("  ->  " + kJapan + ".jpeg\n");
    platform::writeConsole("Done\n");
    SetStdHandle(STD_OUTPUT_HANDLE, saved);
    CloseHandle(writeEnd);
    EXPECT_EQ(drain(readEnd), "1 \t " + kJapan + ".heic  ->  " + kJapan + ".jpeg\nDone\n");
}

// No standard output, or one whose reader has gone: the messages go nowhere, and a standard
// output that comes back gets only what is written to it from then on.
TEST(Win32Console, NoStandardOutputIsNoFault) {
    HANDLE brokenRead, broken;
    ASSERT_TRUE(CreatePipe(&brokenRead, &broken, nullptr, 0));
    CloseHandle(brokenRead);
    HANDLE readEnd, writeEnd;
    ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, nullptr, 1 << 16));
    HANDLE saved = GetStdHandle(STD_OUTPUT_HANDLE);
    for (HANDLE none : {HANDLE(nullptr), INVALID_HANDLE_VALUE, broken}) {
        SetStdHandle(STD_OUTPUT_HANDLE, none);
        platform::writeConsole("nowhere\n");
    }
    SetStdHandle(STD_OUTPUT_HANDLE, writeEnd);
    platform::writeConsole("back\n");
    SetStdHandle(STD_OUTPUT_HANDLE, saved);
    CloseHandle(broken);
    CloseHandle(writeEnd);
    EXPECT_EQ(drain(readEnd), "back\n");
}

// A console screen buffer as standard output: the characters, read back from the buffer, are
// the UTF-16 of the message, whatever the console's code page. Under Wine a console is had
// only where the process runs on a terminal; HEIC2JPEG_NEED_CONSOLE says there is one.
TEST(Win32Console, AConsoleGetsUTF16) {
    if (GetConsoleWindow() == nullptr && !AllocConsole()) {
        if (GetEnvironmentVariableW(L"HEIC2JPEG_NEED_CONSOLE", nullptr, 0) == 0) {
            GTEST_SKIP() << "no console to be had";
        }
        FAIL() << "no console";
    }
    HANDLE screen = CreateConsoleScreenBuffer(GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                              CONSOLE_TEXTMODE_BUFFER, nullptr);
    ASSERT_NE(screen, INVALID_HANDLE_VALUE);
    HANDLE saved = GetStdHandle(STD_OUTPUT_HANDLE);
    SetStdHandle(STD_OUTPUT_HANDLE, screen);
    platform::writeConsole("x " + kJapan + ".heic");
    SetStdHandle(STD_OUTPUT_HANDLE, saved);
    wchar_t cells[16] = {};
    DWORD got = 0;
    ASSERT_TRUE(ReadConsoleOutputCharacterW(screen, cells, 9, COORD{0, 0}, &got));
    CloseHandle(screen);
    EXPECT_EQ(std::wstring(cells, got).find(std::wstring(L"x ") + kJapanWide), 0u);
}

// The count is taken as the process starts: a child started on one processor reports it as
// its exit status, from the test below, which runs only in such a child.
TEST(Win32Processors, AProcessOnOneProcessorCountsOne) {
    wchar_t self[MAX_PATH];
    ASSERT_GT(GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
    std::wstring command = L"\"" + std::wstring(self) +
                           L"\" --gtest_also_run_disabled_tests"
                           L" --gtest_filter=Win32Processors.DISABLED_ExitWithTheProcessorCount";
    // The child's report goes nowhere: only its status counts.
    SECURITY_ATTRIBUTES inherited = {sizeof inherited, nullptr, TRUE};
    HANDLE nowhere = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited,
                                 OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(nowhere, INVALID_HANDLE_VALUE);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = startup.hStdError = nowhere;
    PROCESS_INFORMATION child = {};
    const BOOL started = CreateProcessW(self, command.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED,
                                        nullptr, nullptr, &startup, &child);
    CloseHandle(nowhere);
    ASSERT_TRUE(started);
    DWORD_PTR process = 0, system = 0;
    ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &process, &system));
    const DWORD_PTR first = process & (~process + 1);  // the lowest processor it may run on
    EXPECT_TRUE(SetProcessAffinityMask(child.hProcess, first));
    ResumeThread(child.hThread);
    EXPECT_EQ(WaitForSingleObject(child.hProcess, 60000), WAIT_OBJECT_0);
    DWORD status = 0;
    EXPECT_TRUE(GetExitCodeProcess(child.hProcess, &status));
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
    EXPECT_EQ(status, 1u);
}

TEST(Win32Processors, DISABLED_ExitWithTheProcessorCount) { ExitProcess(platform::processorCount()); }

}  // namespace
