#include "worker/net/https_client.h"

#include "worker/net/curl_library.h"
#include "worker/net/http_status.h"
#include "worker/net/https_exchange.h"
#include "worker/net/proxy_environment.h"
#include "worker/net/proxy_login.h"
#include "worker/net/system_proxy.h"
#include "worker/net/tls_policy.h"
#include "worker/net/trust_store.h"
#include "worker/net/url_origin.h"

#include <initializer_list>
#include <new>

namespace {

using Clock = HttpsExchange::Clock;

// Only used once the library is loaded: a client without it has no handles.
const CurlLibrary& curl()
{
    return *curl_library();
}

CurlHeaderList header_list(std::initializer_list<std::string> lines)
{
    CurlHeaderList list;
    for (const std::string& line : lines) {
        curl_slist* longer = curl().slist_append(list.get(), line.c_str());
        if (!longer)
            throw std::bad_alloc();
        list.release();
        list.reset(longer);
    }
    return list;
}

// libcurl reads "https:///path" as if the first path segment were the host, so a URL
// whose authority names no host is refused here, before it reaches libcurl.
bool names_a_host(std::string_view url)
{
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos)
        return false;
    std::string_view authority = url.substr(scheme_end + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    const std::string_view host = authority.starts_with('[')
        ? authority.substr(0, authority.find(']') + 1)
        : authority.substr(0, authority.find(':'));
    return !host.empty() && host != "[]";
}

// The query of a URL may carry the API key: it is cut out of every description.
std::string without_query(std::string text, std::string_view url)
{
    const auto mark = url.find('?');
    if (mark == std::string_view::npos)
        return text;
    std::string_view query = url.substr(mark + 1);
    query = query.substr(0, query.find('#'));
    if (query.empty())
        return text;
    for (auto at = text.find(query); at != std::string::npos; at = text.find(query, at))
        text.erase(at, query.size());
    return text;
}

// Faults that end an exchange whatever had arrived before them: a time limit, or
// a limit or check of our own. Any other fault after the headers of the final
// response only shortens its body.
bool ends_any_exchange(CURLcode code)
{
    return code == CURLE_OPERATION_TIMEDOUT || code == CURLE_WRITE_ERROR || code == CURLE_FILESIZE_EXCEEDED
        || code == CURLE_OUT_OF_MEMORY || code == CURLE_ABORTED_BY_CALLBACK;
}

}

std::string HttpsResult::status_text() const
{
    return std::to_string(status) + " " + reason;
}

HttpsClient::HttpsClient()
{
    // Without libcurl every exchange fails as a transport failure (see perform).
    if (!curl_library())
        return;
    handle_ = curl().easy_init();
    multi_ = curl().multi_init();
    if (!handle_ || !multi_) {
        curl().multi_cleanup(multi_);
        curl().easy_cleanup(handle_);
        throw std::bad_alloc();
    }
}

HttpsClient::~HttpsClient()
{
    if (!curl_library())
        return;
    curl().multi_cleanup(multi_);
    curl().easy_cleanup(handle_);
}

HttpsResult HttpsClient::get(const std::string& url)
{
    return perform(url, nullptr, std::nullopt, Connection::reuse);
}

HttpsResult HttpsClient::post(const std::string& url, std::string_view content_type,
                              std::string_view body, Connection connection)
{
    const std::string type(content_type);
    return perform(url, type.c_str(), body, connection);
}

