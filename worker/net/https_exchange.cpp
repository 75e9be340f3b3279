#include "worker/net/https_exchange.h"

#include "worker/base/ascii.h"
#include "worker/net/curl_library.h"
#include "worker/net/http_status.h"
#include "worker/net/tls_policy.h"
#include "worker/net/url_origin.h"

#include <algorithm>

namespace {

// The redirects that libcurl follows.
bool is_followed_redirect(long code)
{
    return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

std::string within(const char* what, std::chrono::milliseconds limit)
{
    return std::string(what) + " not finished within " + std::to_string(limit.count()) + " ms";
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

std::optional<std::string> HttpsExchange::reason_to_stop(Clock::time_point now,
                                                         std::chrono::milliseconds grace) const
{
    if (cancel && cancel->load())
        return "The exchange was cancelled";
    // libcurl has no limit for the handshake alone: this one is kept exactly.
    if (handshaking && now >= handshake_start + limits.handshake)
        return within("TLS handshake", limits.handshake);
    if (connecting && now >= connect_start + limits.connect + grace)
        return within("Connection set-up", limits.connect);
    if (now >= start + limits.exchange + grace)
        return within("Exchange", limits.exchange);
    return std::nullopt;
}

std::chrono::milliseconds HttpsExchange::time_to_next_check(Clock::time_point now) const
{
    // A cancel request is seen within a tenth of a second.
    auto wait = std::chrono::milliseconds(100);
    if (handshaking) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(handshake_start + limits.handshake - now);
        wait = std::min(wait, std::max(left, std::chrono::milliseconds::zero()) + std::chrono::milliseconds(1));
    }
    return wait;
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
    exchange.verification.deadline = exchange.handshake_start + exchange.limits.handshake;
    trust_store::verify_in_handshake(static_cast<SSL_CTX*>(ssl_ctx), exchange.verification);
    return CURLE_OK;
}

int HttpsExchange::on_connected(void* user, char*, char*, int, int)
{
    auto& exchange = *static_cast<HttpsExchange*>(user);
    exchange.connecting = false;
    exchange.handshaking = false;
    return CURL_PREREQFUNC_OK;
}

int HttpsExchange::on_socket(void* user, curl_socket_t, curlsocktype)
{
    auto& exchange = *static_cast<HttpsExchange*>(user);
    // Several sockets may be tried for one connection; the limit counts from the first.
    if (!exchange.connecting) {
        exchange.connecting = true;
        exchange.connect_start = Clock::now();
    }
    return CURL_SOCKOPT_OK;
}

int HttpsExchange::on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    auto& exchange = *static_cast<HttpsExchange*>(user);
    // libcurl ends a transfer at its own limits with its own words; this check is
    // there for the loops in which it does not look at them, and acts a moment later.
    std::optional<std::string> reason = exchange.reason_to_stop(Clock::now(), std::chrono::milliseconds(200));
    if (!reason)
        return 0;
    exchange.refusal = std::move(reason);
    return 1;
}
