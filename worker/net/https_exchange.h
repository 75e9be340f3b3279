#pragma once
// The state of one HTTPS exchange as libcurl's callbacks see it: the headers of the
// response being received, the body kept so far, the redirect check, and the time
// limits and cancel request that end it whatever the peer does.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <curl/curl.h>

#include "worker/net/trust_store.h"

struct CurlSlistFree {
    void operator()(curl_slist* list) const;
};
using CurlHeaderList = std::unique_ptr<curl_slist, CurlSlistFree>;

// The time limits of one exchange.
struct ExchangeLimits {
    // A connection's set-up: name resolution, TCP, a proxy's tunnel and TLS.
    std::chrono::milliseconds connect;
    // The TLS handshake, from its first message to its end.
    std::chrono::milliseconds handshake;
    // The whole exchange.
    std::chrono::milliseconds exchange;
};

struct HttpsExchange {
    using Clock = std::chrono::steady_clock;

    HttpsExchange(CURL* handle, std::string origin, std::size_t body_limit, ExchangeLimits limits,
                  const std::atomic<bool>* cancel)
        : handle(handle), origin(std::move(origin)), body_limit(body_limit), limits(limits), cancel(cancel)
    {
    }

    CURL* handle;
    // "https://host:port" of the first request: every redirect must stay there.
    std::string origin;
    std::size_t body_limit;
    ExchangeLimits limits;
    // Set from another thread to end the exchange; may be null.
    const std::atomic<bool>* cancel;
    Clock::time_point start = Clock::now();

    std::string body;
    bool body_too_large = false;
    std::string reason;
    long header_status = 0;
    std::string location;
    bool header_block_done = false;
    // Why the exchange was broken off by us, when it was: a redirect elsewhere, a
    // time limit that libcurl did not keep, or a cancel request.
    std::optional<std::string> refusal;
    // Set from the first socket of a connection until it is ready for the request;
    // a new connection after a redirect starts it again.
    bool connecting = false;
    Clock::time_point connect_start;
    // Set from the start of a TLS handshake until the connection is ready for the
    // request.
    bool handshaking = false;
    Clock::time_point handshake_start;
    CurlHeaderList headers;
    // Lines for the log about the exchange (HttpsResult::notes).
    std::vector<std::string> notes;
    // What the system's verifier of the server's chain (where there is one) leaves.
    trust_store::ChainVerification verification;

    // Why the exchange must end now, if it must: a cancel request or a time limit
    // passed. `grace` is added to the limits that libcurl keeps itself.
    std::optional<std::string> reason_to_stop(Clock::time_point now, std::chrono::milliseconds grace) const;
    // The longest wait before reason_to_stop may change its answer.
    std::chrono::milliseconds time_to_next_check(Clock::time_point now) const;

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
    // libcurl calls this for every socket it opens, before connecting it.
    static int on_socket(void* user, curl_socket_t, curlsocktype);
    // libcurl calls this often while a transfer runs, also in the loops that drain
    // a proxy's refusal byte by byte without looking at libcurl's own timers.
    static int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

private:
    void start_response(std::string_view status_line);
    // False when the response just ended is a redirect that leaves the origin.
    bool redirect_allowed();
};
