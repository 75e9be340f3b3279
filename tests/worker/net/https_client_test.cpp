#include "fixtures/ca_service/ca_service_fixture.h"
#include "fixtures/connect_proxy/connect_proxy_fixture.h"
#include "fixtures/real_proxies/real_proxies.h"
#include "fixtures/test_support.h"
#include "worker/net/https_client.h"
#include "worker/x509/openssl_ptr.h"

#include <openssl/pem.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// A listening socket on 127.0.0.1 that never accepts: the kernel completes TCP
// connections into its queue, and nothing ever answers on them.
class SilentListener {
public:
    // address_ starts zeroed, so port 0 lets bind pick a free port and getsockname reads back the
    // one it chose. backlog sets how many finished connections the kernel queues. Any failed step
    // throws.
    explicit SilentListener(int backlog)
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        address_.sin_family = AF_INET;
        address_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address_;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address_), size) != 0
            || listen(fd_, backlog) != 0
            || getsockname(fd_, reinterpret_cast<sockaddr*>(&address_), &size) != 0)
            throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    ~SilentListener()
    {
        // The client sockets from fill_queue are closed first, then the listening socket.
        for (int fd : queued_)
            close(fd);
        close(fd_);
    }
    // Copying would close the same descriptors twice, so copies are forbidden.
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

    // The URL is https, but nothing on this port ever speaks TLS.
    std::string url() const { return "https://127.0.0.1:" + std::to_string(ntohs(address_.sin_port)) + "/"; }

    // Fills a queue of room 1 (backlog 0): the next connection is never completed.
    void fill_queue()
    {
        // The descriptor is stored before connect, so the destructor closes it even when connect
        // fails and throws.
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        queued_.push_back(fd);
        if (connect(fd, reinterpret_cast<const sockaddr*>(&address_), sizeof address_) != 0)
            throw std::runtime_error("cannot fill the queue");
    }

private:
    int fd_ = -1;
    sockaddr_in address_{};
    // These client sockets stay open for the listener's lifetime, so their connections keep the
    // queue full.
    std::vector<int> queued_;
};

// Names other than localhost that the hosts file gives to a loopback address: they
// resolve without asking any name server.
std::vector<std::string> loopback_aliases()
{
    std::vector<std::string> names;
    std::istringstream lines(read_file("/etc/hosts"));
    for (std::string line; std::getline(lines, line);) {
        // Anything after a "#" is a comment and is cut off before the words are read.
        std::istringstream words(line.substr(0, line.find('#')));
        std::string address, name;
        // Only lines whose address starts with "127." count, which means IPv4 loopback.
        if (!(words >> address) || !address.starts_with("127."))
            continue;
        while (words >> name)
            if (!name.starts_with("localhost") && name.find('.') == std::string::npos)
                names.push_back(name);
    }
    return names;
}

}

TEST(HttpsClient, TlsHandshakeHasALimitOfItsOwn)
{
    // A backlog of 16 lets the TCP connection complete, so only the handshake limit can end the
    // wait.
    SilentListener listener(16);
    HttpsClient client;
    client.limits.handshake = 300ms;
    const auto start = Clock::now();
    const HttpsResult result = client.get(listener.url());
    const auto took = Clock::now() - start;
    ASSERT_TRUE(result.transport_error);
    EXPECT_EQ(*result.transport_error, "TLS handshake not finished within 300 ms");
    EXPECT_GE(took, 300ms);
    // The upper bound shows that the 300 ms limit ended the wait and not some much longer default.
    EXPECT_LT(took, 5s);
}

TEST(HttpsClient, ConnectionSetUpHasALimit)
{
    // With backlog 0 the queue has one place. fill_queue takes it, so the client's connection is
    // never completed and only the connect limit can end it.
    SilentListener listener(0);
    listener.fill_queue();
    HttpsClient client;
    client.limits.connect = 300ms;
    const auto start = Clock::now();
    const HttpsResult result = client.get(listener.url());
    const auto took = Clock::now() - start;
    ASSERT_TRUE(result.transport_error);
    // libcurl words it as "Connection timeout after 300 ms" or as "Failed to connect
    // to 127.0.0.1 port N after 301 ms: Timeout was reached", depending on the moment;
    // on a busy machine it notices a little later. Either way it is the 300 ms limit,
    // not libcurl's own default of minutes.
    const std::string& text = *result.transport_error;
    const std::size_t after = text.find(" after ");
    ASSERT_TRUE(text.find("imeout") != std::string::npos && after != std::string::npos) << text;
    // The number right after " after ", which is 7 characters long, is the time libcurl reports.
    // In "after 301 ms: Timeout was reached" that is 301.
    const long reported = std::strtol(text.c_str() + after + 7, nullptr, 10);
    EXPECT_GE(reported, 300) << text;
    EXPECT_LT(reported, 5000) << text;
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 5s);
}

