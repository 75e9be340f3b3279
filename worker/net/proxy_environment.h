#pragma once
// The HTTPS proxy, taken from the environment only; the operating system's own
// proxy configuration is never consulted.

#include <string>

struct ProxySettings {
    // The proxy URL, or empty for a direct connection.
    std::string proxy;
    // Hosts reached directly, in libcurl's list form.
    std::string no_proxy;
};

// HTTPS_PROXY (or https_proxy), except for the hosts of NO_PROXY (or no_proxy). The
// local host is always reached directly.
ProxySettings proxy_from_environment();
