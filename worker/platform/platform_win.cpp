#include "worker/platform/platform.h"

#include <windows.h>
#include <bcrypt.h>
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace platform {

const char path_separator = '\\';

std::tm local_time(std::time_t moment)
{
    std::tm result{};
    localtime_s(&result, &moment);
    return result;
}

namespace {

int open_with(const std::string& path, int flags, std::string& error)
{
    int fd = -1;
    errno_t e = _sopen_s(&fd, path.c_str(), flags | _O_BINARY, _SH_DENYNO, _S_IREAD | _S_IWRITE);
    if (e != 0) {
        char buffer[256];
        strerror_s(buffer, sizeof buffer, e);
        error = buffer;
        return -1;
    }
    return fd;
}

}

int open_append(const std::string& path, std::string& error)
{
    return open_with(path, _O_WRONLY | _O_CREAT | _O_APPEND, error);
}

int open_truncate(const std::string& path, std::string& error)
{
    return open_with(path, _O_RDWR | _O_CREAT | _O_TRUNC, error);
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

bool secure_random(std::span<std::uint8_t> out)
{
    // BCryptGenRandom refuses an empty buffer (wine does); there is nothing to fill.
    if (out.empty())
        return true;
    return BCRYPT_SUCCESS(BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(out.size()),
                                          BCRYPT_USE_SYSTEM_PREFERRED_RNG));
}

}
