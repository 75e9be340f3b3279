#include "worker/platform/platform.h"

#include <windows.h>
#include <bcrypt.h>
#include <malloc.h>
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace platform {

const char path_separator = '\\';

std::string credential_entry(const std::string& name)
{
    return "ZELKAR ormelid " + name;
}

std::tm local_time(std::time_t moment)
{
    std::tm result{};
    localtime_s(&result, &moment);
    return result;
}

namespace {

std::string system_reason(DWORD code)
{
    char buffer[256] = {};
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                                  buffer, sizeof buffer, nullptr);
    std::string text(buffer, length);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.'))
        text.pop_back();
    return text.empty() ? "error " + std::to_string(code) : text;
}

// FILE_FLAG_OPEN_REPARSE_POINT opens a symbolic link or junction itself instead of
// its target, so it can be recognised and refused. Handles are not inherited by
// child processes unless asked for.
int open_with(const std::string& path, DWORD access, DWORD disposition_flags, int crt_flags, bool truncate,
              std::string& error)
{
    HANDLE file = CreateFileA(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT | disposition_flags, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error = system_reason(GetLastError());
        return -1;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(file, &info) || GetFileType(file) != FILE_TYPE_DISK ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
        CloseHandle(file);
        error = "not a regular file";
        return -1;
    }
    if (truncate && !SetEndOfFile(file)) {
        error = system_reason(GetLastError());
        CloseHandle(file);
        return -1;
    }
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(file), crt_flags | _O_BINARY);
    if (fd < 0) {
        CloseHandle(file);
        error = "cannot open";
    }
    return fd;
}

}

int open_append(const std::string& path, std::string& error)
{
    // FILE_APPEND_DATA without FILE_WRITE_DATA: every write goes to the end.
    return open_with(path, FILE_APPEND_DATA | SYNCHRONIZE, 0, _O_WRONLY | _O_APPEND, false, error);
}

int open_truncate(const std::string& path, std::string& error)
{
    // The file pointer is at its start after CreateFileA, so SetEndOfFile empties it.
    return open_with(path, GENERIC_READ | GENERIC_WRITE, 0, _O_RDWR, true, error);
}

bool write_all(int fd, std::string_view data)
{
    while (!data.empty()) {
        int n = _write(fd, data.data(), static_cast<unsigned>(data.size()));
        if (n < 0)
            return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void close_file(int fd)
{
    if (fd >= 0)
        _close(fd);
}

std::optional<std::string> sync_and_close(int fd)
{
    std::optional<std::string> problem;
    if (_commit(fd) != 0)
        problem = std::string("_commit: ") + std::strerror(errno);
    if (_close(fd) != 0 && !problem)
        problem = std::string("_close: ") + std::strerror(errno);
    return problem;
}

std::optional<std::string> remove_file(const std::string& path)
{
    // DeleteFile removes a symbolic link itself, never its target.
    if (DeleteFileA(path.c_str()))
        return std::nullopt;
    return system_reason(GetLastError());
}

void* load_library(const std::string& path)
{
    return reinterpret_cast<void*>(LoadLibraryA(path.c_str()));
}

void* find_symbol(void* library, const char* name)
{
    return library ? reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name))
                   : nullptr;
}

bool status_error_means_absent(unsigned long error)
{
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_BAD_NETPATH;
}

bool file_absent(const std::string& path)
{
    if (GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES)
        return false;
    return status_error_means_absent(GetLastError());
}

bool make_directory(const std::string& path)
{
    return CreateDirectoryA(path.c_str(), nullptr) != 0;
}

std::optional<std::string> directory_problem(const std::string& path)
{
    DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return "cannot be examined: " + system_reason(GetLastError());
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return std::string("is a symbolic link");
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY))
        return std::string("is not a directory");
    return std::nullopt;
}

void disable_core_dumps()
{
    // No crash dialog, and a crash report sent by Windows Error Reporting leaves the
    // heap, where the credentials live, out.
    SetErrorMode(GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    // WerSetFlags lives in kernel32; found by name, since not every SDK's werapi.h
    // compiles on its own.
    using SetFlags = HRESULT(WINAPI*)(DWORD);
    constexpr DWORD no_heap = 1;  // WER_FAULT_REPORTING_FLAG_NOHEAP
    if (HMODULE kernel = GetModuleHandleA("kernel32.dll")) {
        if (auto set_flags = reinterpret_cast<SetFlags>(reinterpret_cast<void*>(GetProcAddress(kernel, "WerSetFlags"))))
            set_flags(no_heap);
    }
}

std::size_t allocation_size(void* block)
{
    return block ? _msize(block) : 0;
}

bool secure_random(std::span<std::uint8_t> out)
{
    // BCryptGenRandom refuses an empty buffer (wine does); there is nothing to fill.
    if (out.empty())
        return true;
    return BCRYPT_SUCCESS(BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(out.size()),
                                          BCRYPT_USE_SYSTEM_PREFERRED_RNG));
}

void ignore_broken_pipe() {}

void unset_environment(const char* name)
{
    // The C runtime keeps a copy of the process's environment: both forget it.
    _putenv_s(name, "");
    SetEnvironmentVariableA(name, nullptr);
}

// In the Global namespace, so that an installer run in another session (as another
// user, or by the system when a policy deploys it) finds it too. The mutex is never
// taken: that it exists is the mark, and Windows removes it with the last handle, when
// the process ends however it ends.
const char running_mark[] = "Global\\ZELKAR.ormelid.running";

void mark_running()
{
    // The handle is left open on purpose, for the process's whole life.
    CreateMutexA(nullptr, FALSE, running_mark);
}

}
