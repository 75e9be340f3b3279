#include "worker/platform/platform.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <malloc.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef __linux__
#include <sys/prctl.h>
#endif

namespace platform {

const char path_separator = '/';

std::string credential_entry(const std::string& name)
{
    // The Secret Service files it under the program's service name already.
    return name;
}

std::tm local_time(std::time_t moment)
{
    std::tm result{};
    localtime_r(&moment, &result);
    return result;
}

namespace {

std::string reason_of(int error_number)
{
    // O_NOFOLLOW answers a symbolic link with ELOOP, whose own text misleads.
    if (error_number == ELOOP)
        return "refusing to follow a symbolic link";
    return std::strerror(error_number);
}

// The folder that holds the last part of the path, opened without following a
// symbolic link, or the working folder for a bare name.
int open_parent(const std::string& path, std::string& name, std::string& error)
{
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        name = path;
        return AT_FDCWD;
    }
    name = path.substr(slash + 1);
    std::string folder = slash == 0 ? "/" : path.substr(0, slash);
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        error = reason_of(errno);
    return fd;
}

// O_NONBLOCK keeps a planted FIFO or device from holding the open up; it is cleared
// once the file is known to be a regular one.
int open_with(const std::string& path, int flags, mode_t mode, bool own_files_only, std::string& error)
{
    std::string name;
    int folder = open_parent(path, name, error);
    if (folder < 0 && folder != AT_FDCWD)
        return -1;
    int fd = ::openat(folder, name.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, mode);
    int open_error = errno;
    struct stat st;
    // A FIFO without a reader answers ENXIO: say what is really in the way.
    bool special = fd < 0 && ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                   (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISSOCK(st.st_mode));
    if (folder != AT_FDCWD)
        ::close(folder);
    if (fd < 0) {
        error = special ? "not a regular file" : reason_of(open_error);
        return -1;
    }
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        error = "not a regular file";
        return -1;
    }
    if (own_files_only && st.st_uid != ::geteuid()) {
        ::close(fd);
        error = "owned by another user";
        return -1;
    }
    int status = ::fcntl(fd, F_GETFL);
    if (status >= 0)
        ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
    return fd;
}

}

int open_append(const std::string& path, std::string& error)
{
    // Lines written into a file that someone else prepared could be read or altered
    // by its owner.
    return open_with(path, O_WRONLY | O_CREAT | O_APPEND, 0640, true, error);
}

int open_truncate(const std::string& path, std::string& error)
{
    // Only the user who made a request needs to read it; a file that exists keeps its mode.
    return open_with(path, O_RDWR | O_CREAT | O_TRUNC, 0600, false, error);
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

std::optional<std::string> sync_and_close(int fd)
{
    std::optional<std::string> problem;
    if (::fsync(fd) != 0)
        problem = std::string("fsync: ") + std::strerror(errno);
    // Closing is not tried again on EINTR: the descriptor may already be gone.
    if (::close(fd) != 0 && !problem)
        problem = std::string("close: ") + std::strerror(errno);
    return problem;
}

std::optional<std::string> remove_file(const std::string& path)
{
    std::string name;
    std::string error;
    int folder = open_parent(path, name, error);
    if (folder < 0 && folder != AT_FDCWD)
        return error;
    std::optional<std::string> problem;
    if (::unlinkat(folder, name.c_str(), 0) != 0)
        problem = reason_of(errno);
    if (folder != AT_FDCWD)
        ::close(folder);
    return problem;
}

void* load_library(const std::string& path, LibraryFailure* failure)
{
    void* library = dlopen(path.c_str(), RTLD_NOW);
    if (!library && failure) {
        const char* reason = dlerror();
        failure->reason = reason ? reason : "cannot load";
    }
    return library;
}

// Linux has no separate place for 32-bit libraries that a path could point past.
std::optional<std::string> only_32_bit_copy(const std::string&)
{
    return std::nullopt;
}

// dlopen looks for a library's dependencies only where the system's libraries are.
void restrict_library_search() {}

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
    return ::mkdir(path.c_str(), 0700) == 0;
}

std::optional<std::string> directory_problem(const std::string& path)
{
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0)
        return std::string("cannot be examined: ") + std::strerror(errno);
    if (S_ISLNK(st.st_mode))
        return std::string("is a symbolic link");
    if (!S_ISDIR(st.st_mode))
        return std::string("is not a directory");
    return std::nullopt;
}

void disable_core_dumps()
{
    struct rlimit none{0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
#ifdef __linux__
    // Also keeps other processes of the same user from reading the memory through
    // /proc or ptrace, and a core handler piped by the kernel from getting it.
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#endif
}

std::size_t allocation_size(void* block)
{
    return block ? malloc_usable_size(block) : 0;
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

void unset_environment(const char* name)
{
    ::unsetenv(name);
}

// A package manager replaces a running program's files without harm.
void mark_running() {}

std::string working_folder()
{
    std::string folder(256, '\0');
    while (!::getcwd(folder.data(), folder.size())) {
        if (errno != ERANGE)
            return {};
        folder.resize(folder.size() * 2);
    }
    folder.resize(std::strlen(folder.c_str()));
    return folder;
}

bool working_folder_is_program_folder()
{
    return false;
}

std::optional<std::string> enter_documents_folder(std::string&)
{
    return std::nullopt;
}

void end_process_now(int status)
{
    std::_Exit(status);
}

}
