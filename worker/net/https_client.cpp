#include "worker/net/https_client.h"

#include "worker/base/ascii.h"
#include "worker/net/curl_library.h"
#include "worker/net/http_status.h"
#include "worker/net/proxy_environment.h"
#include "worker/net/trust_store.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <new>

namespace {

using Clock = std::chrono::steady_clock;

// Only used once the library is loaded: a client without it has no handles.
const CurlLibrary& curl()
{
    return *curl_library();
}

struct SlistFree {
    void operator()(curl_slist* list) const { curl().slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistFree>;

HeaderList header_list(std::initializer_list<std::string> lines)
{
    HeaderList list;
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

bool is_redirect_status(long code) { return code >= 300 && code < 400; }

}

std::string HttpsResult::status_text() const
{
    return std::to_string(status) + " " + reason;
}

// The state of one exchange, reached by libcurl's callbacks.
struct HttpsClient::Exchange {
    std::string body;
    std::string reason;
    long header_status = 0;
    bool location_seen = false;
    bool header_block_done = false;
    // Set from the start of a TLS handshake until the connection is ready for the
    // request; a new connection after a redirect starts it again.
    bool handshaking = false;
    Clock::time_point handshake_start;
    HeaderList headers;

    // Whether the last header block was that of a final response: a body fault
    // after it leaves a response with a shortened body, not a transport failure.
    bool response_arrived() const
    {
        return header_block_done && header_status >= 200
            && !(is_redirect_status(header_status) && location_seen);
    }

    static size_t on_header(char* data, size_t size, size_t count, void* user)
    {
        auto& exchange = *static_cast<Exchange*>(user);
        const std::string_view line(data, size * count);
        if (line.starts_with("HTTP/")) {
            // "HTTP/1.1 404 Not Found": a new response begins. HTTP/2 has no phrase.
            exchange.header_block_done = false;
            exchange.location_seen = false;
            exchange.header_status = 0;
            exchange.reason.clear();
            std::string_view rest = line.substr(0, line.find_first_of("\r\n"));
            const auto version_end = rest.find(' ');
            rest = version_end == std::string_view::npos ? std::string_view{} : rest.substr(version_end + 1);
            std::from_chars(rest.data(), rest.data() + rest.size(), exchange.header_status);
            if (const auto blank = rest.find(' '); blank != std::string_view::npos)
                exchange.reason = rest.substr(blank + 1);
        } else if (line == "\r\n" || line == "\n") {
            exchange.header_block_done = true;
        } else if (ascii::starts_with_ignoring_case(line, "location:")) {
            exchange.location_seen = true;
        }
        return size * count;
    }

    static size_t on_body(char* data, size_t size, size_t count, void* user)
    {
        static_cast<Exchange*>(user)->body.append(data, size * count);
        return size * count;
    }

    // libcurl calls this when it sets up TLS for a new connection, right before
    // the handshake begins.
    static CURLcode on_tls_setup(CURL*, void*, void* user)
    {
        auto& exchange = *static_cast<Exchange*>(user);
        exchange.handshaking = true;
        exchange.handshake_start = Clock::now();
        return CURLE_OK;
    }

    // libcurl calls this once a connection (new or reused) is ready for the request.
    static int on_connected(void* user, char*, char*, int, int)
    {
        static_cast<Exchange*>(user)->handshaking = false;
        return CURL_PREREQFUNC_OK;
    }
};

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
    return perform(url, nullptr, std::nullopt);
}

HttpsResult HttpsClient::post(const std::string& url, std::string_view content_type,
                              std::string_view body)
{
    const std::string type(content_type);
    return perform(url, type.c_str(), body);
}

void HttpsClient::apply_settings(Exchange& exchange)
{
    CURL* h = handle_;
    error_[0] = '\0';
    curl().easy_setopt(h, CURLOPT_ERRORBUFFER, error_);
    // Time limits must not rely on signals in a threaded program.
    curl().easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl().easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    // A redirect to plain http would carry the API key and the enrollment code in
    // the clear: only https is followed.
    curl().easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl().easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl().easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl().easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl().easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    trust_store::use_system_roots(h);
    curl().easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));

