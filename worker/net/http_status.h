#pragma once
// The standard reason phrases of HTTP status codes, for HTTP/2 responses, whose
// status line carries no phrase of its own.

#include <string>
#include <string_view>

// Empty for a code without a registered phrase.
std::string_view standard_reason(long code);

// The code and reason phrase of a status line as the header callback receives it,
// "HTTP/1.1 404 Not Found\r\n". A line without a code gives 0; the phrase is
// whatever follows the code's blank, up to the line's end.
struct StatusLine {
    long code = 0;
    std::string reason;
};
StatusLine parse_status_line(std::string_view line);