TEST(HttpsClient, DescriptionsNeverHoldTheQuery)
{
    // libcurl's own texts name hosts and ports; none may carry the query on.
    HttpsClient client;
    // The URLs fail in different ways: a blank in the host, port 99999 beyond range, an unclosed
    // IPv6 bracket, and port 1 where nothing listens. Each one carries the query "APIKey=secret7",
    // and that text must not appear in any error.
    for (const std::string url : {"https://bad host/v?APIKey=secret7", "https://127.0.0.1:99999/v?APIKey=secret7",
                                  "https://[::1/v?APIKey=secret7", "https://127.0.0.1:1/v?APIKey=secret7"}) {
        const HttpsResult result = client.get(url);
        ASSERT_TRUE(result.transport_error) << url;
        EXPECT_EQ(result.transport_error->find("secret7"), std::string::npos) << *result.transport_error;
    }
}

TEST(HttpsClient, TrustsTheRootsOfOpenSslsDefaultStore)
{
    CaService service;
    const std::string url = "https://" + service.host() + "/ca/v1/version?APIKey=k";
    // A store directory holds each root under the hash of its subject name.
    TempDir store, empty_store;
    BioPtr in(BIO_new_file(service.root_ca_file().c_str(), "r"));
    X509Ptr root(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
    ASSERT_TRUE(root);
    // The subject hash prints as eight hex digits, and ".0" is added; the result fits in 16 bytes
    // with the terminating NUL.
    char hashed[16];
    std::snprintf(hashed, sizeof hashed, "%08lx.0",
                  X509_NAME_hash_ex(X509_get_subject_name(root.get()), nullptr, nullptr, nullptr));
    std::filesystem::copy_file(service.root_ca_file(), store.path() / hashed);

    struct Case {
        std::optional<std::string> file;
        std::optional<std::string> dir;
        bool trusted;
    };
    const std::string absent = (store.path() / "absent.pem").string();
    // Trust comes from the root file alone, or from the directory alone once the file is absent,
    // and there is none when the directory holding the root is also missing.
    const Case cases[] = {
        {service.root_ca_file().string(), empty_store.str(), true},
        {absent, store.str(), true},
        {absent, empty_store.str(), false},
    };
    for (const Case& c : cases) {
        EnvGuard file("SSL_CERT_FILE", c.file);
        EnvGuard dir("SSL_CERT_DIR", c.dir);
        HttpsClient client;
        const HttpsResult result = client.get(url);
        // Success means no transport error, so that must match whether the root was meant to be
        // trusted.
        EXPECT_EQ(!result.transport_error, c.trusted) << result.transport_error.value_or("");
        if (!c.trusted && result.transport_error) {
            EXPECT_EQ(*result.transport_error, "SSL certificate problem: unable to get local issuer certificate");
        }
    }
}

class ProxyTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The service is given every name these tests put in URLs: the loopback aliases and the
        // name only the proxy can reach.
        std::vector<std::string> names = loopback_aliases();
        names.push_back(proxy_only_host);
        service = std::make_unique<CaService>(names);
    }
    // The shared service is freed once the last test of the suite has run.
    static void TearDownTestSuite() { service.reset(); }

    std::string version_url(const std::string& host) const
    {
        return "https://" + host + ":" + std::to_string(service->port()) + "/ca/v1/version?APIKey=k";
    }
    std::string target(const std::string& host) const { return host + ":" + std::to_string(service->port()); }

    // A name no name server knows: only the proxy, which sends every tunnel to
    // 127.0.0.1, can reach it.
    static constexpr const char* proxy_only_host = "ca.ormelid.test";
    // One service for the whole suite, created in SetUpTestSuite before any member below reads it.
    static inline std::unique_ptr<CaService> service;

    // Members are set up in declaration order for each test. The trust setting comes from the
    // shared service, then every proxy variable in both letter cases is cleared, and last a new
    // ConnectProxy starts with no tunnels recorded.
    EnvGuard trust = service->trust_root();
    EnvGuard proxy_upper{"HTTPS_PROXY", std::nullopt};
    EnvGuard proxy_lower{"https_proxy", std::nullopt};
    EnvGuard no_proxy_upper{"NO_PROXY", std::nullopt};
    EnvGuard no_proxy_lower{"no_proxy", std::nullopt};
    EnvGuard all_proxy_upper{"ALL_PROXY", std::nullopt};
    EnvGuard all_proxy_lower{"all_proxy", std::nullopt};
    ConnectProxy proxy;
};

