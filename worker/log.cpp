/*
 * Keeps one process-wide log file descriptor behind a mutex. open swaps in a newly opened file and
 * close drops it, while line stamps a message through format_entry and writes it to standard
 * output and, when a file is open, to that file. format_entry takes the moment as a number, so an
 * entry for a given time can be built without the clock.
 */
#include "worker/log.h"

#include "worker/platform/platform.h"

#include <cstdio>
#include <ctime>
#include <mutex>

namespace logging {
namespace {

std::mutex log_mutex;
int log_fd = -1;

}

std::string open(const std::string& path)
{
    std::string error;
    // The file is opened before the lock is taken, and a failed open leaves the current file in
    // use.
    int fd = platform::open_append(path, error);
    if (fd < 0)
        return error.empty() ? "cannot open" : error;
    std::lock_guard lock(log_mutex);
    // The old descriptor is closed only once its replacement is open.
    platform::close_file(log_fd);
    log_fd = fd;
    return {};
}

void close()
{
    std::lock_guard lock(log_mutex);
    platform::close_file(log_fd);
    log_fd = -1;
}

std::string format_entry(std::string_view message, long long unix_time)
{
    std::tm t = platform::local_time(static_cast<std::time_t>(unix_time));
    char stamp[64];
    // tm_year counts from 1900 and tm_mon from zero, hence the offsets.
    std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", t.tm_year + 1900,
                  t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    std::string entry(stamp);
    entry.append(message);
    // An empty message still gives a whole line: the stamp, then a line feed.
    if (message.empty() || message.back() != '\n')
        entry.push_back('\n');
    return entry;
}

void line(std::string_view message)
{
    std::string entry = format_entry(message, static_cast<long long>(std::time(nullptr)));
    // One lock for both outputs keeps the lines of the two threads whole and in order.
    std::lock_guard lock(log_mutex);
    std::fwrite(entry.data(), 1, entry.size(), stdout);
    std::fflush(stdout);
    if (log_fd >= 0)
        platform::write_all(log_fd, entry);
}

}
