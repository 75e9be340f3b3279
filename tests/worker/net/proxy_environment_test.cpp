#include "worker/net/proxy_environment.h"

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
