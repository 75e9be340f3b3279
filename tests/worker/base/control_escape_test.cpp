/*
 * Checks escape_controls on a table of inputs: readable text, Greek and other UTF-8 included,
 * comes back unchanged, while C0 and C1 controls, DEL, backslashes and bytes that are not valid
 * UTF-8 come back as backslash escapes.
 */
#include "worker/base/control_escape.h"

#include <gtest/gtest.h>

TEST(ControlEscape, ControlCharactersAreSpelledOutAndTextStays)
{
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"plain", "Wrong username or password", "Wrong username or password"},
        {"Greek and other UTF-8", "Λάθος κωδικός € 𝄞", "Λάθος κωδικός € 𝄞"},
        {"a forged log line", "denied\r\n2026/12/16 19:43:08 Successfully logged in",
         "denied\\r\\n2026/12/16 19:43:08 Successfully logged in"},
        {"terminal escape", "\x1b]0;owned\x07\x1b[2J", "\\x1b]0;owned\\x07\\x1b[2J"},
        {"tab, NUL and DEL", std::string("a\tb\0c\x7f", 6), "a\\tb\\x00c\\x7f"},
        {"backslash", "C:\\n", "C:\\\\n"},
        {"C1 controls", "\xc2\x9b" "31m \xc2\x85 \xc2\xa0", "\\u009b31m \\u0085 \xc2\xa0"},
        {"bytes that are not UTF-8", "\x9b" "2J \xff \xc0\xaf \xed\xa0\x80 \xe2\x82", "\\x9b2J \\xff \\xc0\\xaf \\xed\\xa0\\x80 \\xe2\\x82"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(escape_controls(c.in), c.out);
    }
}
