/*
 * Writes each byte as two lower-case hexadecimal digits, high nibble first, so 0x0A becomes "0a".
 */
#include "worker/base/hex_text.h"

std::string hex_text(std::span<const std::uint8_t> bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        text.push_back(digits[b >> 4]);
        text.push_back(digits[b & 0x0f]);
    }
    return text;
}
