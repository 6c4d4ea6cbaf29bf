// The platform layer on Windows. Names are UTF-8 here and UTF-16 for the system: every text
// is converted at the calls below and nowhere else.
#include "platform.h"

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <bit>
#include <climits>

namespace platform {
namespace {

// Taken once, before main runs.
struct ProcessStart {
    unsigned processors = 1;
    bool memoryCapped = false;

    ProcessStart() {
        DWORD_PTR process = 0;
        DWORD_PTR system = 0;
        int count = 0;
        if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) {
            count = std::popcount(static_cast<uint64_t>(process));
        }
        if (count == 0) {
            SYSTEM_INFO info;
            GetSystemInfo(&info);
            count = static_cast<int>(info.dwNumberOfProcessors);
        }
        processors = count > 0 ? static_cast<unsigned>(count) : 1;
        // The limits of the job that the process runs in, if any.
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION job = {};
        if (QueryInformationJobObject(nullptr, JobObjectExtendedLimitInformation, &job, sizeof job,
                                      nullptr)) {
            const DWORD limits = JOB_OBJECT_LIMIT_PROCESS_MEMORY | JOB_OBJECT_LIMIT_JOB_MEMORY;
            memoryCapped = (job.BasicLimitInformation.LimitFlags & limits) != 0;
        }
    }
};

const ProcessStart processStart;

// UTF-8 to UTF-16. With `strict`, text that is not valid UTF-8 gives nothing and
// GetLastError() says why; otherwise such bytes become U+FFFD.
std::optional<std::wstring> widen(std::string_view text, bool strict) {
    if (text.empty()) return std::wstring();
    if (text.size() > INT_MAX) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return std::nullopt;
    }
    const DWORD flags = strict ? MB_ERR_INVALID_CHARS : 0;
    const int size = static_cast<int>(text.size());
    int length = MultiByteToWideChar(CP_UTF8, flags, text.data(), size, nullptr, 0);
    if (length == 0) return std::nullopt;
    std::wstring wide(static_cast<size_t>(length), L'\0');
    length = MultiByteToWideChar(CP_UTF8, flags, text.data(), size, wide.data(), length);
    if (length == 0) return std::nullopt;
    wide.resize(static_cast<size_t>(length));
    return wide;
}

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string narrow(const wchar_t* text, size_t size) {
    if (size == 0 || size > INT_MAX) return std::string();
    const int wideSize = static_cast<int>(size);
    int length = WideCharToMultiByte(CP_UTF8, 0, text, wideSize, nullptr, 0, nullptr, nullptr);
    if (length <= 0) return std::string();
    std::string utf8(static_cast<size_t>(length), '\0');
    length = WideCharToMultiByte(CP_UTF8, 0, text, wideSize, utf8.data(), length, nullptr, nullptr);
    utf8.resize(length > 0 ? static_cast<size_t>(length) : 0);
    return utf8;
}

std::string systemMessage(DWORD code) {
    if (code == 0) return "invalid argument";
    const DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS |
                        FORMAT_MESSAGE_ALLOCATE_BUFFER;
    for (DWORD language : {MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), LANG_SYSTEM_DEFAULT}) {
        wchar_t* text = nullptr;
        DWORD length = FormatMessageW(flags, nullptr, code, language,
                                      reinterpret_cast<wchar_t*>(&text), 0, nullptr);
        if (length == 0 || text == nullptr) continue;
        while (length > 0 && (text[length - 1] == L'\r' || text[length - 1] == L'\n')) --length;
        std::string message = narrow(text, length);
        LocalFree(text);
        if (!message.empty()) return message;
    }
    return "winapi error #" + std::to_string(code);
}

Error systemError(const char* verb, const std::string& name, DWORD code) {
    return Error{std::string(verb) + " " + name + ": " + systemMessage(code)};
}

// The UTF-16 form of a file name, or the reason it has none. A NUL inside would cut the name
// short at the system's edge.
Result<std::wstring> fileName(const std::string& name) {
    if (name.find('\0') != std::string::npos) return systemError("open", name, ERROR_INVALID_NAME);
    std::optional<std::wstring> wide = widen(name, true);
    if (!wide) return systemError("open", name, GetLastError());
    return std::move(*wide);
}