    // libcurl's connect limit covers name resolution, TCP and TLS together; the
    // handshake has a shorter limit of its own, kept by run().
    curl().easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
    curl().easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.exchange.count()));
    curl().easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &Exchange::on_tls_setup);
    curl().easy_setopt(h, CURLOPT_SSL_CTX_DATA, &exchange);
    curl().easy_setopt(h, CURLOPT_PREREQFUNCTION, &Exchange::on_connected);
    curl().easy_setopt(h, CURLOPT_PREREQDATA, &exchange);

    curl().easy_setopt(h, CURLOPT_HEADERFUNCTION, &Exchange::on_header);
    curl().easy_setopt(h, CURLOPT_HEADERDATA, &exchange);
    curl().easy_setopt(h, CURLOPT_WRITEFUNCTION, &Exchange::on_body);
    curl().easy_setopt(h, CURLOPT_WRITEDATA, &exchange);

    // Set even when empty: an empty proxy stops libcurl from reading proxy
    // variables of its own choosing (ALL_PROXY, say).
    const ProxySettings proxy = proxy_from_environment();
    curl().easy_setopt(h, CURLOPT_PROXY, proxy.proxy.c_str());
    curl().easy_setopt(h, CURLOPT_NOPROXY, proxy.no_proxy.c_str());
}

CURLcode HttpsClient::run(Exchange& exchange)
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
        auto wait = std::chrono::milliseconds(1000);
        if (exchange.handshaking) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                exchange.handshake_start + limits.handshake - Clock::now());
            if (left <= std::chrono::milliseconds::zero()) {
                std::snprintf(error_, sizeof error_, "TLS handshake not finished within %lld ms",
                              static_cast<long long>(limits.handshake.count()));
                result = CURLE_OPERATION_TIMEDOUT;
                break;
            }
            wait = std::min(wait, left + std::chrono::milliseconds(1));
        }
        curl().multi_poll(multi_, nullptr, 0, static_cast<int>(wait.count()), nullptr);
    }
    // Removing an unfinished transfer closes its connection.
    curl().multi_remove_handle(multi_, handle_);
    return result;
}

HttpsResult HttpsClient::perform(const std::string& url, const char* content_type,
                                 std::optional<std::string_view> body)
{
    HttpsResult result;
    if (!names_a_host(url)) {
        result.transport_error = "The URL names no host";
        return result;
    }
    if (!handle_) {
        result.transport_error = "libcurl cannot be loaded: " + curl_load_error();
        return result;
    }

    Exchange exchange;
    apply_settings(exchange);
    curl().easy_setopt(handle_, CURLOPT_URL, url.c_str());
    if (body) {
        // No header of our own beyond the content type; libcurl would add
        // "Expect: 100-continue" to a large body, an extra round trip for nothing.
        exchange.headers = header_list({std::string("Content-Type: ") + content_type, "Expect:"});
        curl().easy_setopt(handle_, CURLOPT_HTTPHEADER, exchange.headers.get());
        curl().easy_setopt(handle_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
        curl().easy_setopt(handle_, CURLOPT_POSTFIELDS, body->data());
    }

    const CURLcode code = run(exchange);
    if (code != CURLE_OK && !exchange.response_arrived()) {
        result.transport_error = without_query(error_[0] ? error_ : curl().easy_strerror(code), url);
    } else {
        curl().easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &result.status);
        long version = 0;
        curl().easy_getinfo(handle_, CURLINFO_HTTP_VERSION, &version);
        result.reason = version == CURL_HTTP_VERSION_1_0 || version == CURL_HTTP_VERSION_1_1
            ? exchange.reason
            : std::string(standard_reason(result.status));
        result.body = std::move(exchange.body);
    }
    // Drops the URL (with its query) and the pointer to the caller's body; the
    // connections stay open for reuse.
    curl().easy_reset(handle_);
    return result;
}
