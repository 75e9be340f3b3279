/*
 * Turns a key pair's ID bytes into text: lower-case hexadecimal, and the decimal number read from
 * them big-endian.
 */
#include "worker/key_identity.h"

std::string key_id_hex(std::span<const std::uint8_t> id)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(id.size() * 2);
    for (std::uint8_t byte : id) {
        // High nibble first: byte 0x0A gives "0a".
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 0x0F]);
    }
    return text;
}

std::string key_label_of(std::span<const std::uint8_t, key_id_length> id)
{
    std::uint64_t value = 0;
    for (std::uint8_t byte : id)
        value = (value << 8) | byte;
    return std::to_string(value);
}