HANDLE asHandle(intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

Error ownError(const char* verb, const std::string& name, const char* message) {
    return Error{std::string(verb) + " " + name + ": " + message};
}

FileIdentity identityOf(const BY_HANDLE_FILE_INFORMATION& info) {
    return {info.dwVolumeSerialNumber, uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow};
}

// Others may read and write the file meanwhile, but not delete or rename it. No security
// attributes: the handle is not inherited.
constexpr DWORD kSharing = FILE_SHARE_READ | FILE_SHARE_WRITE;

// What an existing name leads to, looked at without reading or writing it.
struct Found {
    DWORD type = FILE_TYPE_UNKNOWN;
    bool known = false;  // `info` holds the file's information
    BY_HANDLE_FILE_INFORMATION info = {};
};

std::optional<Found> look(const std::wstring& name) {
    HANDLE handle = CreateFileW(name.c_str(), 0, kSharing | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
    Found found;
    found.type = GetFileType(handle);
    found.known = GetFileInformationByHandle(handle, &found.info) != 0;
    CloseHandle(handle);
    return found;
}

// ReadFile and WriteFile count in DWORDs.
constexpr size_t kMaxTransfer = 1u << 30;

}  // namespace

void File::close() {
    if (asHandle(handle_) != INVALID_HANDLE_VALUE) CloseHandle(asHandle(handle_));
    handle_ = kClosed;
}

Result<File> File::openForReading(const std::string& name) {
    Result<std::wstring> wide = fileName(name);
    if (!wide.ok()) return wide.error();
    // Backup semantics let a directory open too; it fails at its first read instead.
    HANDLE handle = CreateFileW(wide.value().c_str(), GENERIC_READ, kSharing, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return systemError("open", name, GetLastError());
    File file(name, reinterpret_cast<intptr_t>(handle));
    // Only a file or directory on a disk is read: a device or a pipe may never end, or never
    // answer.
    if (GetFileType(handle) != FILE_TYPE_DISK) {
        file.readable_ = false;
        return file;
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileInformationByHandle(handle, &info)) {
        file.identity_ = identityOf(info);
        if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
            file.size_ = uint64_t{info.nFileSizeHigh} << 32 | info.nFileSizeLow;
        }
    }
    return file;
}

Result<File> File::createOrTruncate(const std::string& name, std::span<const FileIdentity> inputs) {
    Result<std::wstring> wide = fileName(name);
    if (!wide.ok()) return wide.error();
    // CREATE_ALWAYS truncates as it opens: what an existing name leads to is checked first.
    if (std::optional<Found> found = look(wide.value())) {
        if (found->type != FILE_TYPE_DISK) return ownError("open", name, "not a regular file");
        if (found->known && !(found->info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
            std::find(inputs.begin(), inputs.end(), identityOf(found->info)) != inputs.end()) {
            return ownError("open", name, "is an input file");
        }
    }
    HANDLE handle = CreateFileW(wide.value().c_str(), GENERIC_READ | GENERIC_WRITE, kSharing,
                                nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        // Over a directory the system only says "access denied".
        const DWORD attributes = GetFileAttributesW(wide.value().c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
            return ownError("open", name, "is a directory");
        }
        return systemError("open", name, code);
    }
    File file(name, reinterpret_cast<intptr_t>(handle));
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileInformationByHandle(handle, &info)) file.identity_ = identityOf(info);
    return file;
}

Result<size_t> File::read(void* data, size_t size) {
    if (!readable_) return ownError("read", name_, "not a regular file");
    DWORD got = 0;
    const DWORD want = static_cast<DWORD>(size < kMaxTransfer ? size : kMaxTransfer);
    if (!ReadFile(asHandle(handle_), data, want, &got, nullptr)) {
        return systemError("read", name_, GetLastError());
    }
    return static_cast<size_t>(got);
}

Status File::write(const uint8_t* data, size_t size, size_t& taken) {
    taken = 0;
    while (taken < size) {
        const size_t left = size - taken;
        const DWORD chunk = static_cast<DWORD>(left < kMaxTransfer ? left : kMaxTransfer);
        DWORD put = 0;
        if (!WriteFile(asHandle(handle_), data + taken, chunk, &put, nullptr)) {
            return systemError("write", name_, GetLastError());
        }
        // Trying again would repeat for ever.
        if (put == 0) return ownError("write", name_, "nothing was written");
        taken += put;
    }
    return std::nullopt;
}

std::optional<FileIdentity> identify(const std::string& name) {
    Result<std::wstring> wide = fileName(name);
    if (!wide.ok()) return std::nullopt;
    std::optional<Found> found = look(wide.value());
    if (!found || !found->known) return std::nullopt;
    return identityOf(found->info);
}

std::optional<std::string> currentDirectory() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        // The size asked for counts the final NUL; the length returned on success does not.
        DWORD length = GetCurrentDirectoryW(static_cast<DWORD>(path.size()), path.data());
        if (length == 0) return std::nullopt;
        if (length < path.size()) return narrow(path.data(), length);
        path.resize(length);
    }
}

std::vector<std::string> listDirectory() {
    std::vector<std::string> names;
    WIN32_FIND_DATAW entry;
    // Every name: the system's own matching of "*.heic" would ignore case and also match
    // short 8.3 names, so the caller does its own.
    HANDLE find = FindFirstFileExW(L"*", FindExInfoBasic, &entry, FindExSearchNameMatch,
                                   nullptr, 0);
    if (find == INVALID_HANDLE_VALUE) return names;
    // A failure partway ends the listing like its end does: the names so far stand.
    do {
        const std::wstring_view name(entry.cFileName);
        if (name == L"." || name == L"..") continue;
        names.push_back(narrow(name.data(), name.size()));
    } while (FindNextFileW(find, &entry));
    FindClose(find);
    return names;
}

void writeConsole(std::string_view message) {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (out == nullptr || out == INVALID_HANDLE_VALUE) return;
    if (message.empty() || message.size() > kMaxTransfer) return;
    DWORD mode = 0;
    DWORD written = 0;
    if (GetConsoleMode(out, &mode)) {
        // A console shows UTF-16 through its wide interface, whatever its code page.
        std::optional<std::wstring> wide = widen(message, false);
        if (!wide) return;
        WriteConsoleW(out, wide->data(), static_cast<DWORD>(wide->size()), &written, nullptr);
    } else {
        // The bytes as they are: no C runtime text mode that would add a CR to each line end.
        WriteFile(out, message.data(), static_cast<DWORD>(message.size()), &written, nullptr);
    }
}

void pauseTwoSeconds() { Sleep(2000); }

unsigned processorCount() { return processStart.processors; }

bool memoryIsCapped() { return processStart.memoryCapped; }

}  // namespace platform
