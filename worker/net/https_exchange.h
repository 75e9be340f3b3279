#pragma once
// The state of one HTTPS exchange as libcurl's callbacks see it: the headers of the
// response being received, the body kept so far, the redirect check and the moment
// a TLS handshake began.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <curl/curl.h>

struct CurlSlistFree {
    void operator()(curl_slist* list) const;
};
using CurlHeaderList = std::unique_ptr<curl_slist, CurlSlistFree>;

struct HttpsExchange {
    using Clock = std::chrono::steady_clock;

    HttpsExchange(CURL* handle, std::string origin, std::size_t body_limit)
        : handle(handle), origin(std::move(origin)), body_limit(body_limit)
    {
    }

    CURL* handle;
    // "https://host:port" of the first request: every redirect must stay there.
    std::string origin;
    std::size_t body_limit;

    std::string body;
    bool body_too_large = false;
    std::string reason;
    long header_status = 0;
    std::string location;
    bool header_block_done = false;
    // Why the exchange was broken off by us, when it was: a redirect elsewhere.
    std::optional<std::string> refusal;
    // Set from the start of a TLS handshake until the connection is ready for the
    // request; a new connection after a redirect starts it again.
    bool handshaking = false;
    Clock::time_point handshake_start;
    CurlHeaderList headers;

    // Whether the last header block was that of a final response: a body fault
    // after it leaves a response with a shortened body, not a transport failure.
    // `response_code` is libcurl's own record, which never holds a proxy's answer
    // to CONNECT.
    bool response_arrived(long response_code) const;

    static size_t on_header(char* data, size_t size, size_t count, void* user);
    static size_t on_body(char* data, size_t size, size_t count, void* user);
    // libcurl calls this when it sets up TLS for a new connection, right before the
    // handshake begins; the TLS policy is applied here, over whatever the system's
    // OpenSSL configuration chose.
    static CURLcode on_tls_setup(CURL* handle, void* ssl_ctx, void* user);
    // libcurl calls this once a connection (new or reused) is ready for the request.
    static int on_connected(void* user, char*, char*, int, int);

private:
    void start_response(std::string_view status_line);
    // False when the response just ended is a redirect that leaves the origin.
    bool redirect_allowed();
};