TEST_F(ProxyTest, EitherVariableNamesTheProxy)
{
    for (const char* variable : {"HTTPS_PROXY", "https_proxy"}) {
        // A new proxy for each variable, so its list of tunnels holds only this round's request.
        ConnectProxy this_proxy;
        EnvGuard set(variable, this_proxy.url());
        HttpsClient client;
        const HttpsResult result = client.get(version_url(proxy_only_host));
        ASSERT_FALSE(result.transport_error) << variable << ": " << *result.transport_error;
        EXPECT_EQ(result.status, 200) << variable;
        // Exactly one CONNECT, to the service's host and port, shows the request went through this
        // proxy.
        EXPECT_EQ(this_proxy.connects(), std::vector<std::string>{target(proxy_only_host)}) << variable;
    }
}

TEST_F(ProxyTest, LocalHostIsNeverReachedThroughTheProxy)
{
    EnvGuard set("HTTPS_PROXY", proxy.url());
    // Once with NO_PROXY unset and once with a list that names neither local host.
    for (const auto& no_proxy : {std::optional<std::string>(), std::optional<std::string>("example.org")}) {
        EnvGuard list("NO_PROXY", no_proxy);
        for (const char* host : {"127.0.0.1", "localhost"}) {
            HttpsClient client;
            const HttpsResult result = client.get(version_url(host));
            ASSERT_FALSE(result.transport_error) << host << ": " << *result.transport_error;
            EXPECT_EQ(result.status, 200) << host;
        }
    }
    // Across all four requests the proxy saw no tunnel at all.
    EXPECT_TRUE(proxy.connects().empty());
}

TEST_F(ProxyTest, HostsOfTheNoProxyListAreReachedDirectly)
{
    const std::vector<std::string> aliases = loopback_aliases();
    if (aliases.empty())
        GTEST_SKIP() << "the hosts file names no loopback alias to test with";
    const std::string& alias = aliases.front();
    EnvGuard set("HTTPS_PROXY", proxy.url());
    {
        // Not listed: through the proxy.
        HttpsClient client;
        // The alias would resolve directly, but with HTTPS_PROXY set and no list it still goes
        // through the proxy, and that is the one tunnel recorded so far.
        EXPECT_EQ(client.get(version_url(alias)).status, 200);
        EXPECT_EQ(proxy.connects(), std::vector<std::string>{target(alias)});
    }
    struct Case {
        const char* variable;
        std::string list;
        bool direct;
    };
    const std::string port = std::to_string(service->port());
    // Hosts may be separated by commas with or without blanks, and " * " with blanks around it
    // still means every host. An alias with the service's port matches, while the same alias with
    // port 1 does not, so that case goes through the proxy.
    const Case cases[] = {
        {"NO_PROXY", "example.org, " + alias, true},
        {"no_proxy", alias, true},
        {"NO_PROXY", " * ", true},
        // With a port, only for requests to that port.
        {"NO_PROXY", alias + ":" + port, true},
        {"no_proxy", "example.org," + alias + ":1", false},
    };
    // The count starts at 1 for the tunnel made above, and each case that is not direct adds one.
    std::size_t through_proxy = 1;
    for (const Case& c : cases) {
        EnvGuard list(c.variable, c.list);
        HttpsClient client;
        const HttpsResult result = client.get(version_url(alias));
        ASSERT_FALSE(result.transport_error) << c.list << ": " << *result.transport_error;
        EXPECT_EQ(result.status, 200) << c.list;
        through_proxy += c.direct ? 0 : 1;
        EXPECT_EQ(proxy.connects().size(), through_proxy) << c.variable << "=" << c.list;
    }
}

