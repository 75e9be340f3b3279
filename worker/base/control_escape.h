#pragma once
// Text that came from outside the program (a service's answer, a token's label) is
// written to the log and the terminal with its control characters spelled out, so a
// line feed cannot start a line that looks like one of ours and an escape sequence
// never reaches the terminal.

#include <string>
#include <string_view>

// Line feed, carriage return and tab as \n, \r and \t, the backslash as \\, every
// other C0 control, DEL and any byte that is not part of valid UTF-8 as \xHH, and the
// C1 controls (U+0080 to U+009F) as \u0080 to \u009f. Valid UTF-8 otherwise stays.
// A text shown to a person rather than logged may keep its backslashes as they are
// (a Windows path reads better so); its controls are spelled out all the same.
std::string escape_controls(std::string_view text, bool keep_backslashes = false);
