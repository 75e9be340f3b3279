// The login to a proxy that asks for one, behind squid asking for NTLM (with_squid.sh
// ntlm; its helper takes any well-formed NTLM login). A proxy URL without a user gets
// the Windows session's own login through SSPI; one with a user gets Basic with that
// user, never the session's login. Under wine the session's login exists only where
// wine has an NTLM package (it needs Samba's ntlm_auth and a logon cache): without
// one, the client's offer ends at SSPI and the proxy's refusal stands.

#define SECURITY_WIN32
#include "fixtures/test_support.h"
#include "squid_log.h"
#include "system_store.h"
#include "worker/net/https_client.h"

#include <security.h>

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>

using windows_test::setting;

namespace {

using squid_log::service_by_name;
using squid_log::squid;

// "STATUS USER" of each CONNECT that squid logged.
std::vector<std::string> connects(std::size_t at_least)
{
    return squid_log::connects(at_least, squid_log::Field::user);
}

// Whether this system's SSPI can make an NTLM login for the session's user.
bool session_ntlm_login()
{
    CredHandle credentials;
    TimeStamp expiry;
    if (AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(L"NTLM"), SECPKG_CRED_OUTBOUND, nullptr, nullptr,
                                  nullptr, nullptr, &credentials, &expiry) != SEC_E_OK)
        return false;
    FreeCredentialsHandle(&credentials);
    return true;
}

HttpsResult version_query_through(const std::string& proxy)
{
    EnvGuard variable("HTTPS_PROXY", proxy);
    HttpsClient client;
    return client.get("https://" + service_by_name() + "/ca/v1/version?APIKey=windows-test-key");
}

class ProxyLogin : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(setting("SQUID_PORT").empty()) << "no proxy named in SQUID_PORT (with_squid.sh)"; }
    windows_test::SystemStoreCertificate root{L"Root", windows_test::service_root_der()};
};

}

TEST(ProxyLoginBuild, LibcurlLogsInThroughSspi)
{
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    EXPECT_TRUE(info->features & CURL_VERSION_SSPI);
    EXPECT_TRUE(info->features & CURL_VERSION_NTLM);
    EXPECT_TRUE(info->features & CURL_VERSION_SPNEGO);
}

TEST_F(ProxyLogin, WithoutAUserTheSessionsLoginIsOffered)
{
    const std::size_t before = connects(0).size();
    const HttpsResult result = version_query_through("http://" + squid());
    const std::vector<std::string> all = connects(before + 1);
    ASSERT_GT(all.size(), before);
    const std::string last = all.back();
    if (session_ntlm_login()) {
        EXPECT_FALSE(result.transport_error) << *result.transport_error;
        EXPECT_TRUE(last.starts_with("TCP_TUNNEL/200 ") && last != "TCP_TUNNEL/200 -") << last;
    } else {
        std::cout << "this system's SSPI has no NTLM login for the session (wine without Samba's ntlm_auth): "
                     "the proxy's refusal stands\n";
        ASSERT_TRUE(result.transport_error);
        EXPECT_NE(result.transport_error->find("407"), std::string::npos) << *result.transport_error;
        EXPECT_EQ(last, "TCP_DENIED/407 -");
    }
}

TEST_F(ProxyLogin, AUserInTheUrlIsSentByBasicOnly)
{
    const std::size_t before = connects(0).size();
    const HttpsResult result = version_query_through("http://proxy.user:pr0xyS3cret@" + squid());
    // The proxy takes NTLM alone; Basic is all the client offers for a named user.
    ASSERT_TRUE(result.transport_error);
    EXPECT_NE(result.transport_error->find("407"), std::string::npos) << *result.transport_error;
    EXPECT_EQ(result.transport_error->find("pr0xyS3cret"), std::string::npos) << *result.transport_error;
    const std::vector<std::string> all = connects(before + 1);
    ASSERT_GT(all.size(), before);
    EXPECT_EQ(all.back(), "TCP_DENIED/407 -");
}
