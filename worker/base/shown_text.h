#pragma once
// A text that came from outside the program and is logged, sent to the user
// interface or shown in a dialog is at most a page: a service that answers with
// megabytes would otherwise freeze the window that lays them out.

#include <cstddef>
#include <string>
#include <string_view>

inline constexpr std::size_t shown_text_limit = 2000;

// The text itself when it is at most `shown_text_limit` bytes long; otherwise its
// first bytes up to that limit, backed up to the start of a UTF-8 sequence, and "…".
std::string shown_text(std::string_view text);