TEST_F(ProxyTest, OtherProxyVariablesAreIgnored)
{
    const std::vector<std::string> aliases = loopback_aliases();
    if (aliases.empty())
        GTEST_SKIP() << "the hosts file names no loopback alias to test with";
    // libcurl would take ALL_PROXY on its own; the client asks it not to.
    EnvGuard all("ALL_PROXY", proxy.url());
    EnvGuard all_lower("all_proxy", proxy.url());
    HttpsClient client;
    EXPECT_EQ(client.get(version_url(aliases.front())).status, 200);
    EXPECT_TRUE(proxy.connects().empty());
}

TEST_F(ProxyTest, ARefusingProxyCannotHoldTheClientPastItsLimits)
{
    // A 407 whose body floods or never ends: libcurl drains a refused CONNECT's
    // body byte by byte and looks at its own timers only when nothing is waiting.
    struct Case {
        ConnectProxy::Refusal refusal;
        std::chrono::milliseconds connect;
        std::chrono::milliseconds exchange;
        std::string description;
    };
    const Case cases[] = {
        {ConnectProxy::Refusal::flood, 1000ms, 30s, "Connection set-up not finished within 1000 ms"},
        {ConnectProxy::Refusal::endless, 1000ms, 30s, "Connection set-up not finished within 1000 ms"},
        {ConnectProxy::Refusal::endless, 30s, 1500ms, "Exchange not finished within 1500 ms"},
    };
    for (const Case& c : cases) {
        ConnectProxy refusing(c.refusal);
        EnvGuard set("HTTPS_PROXY", refusing.url());
        HttpsClient client;
        client.limits.connect = c.connect;
        client.limits.exchange = c.exchange;
        // The smaller limit is the one expected to end the request; with 1000 ms and 30 s that is
        // 1000 ms.
        const auto limit = std::min(c.connect, c.exchange);
        const auto start = Clock::now();
        const HttpsResult result = client.get(version_url(proxy_only_host));
        const auto took = Clock::now() - start;
        ASSERT_TRUE(result.transport_error) << c.description;
        EXPECT_EQ(*result.transport_error, c.description);
        // The elapsed time is printed so that a slow machine's margin can be seen in the test
        // output.
        std::cout << *result.transport_error << ": failed after "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
        EXPECT_GE(took, limit) << c.description;
        // The request must end within one second of the limit, so libcurl's slow draining of the
        // refusal body cannot delay the end by much.
        EXPECT_LT(took, limit + 1s) << c.description;
        // Each request made exactly one CONNECT, to the proxy-only host.
        EXPECT_EQ(refusing.connects(), std::vector<std::string>{target(proxy_only_host)});
    }
}

TEST_F(ProxyTest, ACancelRequestEndsTheExchangeAtOnceAndIsSpent)
{
    // A silent service, waited for in the client's own loop, and a proxy's endless
    // refusal, drained inside libcurl.
    ConnectProxy refusing(ConnectProxy::Refusal::endless);
    // The first round has no proxy and a hanging service, so the wait happens in the client's own
    // loop. The second round goes through the endless refusal, so the wait happens inside libcurl.
    for (const std::optional<std::string>& through : {std::optional<std::string>(), std::optional(refusing.url())}) {
        SCOPED_TRACE(through.value_or("no proxy"));
        EnvGuard set("HTTPS_PROXY", through);
        // The "hang" control makes the service stay silent until the control is cleared below.
        service->set_control({{"hang", true}});
        std::atomic<bool> cancel{false};
        HttpsClient client;
        // The client reads this flag while it waits; a second thread sets it after 300 ms.
        client.cancel = &cancel;
        const auto start = Clock::now();
        std::thread user_interface([&] {
            std::this_thread::sleep_for(300ms);
            cancel = true;
        });
        const HttpsResult result = client.get(version_url(through ? proxy_only_host : "127.0.0.1"));
        const auto took = Clock::now() - start;
        user_interface.join();
        ASSERT_TRUE(result.transport_error);
        EXPECT_EQ(*result.transport_error, "The exchange was cancelled");
        EXPECT_LT(took, 1s);
        // The client sets the flag back to false once it has acted on it, so that cancel is spent.
        EXPECT_FALSE(cancel);

        // The next exchange is not cancelled.
        service->set_control(nlohmann::json::object());
        // The same client, with the same flag, completes the next request normally.
        EXPECT_EQ(client.get(version_url("127.0.0.1")).status, 200);
    }
}

