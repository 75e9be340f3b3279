#include "worker/platform/platform.h"

#include <windows.h>
#include <bcrypt.h>
#include <knownfolders.h>
#include <shlobj.h>
#include <malloc.h>
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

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

// Everything the program holds is UTF-8; Windows' own texts and paths are UTF-16. The
// functions with an A at the end would read and write the ANSI code page instead
// (Windows-1253 on a Greek system): a folder named in Greek would not be found, and
// the system's Greek texts would reach the log and the windows as invalid UTF-8.
std::wstring wide(std::string_view text)
{
    if (text.empty())
        return {};
    int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring result(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), length);
    return result;
}

std::string utf8(std::wstring_view text)
{
    if (text.empty())
        return {};
    int length = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                     nullptr, nullptr);
    std::string result(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), length, nullptr,
                        nullptr);
    return result;
}

// The system's text for an error, in the user's language.
std::string system_reason(DWORD code)
{
    wchar_t* buffer = nullptr;
    DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                      FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring text(buffer ? buffer : L"", length);
    LocalFree(buffer);
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L'.'))
        text.pop_back();
    return text.empty() ? "error " + std::to_string(code) : utf8(text);
}

// A path that the system writes into a buffer (GetCurrentDirectoryW and its kind),
// asked for again with more room while the buffer is too small.
template <typename Query>
std::wstring queried_path(Query query)
{
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        DWORD length = query(buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0)
            return {};
        if (length < buffer.size()) {
            buffer.resize(length);
            return buffer;
        }
        buffer.resize(std::max<std::size_t>(length + 1, buffer.size() * 2));
    }
}