ProxySettings HttpsClient::chosen_proxy(HttpsExchange& exchange) const
{
    // The origin is "https://host:port", the host an address in brackets or a name; a
    // URL that does not parse has none.
    std::string_view origin = exchange.origin;
    if (const auto scheme_end = origin.find("://"); scheme_end != std::string_view::npos)
        origin.remove_prefix(scheme_end + 3);
    const auto colon = origin.rfind(':');
    const std::string_view host = origin.substr(0, colon);
    const std::string_view port = colon == std::string_view::npos ? std::string_view{} : origin.substr(colon + 1);
    ProxySettings proxy = proxy_from_environment(port);
    if (!system_proxy || exchange.origin.empty())
        return proxy;
    if (!proxy.proxy.empty()) {
        exchange.notes.push_back("Proxy " + proxy.proxy + " for " + exchange.origin + ", from HTTPS_PROXY");
        return proxy;
    }
    // The system is asked about the origin alone: the query may carry the API key.
    const std::optional<SystemProxy> chosen = system_proxy_for(exchange.origin + "/",
                                                               host.starts_with('[') ? host.substr(1, host.size() - 2) : host,
                                                               port);
    if (!chosen)
        return proxy;
    proxy.proxy = chosen->proxy;
    exchange.notes.push_back((chosen->proxy.empty() ? "No proxy" : "Proxy " + chosen->proxy) + " for " + exchange.origin
                             + ", from " + chosen->source);
    return proxy;
}

bool HttpsClient::apply_settings(HttpsExchange& exchange)
{
    CURL* h = handle_;
    error_[0] = '\0';
    curl().easy_setopt(h, CURLOPT_ERRORBUFFER, error_);
    // Time limits must not rely on signals in a threaded program.
    curl().easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl().easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    // A redirect to plain http would carry the API key and the enrollment code in
    // the clear: only https is followed, and only within the origin (see the
    // exchange's header callback).
    curl().easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl().easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl().easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl().easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl().easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl().easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    trust_store::use_system_roots(h);
    curl().easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));

    // libcurl's connect limit covers name resolution, TCP and TLS together; the
    // handshake has a shorter limit of its own, kept by run().
    curl().easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
    curl().easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.exchange.count()));
    // An announced length beyond the limit is refused before the body comes.
    curl().easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.body));
    // The TLS policy is applied through this callback; a libcurl whose TLS backend
    // cannot call it is not used at all.
    const bool tls_policy_applies =
        curl().easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &HttpsExchange::on_tls_setup) == CURLE_OK;
    curl().easy_setopt(h, CURLOPT_SSL_CTX_DATA, &exchange);
    curl().easy_setopt(h, CURLOPT_PREREQFUNCTION, &HttpsExchange::on_connected);
    curl().easy_setopt(h, CURLOPT_PREREQDATA, &exchange);
    curl().easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, &HttpsExchange::on_socket);
    curl().easy_setopt(h, CURLOPT_SOCKOPTDATA, &exchange);
    // The time limits and the cancel request are also kept from here: a peer
    // that keeps sending can hold libcurl in loops that never look at its timers.
    curl().easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl().easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &HttpsExchange::on_progress);
    curl().easy_setopt(h, CURLOPT_XFERINFODATA, &exchange);

    curl().easy_setopt(h, CURLOPT_HEADERFUNCTION, &HttpsExchange::on_header);
    curl().easy_setopt(h, CURLOPT_HEADERDATA, &exchange);
    curl().easy_setopt(h, CURLOPT_WRITEFUNCTION, &HttpsExchange::on_body);
    curl().easy_setopt(h, CURLOPT_WRITEDATA, &exchange);

    // Set even when empty: an empty proxy stops libcurl from reading proxy
    // variables of its own choosing (ALL_PROXY, say).
    const ProxySettings proxy = chosen_proxy(exchange);
    curl().easy_setopt(h, CURLOPT_PROXY, proxy.proxy.c_str());
    curl().easy_setopt(h, CURLOPT_NOPROXY, proxy.no_proxy.c_str());
    use_proxy_login(h, proxy);
    // A proxy's answer to CONNECT is no answer of the service.
    curl().easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    return tls_policy_applies;
}