TEST_F(ProxyTest, ProxiesThatUsersRunCarryTheExchange)
{
    if (!Squid::installed())
        GTEST_SKIP() << "squid is not installed";
    // Credentials with characters that a proxy URL carries percent-encoded.
    Squid open(Squid::Access::open, {proxy_only_host});
    // The user name and password hold "@", ":", a blank, "/" and "#", all of which must be
    // percent-encoded in a proxy URL.
    Squid basic(Squid::Access::basic_auth, {proxy_only_host}, "alice@corp", "s3cret: /#");
    Squid denying(Squid::Access::deny, {proxy_only_host});
    const auto with = [](const std::string& url, const std::string& userinfo) {
        return "http://" + userinfo + "@" + url.substr(7);
    };
    struct Case {
        const char* name;
        std::string proxy;
        std::optional<std::string> error;
        const Squid* squid;
        std::string logged;  // squid's code for the tunnel
    };
    // The credentials appear percent-encoded: %40 for "@", %3A for ":", %20 for the blank, %2F for
    // "/" and %23 for "#".
    const Case cases[] = {
        {"squid", open.url(), std::nullopt, &open, "TCP_TUNNEL/200"},
        {"squid with Basic, right credentials", with(basic.url(), "alice%40corp:s3cret%3A%20%2F%23"), std::nullopt,
         &basic, "TCP_TUNNEL/200"},
        {"squid with Basic, no credentials", basic.url(), "CONNECT tunnel failed, response 407", &basic,
         "TCP_DENIED/407"},
        {"squid with Basic, wrong password", with(basic.url(), "alice%40corp:wr0ng"),
         "CONNECT tunnel failed, response 407", &basic, "TCP_DENIED/407"},
        {"squid denying by an ACL", denying.url(), "CONNECT tunnel failed, response 403", &denying, "TCP_DENIED/403"},
    };
    // The count of tunnels each squid has logged so far; one squid serves several cases.
    std::map<const Squid*, std::size_t> logged;
    for (const Case& c : cases) {
        EnvGuard set("HTTPS_PROXY", c.proxy);
        HttpsResult result;
        {
            // Squid logs a tunnel once it is closed.
            HttpsClient client;
            // The client is destroyed at the end of this block, which closes the tunnel so that
            // squid writes its log line.
            result = client.get(version_url(proxy_only_host));
        }
        if (c.error) {
            ASSERT_TRUE(result.transport_error) << c.name;
            EXPECT_EQ(*result.transport_error, *c.error) << c.name;
        } else {
            ASSERT_FALSE(result.transport_error) << c.name << ": " << *result.transport_error;
            EXPECT_EQ(result.status, 200) << c.name;
        }
        // The count goes up by one before the call, and the log must then hold exactly that many
        // lines, the last showing squid's code and host:port for this request.
        const std::vector<std::string> connects = c.squid->connects(++logged[c.squid]);
        ASSERT_EQ(connects.size(), logged[c.squid]) << c.name;
        EXPECT_EQ(connects.back(), c.logged + " " + target(proxy_only_host)) << c.name;
    }

    const std::vector<std::string> aliases = loopback_aliases();
    // tinyproxy is optional, so without it, or without an alias, the test ends here and keeps the
    // squid results.
    if (!Tinyproxy::installed() || aliases.empty()) {
        std::cout << "tinyproxy not tried: it is not installed, or no loopback alias names the service\n";
        return;
    }
    // tinyproxy resolves names through the system: a loopback alias of the hosts file.
    Tinyproxy tiny;
    EnvGuard set("HTTPS_PROXY", tiny.url());
    HttpsClient client;
    // The alias is used and not the proxy-only name, because tinyproxy itself has to resolve the
    // host.
    const HttpsResult result = client.get(version_url(aliases.front()));
    ASSERT_FALSE(result.transport_error) << "tinyproxy: " << *result.transport_error;
    EXPECT_EQ(result.status, 200);
    // One tunnel, to the alias and the service's port.
    EXPECT_EQ(tiny.connects(), std::vector<std::string>{target(aliases.front())});
}
