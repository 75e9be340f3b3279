#include "worker/net/url_origin.h"

#include "worker/base/ascii.h"
#include "worker/net/curl_library.h"

#include <curl/curl.h>

#include <memory>

namespace {

struct UrlFree {
    void operator()(CURLU* url) const { curl_library()->url_cleanup(url); }
};
using UrlPtr = std::unique_ptr<CURLU, UrlFree>;

struct PartFree {
    void operator()(char* part) const { curl_library()->free(part); }
};
using PartPtr = std::unique_ptr<char, PartFree>;

// The same flags that libcurl's own redirect following parses a location with.
constexpr unsigned parse_flags = CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE | CURLU_URLENCODE;

std::optional<std::string> part(CURLU* url, CURLUPart which, unsigned flags = 0)
{
    char* text = nullptr;
    if (curl_library()->url_get(url, which, &text, flags) != CURLUE_OK)
        return std::nullopt;
    // The PartPtr temporary frees libcurl's string only after std::string has copied it, at the
    // end of this statement.
    return std::string(PartPtr(text).get());
}

std::optional<std::string> origin_of(CURLU* url)
{
    std::optional<std::string> scheme = part(url, CURLUPART_SCHEME);
    std::optional<std::string> host = part(url, CURLUPART_HOST);
    std::optional<std::string> port = part(url, CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!scheme || !host || !port)
        return std::nullopt;
    std::string origin = *scheme + "://";
    for (char c : *host)
        origin.push_back(ascii::lower(c));
    return origin + ":" + *port;
}

UrlPtr parsed(std::string_view text)
{
    // Without the loaded library there is nothing to parse with, so every caller gets nullopt.
    if (!curl_library())
        return nullptr;
    UrlPtr url(curl_library()->url());
    if (!url || curl_library()->url_set(url.get(), CURLUPART_URL, std::string(text).c_str(), parse_flags) != CURLUE_OK)
        return nullptr;
    return url;
}

}

std::optional<std::string> url_origin(std::string_view url)
{
    UrlPtr parsed_url = parsed(url);
    return parsed_url ? origin_of(parsed_url.get()) : std::nullopt;
}

std::optional<std::string> redirect_origin(std::string_view base, std::string_view location)
{
    UrlPtr url = parsed(base);
    // Setting a URL on a handle that holds one resolves it as a relative reference.
    if (!url || curl_library()->url_set(url.get(), CURLUPART_URL, std::string(location).c_str(), parse_flags) != CURLUE_OK)
        return std::nullopt;
    return origin_of(url.get());
}
