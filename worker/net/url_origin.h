#pragma once
// The origin of a URL: its scheme, host and port, as a redirect is judged by.

#include <optional>
#include <string>
#include <string_view>

// "https://host:port", the host in lower case and the port filled in when the URL
// names none; nullopt for a URL that does not parse.
std::optional<std::string> url_origin(std::string_view url);

// The origin that a Location header leads to from `base`; a relative location is
// resolved against it.
std::optional<std::string> redirect_origin(std::string_view base, std::string_view location);
