#include "worker/net/proxy_environment.h"

#include <cstdlib>
#include <string_view>

namespace {

// The local host by name and by address; a request to it never goes through a proxy.
constexpr std::string_view local_hosts = "localhost,127.0.0.0/8,::1";

std::string first_set(const char* upper, const char* lower)
{
    for (const char* name : {upper, lower}) {
        const char* value = std::getenv(name);
        if (value && *value)
            return value;
    }
    return {};
}

std::string_view trimmed(std::string_view s)
{
    const auto first = s.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

}

ProxySettings proxy_from_environment()
{
    ProxySettings settings;
    settings.proxy = first_set("HTTPS_PROXY", "https_proxy");

    // libcurl honours "*" only as the whole list, so it is kept alone.
    std::string listed;
    const std::string list = first_set("NO_PROXY", "no_proxy");
    std::string_view rest = list;
    while (!rest.empty()) {
        const auto comma = rest.find(',');
        const std::string_view entry = trimmed(rest.substr(0, comma));
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
        if (entry == "*") {
            // Not `= "*"`: GCC 12 at -O2 wrongly sees overlapping copies in it (-Wrestrict).
            settings.no_proxy.assign(1, '*');
            return settings;
        }
        if (!entry.empty()) {
            listed += entry;
            listed += ',';
        }
    }
    settings.no_proxy = listed.append(local_hosts);
    return settings;
}