CURLcode HttpsClient::run(HttpsExchange& exchange)
{
    // Driven through the multi interface so that the handshake limit can be kept
    // exactly: libcurl has no limit for the handshake alone.
    curl().multi_add_handle(multi_, handle_);
    CURLcode result = CURLE_OK;
    for (;;) {
        int running = 0;
        if (curl().multi_perform(multi_, &running) != CURLM_OK) {
            result = CURLE_OUT_OF_MEMORY;
            break;
        }
        int queued = 0;
        const CURLMsg* message = curl().multi_info_read(multi_, &queued);
        if (message && message->msg == CURLMSG_DONE) {
            result = message->data.result;
            break;
        }
        const auto now = Clock::now();
        if (std::optional<std::string> reason = exchange.reason_to_stop(now, std::chrono::milliseconds(200))) {
            exchange.refusal = std::move(reason);
            result = CURLE_OPERATION_TIMEDOUT;
            break;
        }
        curl().multi_poll(multi_, nullptr, 0, static_cast<int>(exchange.time_to_next_check(now).count()), nullptr);
    }
    // Removing an unfinished transfer closes its connection.
    curl().multi_remove_handle(multi_, handle_);
    return result;
}

std::string HttpsClient::failure_description(CURLcode code, const HttpsExchange& exchange,
                                             const std::string& url) const
{
    if (exchange.refusal)
        return *exchange.refusal;
    if (exchange.body_too_large || code == CURLE_FILESIZE_EXCEEDED)
        return "response too large: more than " + std::to_string(limits.body) + " bytes";
    // libcurl keeps a header line of at most 100 KiB and says of a longer one only
    // that it ran out of memory.
    if (code == CURLE_OUT_OF_MEMORY && !exchange.header_block_done && !error_[0])
        return "The response's headers are too large";
    if (code == CURLE_PEER_FAILED_VERIFICATION && !exchange.verification.refusal.empty())
        return "SSL certificate problem: " + exchange.verification.refusal;
    if (code == CURLE_PEER_FAILED_VERIFICATION) {
        long verify_result = 0;
        curl().easy_getinfo(handle_, CURLINFO_SSL_VERIFYRESULT, &verify_result);
        if (std::string text = tls_policy::describe_refusal(verify_result); !text.empty())
            return text;
    }
    return without_query(error_[0] ? error_ : curl().easy_strerror(code), url);
}

CertificateCause HttpsClient::refused_certificate_cause() const
{
    // A refused HTTPS proxy leaves the server's result untouched, and the other way round.
    long proxy_result = 0;
    curl().easy_getinfo(handle_, CURLINFO_PROXY_SSL_VERIFYRESULT, &proxy_result);
    long server_result = 0;
    curl().easy_getinfo(handle_, CURLINFO_SSL_VERIFYRESULT, &server_result);
    return certificate_cause(proxy_result != 0 ? proxy_result : server_result);
}

TransportFault HttpsClient::fault_kind(CURLcode code, const HttpsExchange& exchange)
{
    if (exchange.cancel && exchange.cancel->load())
        return TransportFault::cancelled;
    // Our own refusals: a time limit, or a redirect that leaves the origin.
    if (exchange.refusal)
        return code == CURLE_OPERATION_TIMEDOUT ? TransportFault::timed_out
            : !exchange.location.empty()        ? TransportFault::redirect_refused
                                                : TransportFault::other;
    switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return TransportFault::name_not_found;
    case CURLE_COULDNT_CONNECT:
        return TransportFault::connection_failed;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
        return TransportFault::untrusted_certificate;
    case CURLE_SSL_CONNECT_ERROR:
        return TransportFault::tls_failed;
    case CURLE_OPERATION_TIMEDOUT:
        return TransportFault::timed_out;
    case CURLE_TOO_MANY_REDIRECTS:
    case CURLE_UNSUPPORTED_PROTOCOL:
        return exchange.location.empty() ? TransportFault::other : TransportFault::redirect_refused;
    default:
        return TransportFault::other;
    }
}

