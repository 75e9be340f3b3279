#include "worker/net/https_exchange.h"

#include "worker/base/ascii.h"
#include "worker/net/curl_library.h"
#include "worker/net/http_status.h"
#include "worker/net/tls_policy.h"
#include "worker/net/url_origin.h"


namespace {

// The redirects that libcurl follows.
bool is_followed_redirect(long code)
{
    return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

std::string_view trimmed(std::string_view text)
{
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

}

void CurlSlistFree::operator()(curl_slist* list) const
{
    // A list exists only once libcurl has been loaded.
    curl_library()->slist_free_all(list);
}

bool HttpsExchange::response_arrived(long response_code) const
{
    return header_block_done && header_status >= 200 && header_status == response_code
        && !(is_followed_redirect(header_status) && !location.empty());
}

void HttpsExchange::start_response(std::string_view status_line)
{
    // "HTTP/1.1 404 Not Found"; HTTP/2 has no phrase.
    header_block_done = false;
    location.clear();
    header_status = 0;
    reason.clear();
    body.clear();
    StatusLine parsed = parse_status_line(status_line);
    header_status = parsed.code;
    reason = std::move(parsed.reason);
}

bool HttpsExchange::redirect_allowed()
{
    if (!is_followed_redirect(header_status) || location.empty())
        return true;
    // Every request carries credentials (the API key, the enrollment or the
    // authorization code): a redirect may lead to another path of the same origin,
    // never to another scheme, host or port.
    const char* current = nullptr;
    curl_library()->easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &current);
    const std::optional<std::string> target = redirect_origin(current ? current : "", location);
    if (target == origin)
        return true;
    refusal = target ? "Redirect to another origin refused: " + *target
                     : std::string("Redirect to a location that does not parse refused");
    return false;
}

size_t HttpsExchange::on_header(char* data, size_t size, size_t count, void* user)
{
    auto& exchange = *static_cast<HttpsExchange*>(user);
    const std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        exchange.start_response(line);
    } else if (line == "\r\n" || line == "\n") {
        exchange.header_block_done = true;
        if (!exchange.redirect_allowed())
            return 0;  // breaks the exchange off before libcurl follows
    } else if (ascii::starts_with_ignoring_case(line, "location:")) {
        exchange.location = trimmed(line.substr(9));
    }
    return size * count;
}

size_t HttpsExchange::on_body(char* data, size_t size, size_t count, void* user)
{
    auto& exchange = *static_cast<HttpsExchange*>(user);
    const size_t length = size * count;
    if (length > exchange.body_limit - exchange.body.size()) {
        // Nothing more is read: the answer of a CA service is a few kilobytes.
        exchange.body_too_large = true;
        return 0;
    }
    exchange.body.append(data, length);
    return length;
}

CURLcode HttpsExchange::on_tls_setup(CURL*, void* ssl_ctx, void* user)
{
    auto& exchange = *static_cast<HttpsExchange*>(user);
    if (!tls_policy::apply(static_cast<SSL_CTX*>(ssl_ctx)))
        return CURLE_SSL_CIPHER;
    exchange.handshaking = true;
    exchange.handshake_start = Clock::now();
    return CURLE_OK;
}

int HttpsExchange::on_connected(void* user, char*, char*, int, int)
{
    static_cast<HttpsExchange*>(user)->handshaking = false;
    return CURL_PREREQFUNC_OK;
}
