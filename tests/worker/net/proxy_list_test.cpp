// Windows' proxy lists (its Internet settings and its PAC answers), read as Windows
// reads them. Plain text handling: tested wherever the tests run.

#include "worker/net/proxy_list.h"

#include <gtest/gtest.h>

TEST(ProxyList, TheProxyOfAnHttpsRequest)
{
    struct Case {
        const char* list;
        const char* proxy;
    };
    const Case cases[] = {
        {"proxy.corp:8080", "http://proxy.corp:8080"},
        {"http=web.corp:80;https=tls.corp:3128", "http://tls.corp:3128"},
        {"HTTPS=tls.corp:3128", "http://tls.corp:3128"},
        {"http=web.corp:80;ftp=files.corp:21", ""},
        // A scheme-less entry serves every scheme; a later https= entry still wins.
        {"any.corp:8080;https=tls.corp:3128", "http://tls.corp:3128"},
        // A PAC answer lists its proxies in order of preference.
        {"first.corp:8080; second.corp:8080", "http://first.corp:8080"},
        {"https=http://tls.corp:3128", "http://tls.corp:3128"},
        {"", ""},
        {" ; ", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(https_proxy_of(c.list), c.proxy) << c.list;
}

TEST(ProxyList, TheHostsThatBypassIt)
{
    struct Case {
        const char* list;
        const char* host;
        const char* port;
        bool bypassed;
    };
    const Case cases[] = {
        {"ca.corp.example", "ca.corp.example", "443", true},
        {"CA.Corp.Example", "ca.corp.example", "443", true},
        {"*.corp.example", "ca.corp.example", "443", true},
        {"*.corp.example", "corp.example", "443", false},
        {"10.*", "10.1.2.3", "443", true},
        {"10.*", "110.1.2.3", "443", false},
        {"<local>", "intranet", "443", true},
        {"<local>", "ca.corp.example", "443", false},
        {"other.example;*.corp.example", "ca.corp.example", "443", true},
        {"other.example *.corp.example", "ca.corp.example", "443", true},
        {"ca.corp.example:8443", "ca.corp.example", "8443", true},
        {"ca.corp.example:8443", "ca.corp.example", "443", false},
        {"https://ca.corp.example", "ca.corp.example", "443", true},
        {"", "ca.corp.example", "443", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(bypassed(c.list, c.host, c.port), c.bypassed) << c.list << " / " << c.host << ":" << c.port;
}
