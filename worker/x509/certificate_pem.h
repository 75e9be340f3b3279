#pragma once
// The certificate text that the CA service sends beside the bundle is only logged.
// It comes from outside, so its line breaks are kept only when it is what it
// claims to be: then our own PEM of it is logged, which can hold nothing else.

#include <optional>
#include <string>
#include <string_view>

// Our PEM encoding of the certificate when the text is exactly one PEM certificate
// (blank space around it allowed); nullopt for anything else.
std::optional<std::string> certificate_pem_of(std::string_view text);
