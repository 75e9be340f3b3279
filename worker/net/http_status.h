#pragma once
// The standard reason phrases of HTTP status codes, for HTTP/2 responses, whose
// status line carries no phrase of its own.

#include <string_view>

// Empty for a code without a registered phrase.
std::string_view standard_reason(long code);
