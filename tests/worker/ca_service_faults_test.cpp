// The CA client against broken and hostile servers: failures behind a CONNECT
// proxy, answers too large to keep, and redirects that would carry credentials to
// another origin.

#include "worker/ca_service_worker.h"

#include "fixtures/connect_proxy/connect_proxy_fixture.h"
#include "worker/net/https_client.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

struct Condition {
    const char* name;
    std::string host;
    json control;
    std::string description;  // a part of the logged description
};

}

TEST_F(CaServiceTest, BehindAProxyFailuresAreTransportFailuresAsWithout)
{
    ConnectProxy proxy;
    EnvGuard through_proxy("HTTPS_PROXY", proxy.url());
    const auto at = [](int port) { return std::string(proxy_only_host) + ":" + std::to_string(port); };
    const Condition conditions[] = {
        {"untrusted root", at(service->untrusted_port()), json::object(), "unable to get local issuer certificate"},
        {"other host name", at(service->wrong_host_port()), json::object(),
         "no alternative certificate subject name matches target host name 'ca.ormelid.test'"},
        // The proxy answers 502 when it cannot reach the target; port 1 is closed.
        {"proxy answering 502", at(1), json::object(), "CONNECT tunnel failed, response 502"},
        {"no answer", at(service->port()), {{"hang", true}}, "Operation timed out after"},
        {"body slower than the limit", at(service->port()), {{"trickle", true}}, "Operation timed out after"},
    };
    worker.https = std::make_shared<HttpsClient>();
    worker.https->limits.exchange = 2s;
    for (const Condition& c : conditions) {
        worker.api_host.set(c.host);
        service->set_control(c.control);
        for (const TransportFailure& op : transport_failures())
            expect_transport_failure(op, c.name, c.description);
    }
    // Every exchange went through the proxy.
    EXPECT_EQ(proxy.connects().size(), std::size(conditions) * transport_failures().size());

    // And through the proxy a working service is reached as ever.
    service->set_control(json::object());
    worker.api_host.set(at(service->port()));
    worker.get_api_version();
    EXPECT_EQ(sent(), (Strings{"apiVersion", "1.4.2", "CN=ormelid Test Root CA,O=ormelid tests"}));
}

TEST_F(CaServiceTest, AnswersBeyondTheLimitAreRefusedUnread)
{
    const std::size_t limit = 64 * 1024;
    const Condition conditions[] = {
        {"announced length beyond the limit", service->host(), {{"body_size", 256 * 1024 * 1024}},
         "response too large: more than 65536 bytes"},
        {"endless chunked body", service->host(), {{"endless", true}}, "response too large: more than 65536 bytes"},
    };
    worker.https = std::make_shared<HttpsClient>();
    worker.https->limits.body = limit;
    worker.certs = {1, 2, 3};
    for (const Condition& c : conditions) {
        service->set_control(c.control);
        for (const TransportFailure& op : transport_failures())
            expect_transport_failure(op, c.name, c.description);
    }
    EXPECT_EQ(worker.certs, (Bytes{1, 2, 3}));

}

TEST_F(CaServiceTest, KeptBodyIsBoundedByTheLimit)
{
    // What the client keeps of a body is never more than its limit, however much
    // the server sends: the memory an answer can take is bounded.
    HttpsClient client;
    client.limits.body = 100 * 1024;
    for (const json& control : {json{{"endless", true}}, json{{"body_size", 100 * 1024 + 1}}}) {
        service->set_control(control);
        const HttpsResult result = client.get("https://" + service->host() + "/ca/v1/version?APIKey=k");
        ASSERT_TRUE(result.transport_error) << control;
        EXPECT_EQ(*result.transport_error, "response too large: more than 102400 bytes") << control;
        EXPECT_TRUE(result.body.empty()) << control;
    }
    service->set_control({{"body_size", 100 * 1024}});
    const HttpsResult whole = client.get("https://" + service->host() + "/ca/v1/version?APIKey=k");
    ASSERT_FALSE(whole.transport_error) << *whole.transport_error;
    EXPECT_EQ(whole.body.size(), 100u * 1024);
}

TEST_F(CaServiceTest, RedirectsToAnotherOriginAreRefusedBeforeAnythingIsSent)
{
    struct Redirect {
        const char* name;
        int status;
        std::string origin;
        // Whether a recorded request reached the other origin.
        std::function<bool(const RecordedRequest&)> reached;
    };
    const std::string other_port = "https://127.0.0.1:" + std::to_string(service->other_port());
    const std::string other_host = "https://localhost:" + std::to_string(service->port());
    const Redirect redirects[] = {
        {"307 to another port", 307, other_port,
         [&](const RecordedRequest& r) { return r.server_port == service->other_port(); }},
        {"308 to another port", 308, other_port,
         [&](const RecordedRequest& r) { return r.server_port == service->other_port(); }},
        {"307 to another host", 307, other_host,
         [](const RecordedRequest& r) { return r.header("Host").value_or("").starts_with("localhost"); }},
        {"308 to another host", 308, other_host,
         [](const RecordedRequest& r) { return r.header("Host").value_or("").starts_with("localhost"); }},
    };
    for (const Redirect& r : redirects) {
        service->set_control({{"redirect_to", r.origin}, {"redirect_status", r.status}});
        for (const TransportFailure& op : transport_failures())
            expect_transport_failure(op, r.name, "Redirect to another origin refused: " + r.origin);
        const auto requests = new_requests();
        EXPECT_EQ(requests.size(), transport_failures().size()) << r.name;
        for (const RecordedRequest& request : requests)
            EXPECT_FALSE(r.reached(request)) << r.name << ": " << request.method << " " << request.path;
    }
}

