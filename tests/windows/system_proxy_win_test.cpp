// The system's proxy, followed when the `system_proxy` setting asks for it: the proxy
// that the current user's Internet settings name (as Windows keeps them, the binary
// DefaultConnectionSettings), a PAC file served on the loopback, the bypass list, and
// a proxy variable, which still wins. The proxy is squid beside wine (with_squid.sh);
// only it can reach ca.ormelid.test, a name no name server knows, so that an exchange
// that does not go through it fails to find the host.

#include "fixtures/test_support.h"
#include "fixtures/worker_harness.h"
#include "squid_log.h"
#include "system_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <thread>

using windows_test::setting;

namespace {

// The DefaultConnectionSettings value is kept under this subkey of HKEY_CURRENT_USER.
const wchar_t* const connections_key = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";

// The current user's Internet settings as Windows stores them, while the guard lives.
class InternetSettings {
public:
    // These bits are combined into the value's third DWORD.
    enum Flags : DWORD { direct = 1, fixed_proxy = 2, script = 4, detect = 8 };

    // Only opens or creates the key; no value is written. NothingSetMeansDirect relies on this to
    // leave the settings unset. The result is not checked.
    InternetSettings() { RegCreateKeyExW(HKEY_CURRENT_USER, connections_key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key_, nullptr); }
    InternetSettings(DWORD flags, const std::string& proxy, const std::string& bypass, const std::string& script_url)
        : InternetSettings()
    {
        std::vector<BYTE> value;
        // Appends n's 4 bytes in memory order, which is little-endian on Windows.
        const auto number = [&](DWORD n) { value.insert(value.end(), reinterpret_cast<BYTE*>(&n), reinterpret_cast<BYTE*>(&n) + 4); };
        // The length counts bytes without any terminator, and no null byte follows the text.
        const auto text = [&](const std::string& t) {
            number(static_cast<DWORD>(t.size()));
            value.insert(value.end(), t.begin(), t.end());
        };
        number(0x46);  // the format's version
        number(1);     // a change counter
        number(flags);
        text(proxy);
        text(bypass);
        text(script_url);
        // Appends 32 zero bytes after the last text.
        value.resize(value.size() + 32);
        RegSetValueExW(key_, L"DefaultConnectionSettings", 0, REG_BINARY, value.data(), static_cast<DWORD>(value.size()));
    }
    // Removes only the value, so the next test finds no settings; the key itself stays.
    ~InternetSettings()
    {
        RegDeleteValueW(key_, L"DefaultConnectionSettings");
        RegCloseKey(key_);
    }
    // A copy would delete the value and close the same key a second time.
    InternetSettings(const InternetSettings&) = delete;
    InternetSettings& operator=(const InternetSettings&) = delete;

private:
    HKEY key_ = nullptr;
};

// A PAC file served over plain HTTP on the loopback, while the server lives.
class PacServer {
public:
    explicit PacServer(std::string script) : script_(std::move(script))
    {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
        listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        // The port is left 0, so bind() picks a free loopback port and getsockname() reads it
        // back.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        int size = sizeof address;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
        listen(listener_, 4);
        // The thread starts only after listen(), so its first accept() has a listening socket.
        thread_ = std::thread([this] { serve(); });
    }
    ~PacServer()
    {
        // Closing the listener makes the blocking accept() return INVALID_SOCKET, so serve()
        // returns and join() can finish. WSACleanup comes only after that.
        stop_ = true;
        closesocket(listener_);
        thread_.join();
        WSACleanup();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/proxy.pac"; }

private:
    void serve()
    {
        // Each connection is served once: one read, one answer, then close. The answer is the same
        // script whatever path was asked for.
        while (!stop_) {
            SOCKET client = accept(listener_, nullptr, nullptr);
            if (client == INVALID_SOCKET)
                return;
            char request[4096];
            // One recv, whose result and bytes are unused; it only takes the request before
            // answering.
            recv(client, request, sizeof request, 0);
            const std::string answer = "HTTP/1.0 200 OK\r\nContent-Type: application/x-ns-proxy-autoconfig\r\n"
                                       "Content-Length: " + std::to_string(script_.size()) + "\r\n\r\n" + script_;
            send(client, answer.data(), static_cast<int>(answer.size()), 0);
            closesocket(client);
        }
    }

    std::string script_;
    SOCKET listener_ = INVALID_SOCKET;
    int port_ = 0;
    // Atomic because the destructor sets it on one thread while serve() reads it on the server's
    // thread.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

using squid_log::service_by_name;
using squid_log::squid;

// "STATUS URL" of each CONNECT that squid logged.
std::vector<std::string> tunnels(std::size_t at_least)
{
    return squid_log::connects(at_least, squid_log::Field::url);
}

struct Outcome {
    std::vector<std::string> messages;
    std::string log;
};

// The harness is destroyed in the inner block before the log is read, so anything logged while it
// ends is in outcome.log.
Outcome version_query(const std::string& host, bool system_proxy)
{
    LogCapture log;
    Outcome outcome;
    {
        WorkerHarness h;
        h.worker.api_key.set(Secret("windows-test-key"));
        h.worker.api_host.set(host);
        h.worker.system_proxy.set(system_proxy);
        h.run("getAPIVersion");
        outcome.messages = h.messages();
    }
    outcome.log = log.messages();
    return outcome;
}

bool answered(const Outcome& o)
{
    // The service answered only if the first message is "apiVersion"; an empty list counts as no
    // answer.
    return !o.messages.empty() && o.messages[0] == "apiVersion";
}

class SystemProxy : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(setting("SQUID_PORT").empty()) << "no proxy named in SQUID_PORT (with_squid.sh)";
        // The CONNECTs already in squid's log are counted first, so new_tunnels() returns only
        // this test's tunnels.
        tunnels_before = tunnels(0).size();
    }
    // With at_least 1 and 3 tunnels before, it waits up to 5 s for 4 entries and returns those
    // from index 3 on. With 0 it returns at once. std::min keeps the start inside a shorter log.
    std::vector<std::string> new_tunnels(std::size_t at_least = 0)
    {
        std::vector<std::string> all = tunnels(tunnels_before + at_least);
        return {all.begin() + static_cast<long>(std::min(tunnels_before, all.size())), all.end()};
    }
    windows_test::SystemStoreCertificate root{L"Root", windows_test::service_root_der()};
    std::size_t tunnels_before = 0;
};

}