HttpsResult HttpsClient::perform(const std::string& url, const char* content_type,
                                 std::optional<std::string_view> body, Connection connection)
{
    // A cancel request is spent by the exchange it ended, or that ended without it.
    struct CancelSpent {
        std::atomic<bool>* request;
        ~CancelSpent()
        {
            if (request)
                request->store(false);
        }
    } spent{cancel};

    HttpsResult result;
    if (!names_a_host(url)) {
        result.transport_error = "The URL names no host";
        result.fault = TransportFault::no_host;
        return result;
    }

    if (!handle_) {
        result.transport_error = "libcurl cannot be loaded: " + curl_load_error();
        return result;
    }

    // A URL that does not parse has no origin; libcurl then refuses it with its own words.
    HttpsExchange exchange(handle_, url_origin(url).value_or(""), limits.body,
                           {limits.connect, limits.handshake, limits.exchange}, cancel);
    if (!apply_settings(exchange)) {
        curl().easy_reset(handle_);
        result.transport_error = "libcurl's TLS backend does not take the program's TLS settings";
        return result;
    }
    curl().easy_setopt(handle_, CURLOPT_URL, url.c_str());
    if (body) {
        // No header of our own beyond the content type; libcurl would add
        // "Expect: 100-continue" to a large body, an extra round trip for nothing.
        exchange.headers = header_list({std::string("Content-Type: ") + content_type, "Expect:"});
        curl().easy_setopt(handle_, CURLOPT_HTTPHEADER, exchange.headers.get());
        curl().easy_setopt(handle_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
        curl().easy_setopt(handle_, CURLOPT_POSTFIELDS, body->data());
    }

    if (connection == Connection::close)
        curl().easy_setopt(handle_, CURLOPT_FORBID_REUSE, 1L);

    const CURLcode code = run(exchange);
    // Read before the cancel request is spent.
    const TransportFault fault = code == CURLE_OK ? TransportFault::other : fault_kind(code, exchange);
    curl_off_t uploaded = 0;
    curl().easy_getinfo(handle_, CURLINFO_SIZE_UPLOAD_T, &uploaded);
    long request_size = 0;
    curl().easy_getinfo(handle_, CURLINFO_REQUEST_SIZE, &request_size);
    result.request_sent = request_size > 0;
    result.request_complete = request_size > 0 && (!body || uploaded >= static_cast<curl_off_t>(body->size()));
    long response_code = 0;
    curl().easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &response_code);
    // libcurl takes headers cut short by the end of the connection for a whole
    // response; without the blank line that ends them, nothing has arrived.
    const bool answered = code == CURLE_OK
        ? exchange.header_block_done
        : !ends_any_exchange(code) && !exchange.refusal && exchange.response_arrived(response_code);
    result.notes = std::move(exchange.notes);
    result.notes.insert(result.notes.end(), exchange.verification.notes.begin(), exchange.verification.notes.end());
    if (!answered) {
        result.transport_error = code == CURLE_OK ? std::string("the connection closed within the response's headers")
                                                  : failure_description(code, exchange, url);
        result.fault = fault;
        if (fault == TransportFault::untrusted_certificate)
            result.certificate = code == CURLE_PEER_FAILED_VERIFICATION ? refused_certificate_cause()
                                                                        : CertificateCause::other;
    } else {
        result.status = response_code;
        long version = 0;
        curl().easy_getinfo(handle_, CURLINFO_HTTP_VERSION, &version);
        result.http2 = version == CURL_HTTP_VERSION_2_0;
        result.reason = version == CURL_HTTP_VERSION_1_0 || version == CURL_HTTP_VERSION_1_1
            ? exchange.reason
            : std::string(standard_reason(result.status));
        result.body = std::move(exchange.body);
        if (code != CURLE_OK) {
            result.body_fault = failure_description(code, exchange, url);
            result.fault = fault;
        }
    }
    // Drops the URL (with its query) and the pointer to the caller's body; the
    // connections stay open for reuse.
    curl().easy_reset(handle_);
    return result;
}
