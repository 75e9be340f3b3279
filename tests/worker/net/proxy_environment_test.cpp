#include "worker/net/proxy_environment.h"

#include "fixtures/test_support.h"

#include <gtest/gtest.h>

TEST(ProxyEnvironment, CredentialsAreTakenOutOfTheProxyUrl)
{
    struct Case {
        std::string url;
        std::string proxy;
        std::string username;
        std::string password;
    };
    const Case cases[] = {
        {"http://127.0.0.1:3128", "http://127.0.0.1:3128", "", ""},
        {"http://alice:s3cret@proxy:3128", "http://proxy:3128", "alice", "s3cret"},
        {"proxy:3128", "proxy:3128", "", ""},
        {"alice:s3cret@proxy:3128", "proxy:3128", "alice", "s3cret"},
        {"http://alice@proxy", "http://proxy", "alice", ""},
        {"http://alice:@proxy", "http://proxy", "alice", ""},
        {"http://:s3cret@proxy", "http://proxy", "", "s3cret"},
        // Percent-encoding is undone; a "%" without two hexadecimal digits stays.
        {"http://al%40ice:s%3A3%2fcret%zz%4@proxy", "http://proxy", "al@ice", "s:3/cret%zz%4"},
        // Malformed: whatever stands before the last "@" is the credentials, and
        // none of it is left in the URL.
        {"http://alice:s3 cret@proxy:99999", "http://proxy:99999", "alice", "s3 cret"},
        {"http://alice:s3/cr#et@proxy", "http://proxy", "alice", "s3/cr#et"},
        {"http://alice:s3cret@@[::1", "http://[::1", "alice", "s3cret@"},
        {"gopher://alice:s3cret@", "gopher://", "alice", "s3cret"},
        {"@[::1", "[::1", "", ""},
    };
    for (const Case& c : cases) {
        const ProxySettings settings = split_proxy_credentials(c.url);
        EXPECT_EQ(settings.proxy, c.proxy) << c.url;
        EXPECT_EQ(settings.username.reveal(), c.username) << c.url;
        EXPECT_EQ(settings.password.reveal(), c.password) << c.url;
    }
}

TEST(ProxyEnvironment, NoProxyEntriesWithAPortCountForThatPortOnly)
{
    const std::string local = "localhost,127.0.0.0/8,::1";
    struct Case {
        std::string list;
        std::string for_443;
    };
    const Case cases[] = {
        {"ca.example:443", "ca.example," + local},
        {"ca.example:8443", local},
        {"ca.example:443, other:80, plain, [::2]:443, [::3]:80, ::4, [::5], 10.0.0.0/8",
         "ca.example,plain,::2,::4,[::5],10.0.0.0/8," + local},
        // Not a port: handed on as it is.
        {"host:https", "host:https," + local},
    };
    EnvGuard proxy("HTTPS_PROXY", "http://proxy:3128");
    EnvGuard lower("no_proxy", std::nullopt);
    for (const Case& c : cases) {
        EnvGuard list("NO_PROXY", c.list);
        EXPECT_EQ(proxy_from_environment("443").no_proxy, c.for_443) << c.list;
    }
}
