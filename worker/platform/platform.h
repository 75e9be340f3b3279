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

// Why a shared library did not load: the system's reason, and whether the file is
// built for another processor than the program (a 32-bit DLL in a 64-bit program).
struct LibraryFailure {
    std::string reason;
    bool other_architecture = false;
};

// Shared libraries: loaded by path and never unloaded. On Windows the library's own
// dependencies are looked for beside it and in the system folder only, never in the
// working folder or along PATH, where anyone could have put a DLL of that name.
void* load_library(const std::string& path, LibraryFailure* failure = nullptr);
void* find_symbol(void* library, const char* name);

// Where a library that is absent at `path` is installed as 32-bit software only: on
// 64-bit Windows, a path inside the system folder (System32) whose file stands in the
// 32-bit system folder (SysWOW64) instead. Nothing elsewhere.
std::optional<std::string> only_32_bit_copy(const std::string& path);

// Has the libraries that the program loads later looked for in its own folder and the
// system folder only, never in the working folder or along PATH (Windows); nothing
// elsewhere. Called first thing at start.
void restrict_library_search();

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

// The process's working folder, and whether it is the folder that holds the program
// itself (never so on POSIX, where programs and the folders users work in are apart).
std::string working_folder();
bool working_folder_is_program_folder();

// On Windows, makes the user's own folder of the program, Documents\ormelid (created
// when missing), the working folder and gives its path; the system's reason in `error`
// when that failed. Nothing elsewhere, where the working folder is never replaced.
std::optional<std::string> enter_documents_folder(std::string& error);

// Ends the process at once with `status`, while another thread may be anywhere, inside
// a library call and holding its locks: on Windows through TerminateProcess, since
// ExitProcess would still run the libraries' detach code, which can wait forever for
// such a lock; _Exit elsewhere.
[[noreturn]] void end_process_now(int status);

// The separator between a directory and a file name.
extern const char path_separator;

}
