#include "worker/net/proxy_environment.h"

#include <cstddef>
#include <cstdlib>
#include <optional>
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

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// "%40" as "@"; a "%" not followed by two hexadecimal digits stays as it is.
Secret percent_decoded(std::string_view text)
{
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const int high = text[i] == '%' && i + 2 < text.size() ? hex_value(text[i + 1]) : -1;
        const int low = high >= 0 ? hex_value(text[i + 2]) : -1;
        if (low >= 0) {
            decoded.push_back(static_cast<char>(high * 16 + low));
            i += 2;
        } else {
            decoded.push_back(text[i]);
        }
    }
    return Secret(std::move(decoded));
}

}

ProxySettings split_proxy_credentials(const std::string& url)
{
    ProxySettings settings;
    const auto scheme_end = url.find("://");
    const std::size_t authority = scheme_end == std::string::npos ? 0 : scheme_end + 3;
    const auto at = url.rfind('@');
    if (at == std::string::npos || at < authority) {
        settings.proxy = url;
        return settings;
    }
    const std::string_view userinfo = std::string_view(url).substr(authority, at - authority);
    const auto colon = userinfo.find(':');
    settings.username = percent_decoded(userinfo.substr(0, colon));
    if (colon != std::string_view::npos)
        settings.password = percent_decoded(userinfo.substr(colon + 1));
    settings.proxy = url.substr(0, authority) + url.substr(at + 1);
    return settings;
}

std::optional<std::string> no_proxy_host(std::string_view entry, std::string_view port)
{
    std::string_view host = entry;
    std::string_view entry_port;
    if (entry.starts_with('[')) {
        // "[::1]" or "[::1]:443"; libcurl compares the address without brackets.
        const auto close = entry.find(']');
        if (close == std::string_view::npos)
            return std::string(entry);
        host = entry.substr(1, close - 1);
        if (entry.substr(close + 1).starts_with(':'))
            entry_port = entry.substr(close + 2);
    } else if (const auto colon = entry.find(':');
               colon != std::string_view::npos && entry.find(':', colon + 1) == std::string_view::npos) {
        // One colon: "host:port". An IPv6 address without brackets has several.
        host = entry.substr(0, colon);
        entry_port = entry.substr(colon + 1);
    }
    if (entry_port.empty() || entry_port.find_first_not_of("0123456789") != std::string_view::npos)
        return std::string(entry);
    if (entry_port != port)
        return std::nullopt;
    return std::string(host);
}

ProxySettings proxy_from_environment(std::string_view port)
{
    Secret url(first_set("HTTPS_PROXY", "https_proxy"));
    ProxySettings settings = split_proxy_credentials(url.reveal());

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
        if (entry.empty())
            continue;
        // libcurl knows no ports in the list: an entry with one is given as its
        // host when the port is the request's, and left out otherwise.
        if (const std::optional<std::string> host = no_proxy_host(entry, port)) {
            listed += *host;
            listed += ',';
        }
    }
    settings.no_proxy = listed.append(local_hosts);
    return settings;
}
