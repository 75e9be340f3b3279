/*
 * Encodes the DER as one base64 string and splits it into 64-character lines between the header
 * and the footer.
 */
#include "worker/x509/pem_text.h"

#include <openssl/evp.h>

#include <vector>

std::string pem_text(std::string_view label, std::span<const std::uint8_t> der)
{
    constexpr std::size_t line_length = 64;
    // EVP_EncodeBlock writes one unbroken line of padded base64 and a NUL.
    std::vector<unsigned char> base64(4 * ((der.size() + 2) / 3) + 1);
    int length = EVP_EncodeBlock(base64.data(), der.data(), static_cast<int>(der.size()));
    std::string_view body(reinterpret_cast<const char*>(base64.data()),
                          static_cast<std::size_t>(length));

    std::string text;
    text.append("-----BEGIN ").append(label).append("-----");
    // A 100-byte DER gives 136 base64 characters, written as lines of 64, 64 and 8. Empty DER
    // leaves the header followed directly by the footer.
    for (std::size_t at = 0; at < body.size(); at += line_length)
        text.append("\n").append(body.substr(at, line_length));
    text.append("\n-----END ").append(label).append("-----");
    return text;
}
