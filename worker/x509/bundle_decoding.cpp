/*
 * Decodes base64 text into bytes, stopping at the first character that cannot continue a
 * well-formed group and keeping every whole group decoded before it. decode_bundle_text runs the
 * decoder twice, reading the first pass's bytes as the text of the second.
 */
#include "worker/x509/bundle_decoding.h"

namespace {

// The six-bit value of a standard-alphabet character; -1 for '=', line breaks and anything else,
// which the loop below sorts out.
int sextet(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

bool is_line_break(char c) { return c == '\r' || c == '\n'; }

}

std::vector<std::uint8_t> base64_decode_prefix(std::string_view text)
{
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    std::size_t i = 0;
    auto skip_line_breaks = [&] {
        while (i < text.size() && is_line_break(text[i]))
            ++i;
    };
    for (;;) {
        std::uint32_t group = 0;
        int count = 0;
        while (count < 4) {
            skip_line_breaks();
            if (i == text.size())
                return out;  // the end, or a group without its padding
            const char c = text[i++];
            if (const int value = sextet(c); value >= 0) {
                // Four characters fill 24 bits, which are split into three bytes below, high byte
                // first.
                group = group << 6 | static_cast<std::uint32_t>(value);
                ++count;
                continue;
            }
            // Padding after fewer than two characters cannot end a group.
            if (c != '=' || count < 2)
                return out;
            if (count == 2) {
                // "==" is needed after two characters.
                skip_line_breaks();
                if (i == text.size() || text[i] != '=')
                    return out;
                ++i;
            }
            // A padded group ends the text; anything after it is a fault that
            // comes after this group's bytes.
            group <<= 6 * (4 - count);
            // Two characters give one byte, three give two; with "TQ==" the group becomes 0x4D0000
            // and only 0x4D is kept.
            for (int b = 0; b < count - 1; ++b)
                out.push_back(static_cast<std::uint8_t>(group >> (16 - 8 * b)));
            return out;
        }
        out.push_back(static_cast<std::uint8_t>(group >> 16));
        out.push_back(static_cast<std::uint8_t>(group >> 8));
        out.push_back(static_cast<std::uint8_t>(group));
    }
}

std::vector<std::uint8_t> decode_bundle_text(std::string_view pkcs7_text)
{
    const std::vector<std::uint8_t> inner = base64_decode_prefix(pkcs7_text);
    return base64_decode_prefix(
        std::string_view(reinterpret_cast<const char*>(inner.data()), inner.size()));
}
