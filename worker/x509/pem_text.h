#pragma once
// PEM text written byte for byte as the CA service and the saved request files
// expect it: the header line, base64 in lines of 64 characters, the footer, all
// joined by single line feeds, with nothing after the footer. OpenSSL's own PEM
// writer ends with a line feed, so the text is put together here.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// label "CERTIFICATE REQUEST" gives "-----BEGIN CERTIFICATE REQUEST-----\n...
// \n-----END CERTIFICATE REQUEST-----".
std::string pem_text(std::string_view label, std::span<const std::uint8_t> der);