TEST_F(CaServiceTest, ProxyCredentialsReachTheProxyAndNothingElse)
{
    // Characters that a URL carries percent-encoded, as a user would write them.
    const std::string user = "proxyUs3r@corp", password = "pr0xyS3cret: /#";
    const std::string userinfo = "proxyUs3r%40corp:pr0xyS3cret%3A%20%2F%23@";
    ConnectProxy proxy(user + ":" + password);
    const std::string port = proxy.url().substr(proxy.url().rfind(':'));
    worker.api_host.set(std::string(proxy_only_host) + ":" + std::to_string(service->port()));
    {
        EnvGuard through_proxy("HTTPS_PROXY", "http://" + userinfo + "127.0.0.1" + port);
        worker.get_api_version();
        EXPECT_EQ(sent(), (Strings{"apiVersion", "1.4.2", "CN=ormelid Test Root CA,O=ormelid tests"}));
        new_log();
    }
    {
        EnvGuard through_proxy("HTTPS_PROXY", "http://proxyUs3r%40corp:pr0xyS3cretX@127.0.0.1" + port);
        for (const TransportFailure& op : transport_failures())
            expect_transport_failure(op, "wrong password", "CONNECT tunnel failed, response 407");
    }

    // Malformed proxy URLs with a password: libcurl quotes a proxy URL whole in its
    // error texts, and those are logged.
    const std::string proxies[] = {
        "http://" + userinfo + "127.0.0.1:99999",
        "gopher://" + userinfo + "127.0.0.1:3128",
        "http://proxyUs3r:pr0xyS3cret x@127.0.0.1:3128",
        "http://proxyUs3r:pr0xyS3cret/x#y@127.0.0.1:1",
        "http://" + userinfo + "[::1",
        "proxyUs3r:pr0xyS3cret@[::1",
        "http://proxyUs3r:pr0xyS3cret@@:3128",
        "http://proxyUs3r:pr0xyS3cret%zz@127.0.0.1:1",
        "socks5h://" + userinfo + "127.0.0.1:1",
    };
    for (const std::string& url : proxies) {
        EnvGuard through_proxy("HTTPS_PROXY", url);
        for (const TransportFailure& op : transport_failures())
            expect_transport_failure(op, url, "");
    }
    const std::string text = log.text();
    for (const char* marker : {"proxyUs3r", "pr0xyS3cret"})
        EXPECT_EQ(text.find(marker), std::string::npos) << marker << " in the log:\n" << text;
}

TEST_F(CaServiceTest, ACutBodyIsNoAnswerOfTheCaService)
{
    // The connection breaks off halfway through the body: over HTTP/1.1 directly,
    // closed or reset, and over HTTP/2, where the front resets the stream after
    // the headers.
    struct Route {
        const char* name;
        std::optional<int> port;
        const char* drop;
        std::string description;
        // Whether the headers surely reach the client: a reset may discard what
        // the client's system had received and not yet handed on, and the HTTP/2
        // front passes them on or not, depending on when the service breaks off.
        bool headers_arrive;
    };
    const Route routes[] = {
        {"HTTP/1.1, closed", service->port(), "within_body", "transfer closed with", true},
        {"HTTP/1.1, reset", service->port(), "reset_within_body", "Connection reset by peer", false},
        {"HTTP/2", service->http2_port(), "within_body", "was not closed cleanly", false},
    };
    worker.certs = {1, 2, 3};
    for (const Route& route : routes) {
        if (!route.port) {
            std::cout << "nghttpx (nghttp2-proxy) is not installed: " << route.name << " not tried\n";
            continue;
        }
        service->set_control({{"drop", route.drop}});
        worker.api_host.set("127.0.0.1:" + std::to_string(*route.port));
        for (const TransportFailure& op : transport_failures()) {
            if (std::string(op.name) != "legacy RA")
                expect_transport_failure(op, route.name, route.description);
        }
        // The legacy RA takes what came as the body.
        if (route.headers_arrive) {
            worker.submit_csr(Secret(authcode_text));
            EXPECT_EQ(sent(), Strings{"CSRsubmitted"}) << route.name;
            new_log();
        }
    }
    EXPECT_EQ(worker.certs, (Bytes{1, 2, 3}));
}
