#pragma once
// The operating system's services, one header for every platform:
// platform_posix.cpp and platform_win.cpp hold the two implementations.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <span>
#include <string>

namespace platform {

// Local calendar time of a moment.
std::tm local_time(std::time_t moment);

// Files are never opened through a symbolic link (or, on Windows, any reparse
// point), only regular files are opened, and no descriptor is inherited by a child
// process: the working folder may be one that others can write.

// A file opened for appending, created with owner read/write and group read. On
// POSIX a file that belongs to another user is refused as well. Returns a
// descriptor, or -1 with the system's reason in `error`.
int open_append(const std::string& path, std::string& error);
// A file opened for reading and writing, truncated if it exists, or created: on
// POSIX for its owner alone (mode 0600), on Windows with the rights it inherits. The folder part of the path is not followed through a
// symbolic link either. Returns a descriptor, or -1 with the reason in `error`.
int open_truncate(const std::string& path, std::string& error);
// Writes the whole buffer; returns false on any failure.
bool write_all(int fd, std::string_view data);
void close_file(int fd);
// Has the file's data reach the disk, then closes it; the error, if either failed.
std::optional<std::string> sync_and_close(int fd);

// Removes a file, without following a symbolic link in the folder part of the path;
// the system's reason when it could not.
std::optional<std::string> remove_file(const std::string& path);

// Shared libraries: loaded by path and never unloaded.
void* load_library(const std::string& path);
void* find_symbol(void* library, const char* name);

// Whether a file-status query says the path is absent. Any other failure
// (access denied, say) counts as present.
bool file_absent(const std::string& path);
#ifdef _WIN32
// Whether the system error of a failed file-status query means "absent": only
// ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND and ERROR_BAD_NETPATH do.
bool status_error_means_absent(unsigned long error);
#endif

// Creates a directory: on POSIX for its owner alone (mode 0700), on Windows with the
// rights it inherits. Returns false on failure.
bool make_directory(const std::string& path);

// Why the path is not a directory of its own, judged without following a symbolic
// link: "is a symbolic link", "is not a directory", or "cannot be examined: " and the
// system's reason. Nothing when it is a directory.
std::optional<std::string> directory_problem(const std::string& path);

// Keeps the process's memory, and the credentials in it, out of core dumps and crash
// reports. Called first thing at start.
void disable_core_dumps();

// Fills the buffer from the operating system's cryptographically secure source.
bool secure_random(std::span<std::uint8_t> out);

// The usable size of a block that the C library's malloc gave, which may be more than
// was asked for: what a wipe before freeing it must cover.
std::size_t allocation_size(void* block);

// Lets a write to a pipe whose reader has gone fail with an error instead of
// ending the process (POSIX's SIGPIPE); nothing to do elsewhere.
void ignore_broken_pipe();

// Removes a variable from the process's environment. Only before other threads run:
// the C library's environment has no lock.
void unset_environment(const char* name);

// Marks the program as running, for as long as the process lives: on Windows a named
// mutex, `running_mark`, that the installers look for before they replace the program's
// files (a file in use cannot be replaced); nothing elsewhere.
void mark_running();
#ifdef _WIN32
extern const char running_mark[];
#endif

// The name under which the credential store keeps one of the program's secrets. On
// Windows the store is one list for every program, and an entry is known by this
// name alone: the program's own name comes first.
std::string credential_entry(const std::string& name);

// The separator between a directory and a file name.
extern const char path_separator;

}
