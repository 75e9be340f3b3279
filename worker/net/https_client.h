#pragma once
// The HTTPS client of the CA service and the legacy RA: one owner of a libcurl
// handle, kept by the worker and reused so that an open connection serves the next
// exchange too.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <curl/curl.h>

#include "worker/net/certificate_cause.h"
#include "worker/net/proxy_environment.h"

struct HttpsExchange;

// What kind of transport failure ended an exchange, for a person to act on.
enum class TransportFault {
    none,
    no_host,                // the URL names no host
    name_not_found,         // the host's (or the proxy's) name did not resolve
    connection_failed,      // refused, or no route to the host or the proxy
    untrusted_certificate,  // the server's certificate did not verify
    tls_failed,             // the TLS handshake failed otherwise
    timed_out,              // a time limit passed
    redirect_refused,       // a redirect elsewhere, or too many of them
    cancelled,              // the user cancelled the exchange
    other,
};

// What one exchange gave: either a transport failure (no response arrived) or a
// response with its status, whatever that status is.
struct HttpsResult {
    // Why no response arrived. Never holds the request URL's query, which may carry
    // the API key.
    std::optional<std::string> transport_error;
    long status = 0;
    // The reason phrase of the status line; for HTTP/2, which sends none, the
    // standard phrase of the code.
    std::string reason;
    // The whole body, or the part of it that arrived before a read fault; never
    // more than the client's body limit.
    std::string body;
    // Why the body did not arrive whole, when it did not: the connection or the
    // stream broke off within it. Like `transport_error`, never holds the query.
    std::optional<std::string> body_fault;
    // The kind of `transport_error` or `body_fault`, when either is set.
    TransportFault fault = TransportFault::none;
    // Whether any of the request may have left for the peer. When not, the peer
    // cannot have seen it (no connection, a refused certificate, a proxy that
    // would not tunnel).
    bool request_sent = false;
    // Whether the whole request had gone out when the exchange ended.
    bool request_complete = false;
    // Whether the response came over HTTP/2.
    bool http2 = false;
    // Why the server's (or an HTTPS proxy's) certificate was refused, with the fault
    // untrusted_certificate.
    CertificateCause certificate = CertificateCause::none;
    // Lines for the log about how the exchange went, whatever its outcome: never a
    // credential.
    std::vector<std::string> notes;

    // "404 Not Found": the code, a blank and the reason phrase.
    std::string status_text() const;
};

class HttpsClient {
public:
    struct Limits {
        // TCP connection set-up, name resolution included.
        std::chrono::milliseconds connect{std::chrono::seconds(30)};
        // The TLS handshake, from its first message to its end.
        std::chrono::milliseconds handshake{std::chrono::seconds(10)};
        // A whole exchange: a service that accepts the connection and then stays
        // silent would otherwise hold the worker, and the wizard, for good.
        std::chrono::milliseconds exchange{std::chrono::minutes(2)};
        // The most of a response body that is kept; a larger answer is a transport
        // failure and is read no further. A certificate bundle is a few kilobytes.
        std::size_t body{4 * 1024 * 1024};
    };

    HttpsClient();
    ~HttpsClient();
    HttpsClient(const HttpsClient&) = delete;
    HttpsClient& operator=(const HttpsClient&) = delete;

    // Whether the connection may serve a later exchange. A connection kept open keeps
    // its buffers, and with HTTP/2 the frames of the request in them: an exchange
    // that carries credentials closes its connection, so that those are wiped at once.
    enum class Connection { reuse, close };

    HttpsResult get(const std::string& url);
    // The body is not copied; it must stay alive until the call returns.
    HttpsResult post(const std::string& url, std::string_view content_type, std::string_view body,
                     Connection connection = Connection::reuse);

    Limits limits;
    // Set from another thread to end the exchange under way within a tenth of a
    // second, as a transport failure; the client clears it when an exchange ends.
    // A request made while no exchange runs ends the next one. May be null.
    std::atomic<bool>* cancel = nullptr;
    // Whether an exchange without a proxy variable takes the proxy that the operating
    // system's settings name (system_proxy.h); the choice is then noted for the log.
    bool system_proxy = false;

private:
    HttpsResult perform(const std::string& url, const char* content_type,
                        std::optional<std::string_view> body, Connection connection);
    // The proxy of the environment or, when chosen, of the system, noted for the log.
    ProxySettings chosen_proxy(HttpsExchange& exchange) const;
    // False when libcurl cannot take a setting that safety depends on.
    bool apply_settings(HttpsExchange& exchange);
    CURLcode run(HttpsExchange& exchange);
    std::string failure_description(CURLcode code, const HttpsExchange& exchange, const std::string& url) const;
    static TransportFault fault_kind(CURLcode code, const HttpsExchange& exchange);
    CertificateCause refused_certificate_cause() const;

    CURL* handle_ = nullptr;
    CURLM* multi_ = nullptr;
    char error_[CURL_ERROR_SIZE] = {};
};
