#include "worker/net/proxy_list.h"

#include "worker/base/ascii.h"

#include <vector>

namespace {

std::vector<std::string_view> entries_of(std::string_view list)
{
    std::vector<std::string_view> entries;
    while (!list.empty()) {
        const auto end = list.find_first_of("; \t\r\n");
        const std::string_view entry = list.substr(0, end);
        if (!entry.empty())
            entries.push_back(entry);
        list = end == std::string_view::npos ? std::string_view{} : list.substr(end + 1);
    }
    return entries;
}

char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// "*" matches any run of characters; letter case aside.
bool matches(std::string_view pattern, std::string_view text)
{
    if (pattern.empty())
        return text.empty();
    if (pattern.front() == '*') {
        for (std::size_t skip = 0; skip <= text.size(); ++skip)
            if (matches(pattern.substr(1), text.substr(skip)))
                return true;
        return false;
    }
    return !text.empty() && lower(pattern.front()) == lower(text.front()) && matches(pattern.substr(1), text.substr(1));
}

std::string_view without_scheme(std::string_view entry)
{
    const auto scheme_end = entry.find("://");
    return scheme_end == std::string_view::npos ? entry : entry.substr(scheme_end + 3);
}

}

std::string https_proxy_of(std::string_view list)
{
    std::string_view any;
    for (std::string_view entry : entries_of(list)) {
        const auto equals = entry.find('=');
        if (equals == std::string_view::npos) {
            if (any.empty())
                any = entry;
            continue;
        }
        if (ascii::equal_ignoring_case(entry.substr(0, equals), "https") && equals + 1 < entry.size())
            return "http://" + std::string(without_scheme(entry.substr(equals + 1)));
    }
    return any.empty() ? std::string() : "http://" + std::string(without_scheme(any));
}

bool bypassed(std::string_view list, std::string_view host, std::string_view port)
{
    for (std::string_view entry : entries_of(list)) {
        if (ascii::equal_ignoring_case(entry, "<local>")) {
            if (host.find('.') == std::string_view::npos && host.find(':') == std::string_view::npos)
                return true;
            continue;
        }
        entry = without_scheme(entry);
        std::string_view entry_port;
        if (const auto colon = entry.rfind(':');
            colon != std::string_view::npos && entry.find(':') == colon && entry.find(']') == std::string_view::npos) {
            entry_port = entry.substr(colon + 1);
            entry = entry.substr(0, colon);
        }
        if (!entry_port.empty() && entry_port != port)
            continue;
        if (matches(entry, host))
            return true;
    }
    return false;
}