// FILE_FLAG_OPEN_REPARSE_POINT opens a symbolic link or junction itself instead of
// its target, so it can be recognised and refused. Handles are not inherited by
// child processes unless asked for.
int open_with(const std::string& path, DWORD access, DWORD disposition_flags, int crt_flags, bool truncate,
              std::string& error)
{
    HANDLE file = CreateFileW(wide(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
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
    // The file pointer is at its start after CreateFileW, so SetEndOfFile empties it.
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
    if (DeleteFileW(wide(path).c_str()))
        return std::nullopt;
    return system_reason(GetLastError());
}

void* load_library(const std::string& path, LibraryFailure* failure)
{
    // The search flags need a full path, which every module path is.
    HMODULE library = LoadLibraryExW(wide(path).c_str(), nullptr,
                                     LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!library && failure) {
        DWORD error = GetLastError();
        failure->reason = system_reason(error);
        failure->other_architecture = error == ERROR_BAD_EXE_FORMAT;
    }
    return reinterpret_cast<void*>(library);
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

std::optional<std::string> only_32_bit_copy(const std::string& path)
{
    // A 64-bit program sees System32 as it is; the 32-bit software of a vendor puts its
    // DLLs into SysWOW64, which 32-bit programs see as their System32.
    std::wstring system = queried_path([](wchar_t* buffer, DWORD size) { return GetSystemDirectoryW(buffer, size); });
    std::wstring system_32_bit =
        queried_path([](wchar_t* buffer, DWORD size) { return GetSystemWow64DirectoryW(buffer, size); });
    std::wstring wanted = wide(path);
    if (system.empty() || system_32_bit.empty() || wanted.size() <= system.size() + 1 ||
        wanted[system.size()] != L'\\' ||
        CompareStringOrdinal(wanted.data(), static_cast<int>(system.size()), system.data(),
                             static_cast<int>(system.size()), TRUE) != CSTR_EQUAL)
        return std::nullopt;
    std::wstring copy = system_32_bit + wanted.substr(system.size());
    DWORD attributes = GetFileAttributesW(copy.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY))
        return std::nullopt;
    return utf8(copy);
}

void restrict_library_search()
{
    SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
}

bool file_absent(const std::string& path)
{
    if (GetFileAttributesW(wide(path).c_str()) != INVALID_FILE_ATTRIBUTES)
        return false;
    return status_error_means_absent(GetLastError());
}

bool make_directory(const std::string& path)
{
    return CreateDirectoryW(wide(path).c_str(), nullptr) != 0;
}

std::optional<std::string> directory_problem(const std::string& path)
{
    DWORD attributes = GetFileAttributesW(wide(path).c_str());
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
    if (HMODULE kernel = GetModuleHandleW(L"kernel32.dll")) {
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
    SetEnvironmentVariableW(wide(name).c_str(), nullptr);
}

// In the Global namespace, so that an installer run in another session (as another
// user, or by the system when a policy deploys it) finds it too. The mutex is never
// taken: that it exists is the mark, and Windows removes it with the last handle, when
// the process ends however it ends.
const char running_mark[] = "Global\\ZELKAR.ormelid.running";

void mark_running()
{
    // The handle is left open on purpose, for the process's whole life.
    CreateMutexW(nullptr, FALSE, wide(running_mark).c_str());
}

std::string working_folder()
{
    return utf8(queried_path([](wchar_t* buffer, DWORD size) { return GetCurrentDirectoryW(size, buffer); }));
}

namespace {

// Volume and file index of a folder: the same folder however its path is written
// (letter case, short names, a trailing backslash, a drive letter mapped to it).
std::optional<std::pair<DWORD, ULONGLONG>> folder_identity(const std::wstring& path)
{
    // FILE_FLAG_BACKUP_SEMANTICS is what opens a folder; nothing is read from it.
    HANDLE folder = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (folder == INVALID_HANDLE_VALUE)
        return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info{};
    bool known = GetFileInformationByHandle(folder, &info) != 0;
    CloseHandle(folder);
    if (!known)
        return std::nullopt;
    return std::make_pair(info.dwVolumeSerialNumber,
                          (static_cast<ULONGLONG>(info.nFileIndexHigh) << 32) | info.nFileIndexLow);
}

}

bool working_folder_is_program_folder()
{
    std::wstring program = queried_path([](wchar_t* buffer, DWORD size) {
        DWORD length = GetModuleFileNameW(nullptr, buffer, size);
        // A truncated name fills the buffer: ask again with more room.
        return length == size ? size : length;
    });
    std::size_t separator = program.find_last_of(L'\\');
    if (separator == std::wstring::npos)
        return false;
    auto program_folder = folder_identity(program.substr(0, separator + 1));
    auto current = folder_identity(
        queried_path([](wchar_t* buffer, DWORD size) { return GetCurrentDirectoryW(size, buffer); }));
    return program_folder && current && *program_folder == *current;
}

std::optional<std::string> enter_documents_folder(std::string& error)
{
    wchar_t* documents = nullptr;
    // KF_FLAG_CREATE: a profile whose Documents folder was removed gets it back.
    HRESULT result = SHGetKnownFolderPath(FOLDERID_Documents, KF_FLAG_CREATE, nullptr, &documents);
    if (FAILED(result)) {
        CoTaskMemFree(documents);
        error = "the Documents folder is unknown: " + system_reason(static_cast<DWORD>(result));
        return std::nullopt;
    }
    std::wstring folder = std::wstring(documents) + L"\\ormelid";
    CoTaskMemFree(documents);
    DWORD failure = CreateDirectoryW(folder.c_str(), nullptr) ? ERROR_SUCCESS : GetLastError();
    if (failure == ERROR_ALREADY_EXISTS || failure == ERROR_SUCCESS)
        failure = SetCurrentDirectoryW(folder.c_str()) ? ERROR_SUCCESS : GetLastError();
    if (failure != ERROR_SUCCESS) {
        error = utf8(folder) + ": " + system_reason(failure);
        return std::nullopt;
    }
    return utf8(folder);
}

void end_process_now(int status)
{
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
    // Not reached: TerminateProcess on the own process does not return.
    std::_Exit(status);
}

}
