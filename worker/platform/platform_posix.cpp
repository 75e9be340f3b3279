#include "worker/platform/platform.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

const char path_separator = '/';

std::tm local_time(std::time_t moment)
{
    std::tm result{};
    localtime_r(&moment, &result);
    return result;
}

namespace {

int open_with(const std::string& path, int flags, mode_t mode, std::string& error)
{
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd < 0)
        error = std::strerror(errno);
    return fd;
}

}

int open_append(const std::string& path, std::string& error)
{
    return open_with(path, O_WRONLY | O_CREAT | O_APPEND, 0640, error);
}

int open_truncate(const std::string& path, std::string& error)
{
    return open_with(path, O_RDWR | O_CREAT | O_TRUNC, 0666, error);
}

bool write_all(int fd, std::string_view data)
{
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void close_file(int fd)
{
    if (fd >= 0)
        ::close(fd);
}

void* load_library(const std::string& path)
{
    return dlopen(path.c_str(), RTLD_NOW);
}

void* find_symbol(void* library, const char* name)
{
    return library ? dlsym(library, name) : nullptr;
}

bool file_absent(const std::string& path)
{
    struct stat st;
    if (::stat(path.c_str(), &st) == 0)
        return false;
    return errno == ENOENT || errno == ENOTDIR;
}

bool make_directory(const std::string& path)
{
    return ::mkdir(path.c_str(), 0777) == 0;
}

bool secure_random(std::span<std::uint8_t> out)
{
    std::size_t done = 0;
    while (done < out.size()) {
        ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void ignore_broken_pipe()
{
    std::signal(SIGPIPE, SIG_IGN);
}

}
