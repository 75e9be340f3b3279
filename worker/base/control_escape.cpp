/*
 * Walks the text byte by byte, copying printable ASCII and valid UTF-8 sequences and spelling out
 * every other byte as an escape. A byte of 0x80 or above is first measured as the start of a UTF-8
 * sequence. An invalid lead or sequence is escaped one byte at a time, so the scan starts afresh
 * at the next byte.
 */
#include "worker/base/control_escape.h"

#include <cstdint>
#include <cstdio>

namespace {

// The length of the valid UTF-8 sequence at the start of the text, or 0. Overlong
// forms, surrogates and code points beyond U+10FFFF are not valid.
std::size_t utf8_sequence_length(std::string_view text)
{
    auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    std::uint8_t lead = byte(0);
    std::size_t length = 0;
    std::uint32_t code = 0;
    // Lead bytes C2–DF, E0–EF and F0–F4 start 2-, 3- and 4-byte sequences; C0 and C1 could only
    // make overlong forms, and leads above F4 only code points past U+10FFFF.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code = lead & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is invalid, so no read goes past the view.
    if (text.size() < length)
        return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80)
            return 0;
        // Each continuation byte adds 6 bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
        code = (code << 6) | (byte(i) & 0x3F);
    }
    // Indexed by length: a code point below the entry fits a shorter form, so E0 80 80, which
    // decodes to 0, is rejected as overlong.
    static constexpr std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < smallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return 0;
    return length;
}

void append_code(std::string& out, const char* format, unsigned value)
{
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, format, value);
    out += buffer;
}

}

std::string escape_controls(std::string_view text, bool keep_backslashes)
{
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        auto byte = static_cast<std::uint8_t>(text[i]);
        if (byte >= 0x80) {
            std::size_t length = utf8_sequence_length(text.substr(i));
            if (length == 0) {
                append_code(out, "\\x%02x", byte);
                ++i;
            } else if (length == 2 && byte == 0xC2 && static_cast<std::uint8_t>(text[i + 1]) < 0xA0) {
                // U+0080 to U+009F: the C1 controls, CSI among them.
                append_code(out, "\\u%04x", static_cast<std::uint8_t>(text[i + 1]));
                i += 2;
            } else {
                out.append(text.substr(i, length));
                i += length;
            }
            continue;
        }
        switch (byte) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        // With keep_backslashes a backslash is copied as one backslash, so the output no longer
        // tells it apart from an escape.
        case '\\': out += keep_backslashes ? "\\" : "\\\\"; break;
        default:
            if (byte < 0x20 || byte == 0x7F)
                append_code(out, "\\x%02x", byte);
            else
                out.push_back(static_cast<char>(byte));
        }
        ++i;
    }
    return out;
}