TEST_F(SystemProxy, TheProxyOfTheInternetSettings)
{
    // Only fixed_proxy is set, with an empty bypass list, so squid must carry the exchange.
    InternetSettings settings(InternetSettings::fixed_proxy, squid(), "", "");
    const Outcome o = version_query(service_by_name(), true);
    EXPECT_TRUE(answered(o)) << o.log;
    EXPECT_EQ(new_tunnels(1), std::vector<std::string>{"TCP_TUNNEL/200 " + service_by_name()});
    EXPECT_NE(o.log.find("Proxy http://" + squid() + " for https://" + service_by_name() +
                         ", from the system's proxy settings\n"),
              std::string::npos)
        << o.log;
}

TEST_F(SystemProxy, TheProxyThatAPacFileNames)
{
    // The script sends only ca.ormelid.test through squid; any other host goes directly.
    PacServer pac("function FindProxyForURL(url, host) {\n"
                  "  if (host == \"ca.ormelid.test\") return \"PROXY " + squid() + "\";\n"
                  "  return \"DIRECT\";\n"
                  "}\n");
    InternetSettings settings(InternetSettings::script, "", "", pac.url());
    const Outcome o = version_query(service_by_name(), true);
    EXPECT_TRUE(answered(o)) << o.log;
    EXPECT_EQ(new_tunnels(1), std::vector<std::string>{"TCP_TUNNEL/200 " + service_by_name()});
    EXPECT_NE(o.log.find("Proxy http://" + squid() + " for https://" + service_by_name() + ", from the PAC file " +
                         pac.url() + "\n"),
              std::string::npos)
        << o.log;
}

TEST_F(SystemProxy, HostsOnTheBypassListAreReachedDirectly)
{
    // "*.ormelid.test" matches the service's host, so the exchange skips squid even though squid
    // is named as the proxy.
    InternetSettings settings(InternetSettings::fixed_proxy, squid(), "*.ormelid.test;<local>", "");
    const Outcome o = version_query(service_by_name(), true);
    // Directly, the name is found nowhere.
    EXPECT_FALSE(answered(o)) << o.log;
    EXPECT_NE(o.log.find("No proxy for https://" + service_by_name() +
                         ", from the system's proxy settings, whose bypass list names the host\n"),
              std::string::npos)
        << o.log;
    EXPECT_NE(o.log.find("Could not resolve host: ca.ormelid.test"), std::string::npos) << o.log;
    // With at_least 0 this reads the log as it is now, without waiting for entries.
    EXPECT_EQ(new_tunnels(), std::vector<std::string>{});
}

TEST_F(SystemProxy, AProxyVariableStillWins)
{
    // The settings name port 1 on the loopback, not squid. An answer together with a tunnel
    // through squid shows that the variable was followed.
    InternetSettings settings(InternetSettings::fixed_proxy, "127.0.0.1:1", "", "");
    EnvGuard variable("HTTPS_PROXY", "http://" + squid());
    const Outcome o = version_query(service_by_name(), true);
    EXPECT_TRUE(answered(o)) << o.log;
    EXPECT_EQ(new_tunnels(1), std::vector<std::string>{"TCP_TUNNEL/200 " + service_by_name()});
    EXPECT_NE(o.log.find("Proxy http://" + squid() + " for https://" + service_by_name() + ", from HTTPS_PROXY\n"),
              std::string::npos)
        << o.log;
}

TEST_F(SystemProxy, WithTheSettingOffTheSystemIsNotAsked)
{
    InternetSettings settings(InternetSettings::fixed_proxy, squid(), "", "");
    const Outcome o = version_query(service_by_name(), false);
    EXPECT_FALSE(answered(o)) << o.log;
    EXPECT_NE(o.log.find("Could not resolve host: ca.ormelid.test"), std::string::npos) << o.log;
    // "roxy" matches both "Proxy ..." and "No proxy ..." lines, so no proxy decision was logged at
    // all.
    EXPECT_EQ(o.log.find("roxy"), std::string::npos) << o.log;
    EXPECT_EQ(new_tunnels(), std::vector<std::string>{});
}

// Wine's settings without a value say "detect automatically"; with no WPAD server
// the exchange goes directly, and later exchanges do not look again.
TEST_F(SystemProxy, NothingSetMeansDirect)
{
    // The guard writes no value; its destructor still removes any DefaultConnectionSettings value.
    InternetSettings none;
    for (int i = 0; i < 2; ++i) {
        // The service's direct address, which is reached without squid, unlike the name that only
        // squid resolves.
        const Outcome o = version_query(windows_test::service_host("CA_SERVICE_PORT"), true);
        EXPECT_TRUE(answered(o)) << o.log;
        EXPECT_NE(o.log.find("No proxy for https://" + windows_test::service_host("CA_SERVICE_PORT") +
                             ", from the system's proxy settings, which name none\n"),
                  std::string::npos)
            << o.log;
    }
    EXPECT_EQ(new_tunnels(), std::vector<std::string>{});
}
