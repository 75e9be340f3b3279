#pragma once
// The proxy that the operating system's own settings name for a request, for users
// who choose it (the `system_proxy` setting): on Windows the current user's Internet
// settings, that is a fixed proxy with its bypass list, a PAC file, or discovery by
// WPAD. Elsewhere the system's settings are not read.

#include <optional>
#include <string>
#include <string_view>

// Whether this system has proxy settings that the program can follow.
bool system_proxy_supported();

struct SystemProxy {
    // "http://host:port", or empty for a direct connection.
    std::string proxy;
    // Where the choice came from, for the log.
    std::string source;
};

// The system's choice for a request to `url` ("https://host:port/..."), whose host
// and port are given apart; nothing where the system has no settings to follow.
std::optional<SystemProxy> system_proxy_for(const std::string& url, std::string_view host, std::string_view port);
