#pragma once
// The HTTPS proxy, taken from the environment only; the operating system's own
// proxy configuration is never consulted.

#include "worker/base/secret.h"

#include <string>
#include <string_view>

struct ProxySettings {
    // The proxy URL without its user name and password, or empty for a direct
    // connection. libcurl quotes it whole in its error texts, which are logged.
    std::string proxy;
    // The user name and password that the proxy URL carried, percent-decoding undone.
    Secret username;
    Secret password;
    // Hosts reached directly, in libcurl's list form.
    std::string no_proxy;
};

// HTTPS_PROXY (or https_proxy), except for the hosts of NO_PROXY (or no_proxy), for a
// request to `port`: an entry of NO_PROXY with a port ("host:443", "[::1]:443")
// counts only for that port. The local host is always reached directly.
ProxySettings proxy_from_environment(std::string_view port);

// Splits "scheme://user:password@host:port" into the URL without "user:password@"
// and the two credentials. Everything before the last "@" is taken for them, so
// that a malformed URL (a blank, "/" or "#" in the password, a bad port or host)
// never leaves a piece of the password in the URL.
ProxySettings split_proxy_credentials(const std::string& url);
