#pragma once
// The program's log: every line goes to standard output and to the log file,
// prefixed with the local date and time ("2026/12/16 19:43:08 message").

#include <string>
#include <string_view>

namespace logging {

// Opens the log file for appending, creating it with mode 0640.
// Returns the system's reason on failure, an empty text on success.
std::string open(const std::string& path);
void close();

// Writes one entry; a line feed is added unless the message ends with one.
void line(std::string_view message);

// Writes the values as one entry, joined by single blanks.
template <typename... Values>
void write(const Values&... values)
{
    std::string message;
    ((message.append(message.empty() ? "" : " ").append(std::string_view(values))), ...);
    line(message);
}

// The text of one entry as it is written, for a given moment.
std::string format_entry(std::string_view message, long long unix_time);

}
