// What the HTTPS client reads from outside: the status line of a response with
// its reason phrase (or the standard phrase where HTTP/2 sends none), and the
// proxy lists of the environment. The input is cut into a status line and the
// values of HTTPS_PROXY and NO_PROXY.

#include "fuzz_input.h"

#include "worker/net/http_status.h"
#include "worker/net/proxy_environment.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

// setenv cannot hold a NUL; the environment's values end at the first one.
std::string environment_value(std::string text)
{
    return text.substr(0, text.find('\0'));
}

}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzInput input(data, size);
    const std::string line = input.text();
    const StatusLine status = parse_status_line(line);
    // The phrase never carries the line's end, and the status text is the code,
    // a blank and the phrase.
    check(status.reason.find_first_of("\r\n") == std::string::npos);
    check(status.reason.size() <= line.size());
    const std::string_view standard = standard_reason(status.code);
    check(standard.find_first_of("\r\n") == std::string_view::npos);
    if (status.code < 100 || status.code > 599)
        check(standard.empty());

    const std::string proxy = environment_value(input.text());
    const std::string no_proxy = environment_value(input.text());
    const std::string lower_no_proxy = environment_value(input.text());
    setenv("HTTPS_PROXY", proxy.c_str(), 1);
    setenv("NO_PROXY", no_proxy.c_str(), 1);
    setenv("no_proxy", lower_no_proxy.c_str(), 1);
    const ProxySettings settings = proxy_from_environment("443");
    // The URL given to libcurl, which quotes it in its error texts, keeps no "@"
    // after its scheme: what stood before the last one went into the credentials.
    const std::size_t scheme_end = proxy.find("://");
    const std::size_t authority = scheme_end == std::string::npos ? 0 : scheme_end + 3;
    if (const std::size_t at = proxy.rfind('@'); at != std::string::npos && at >= authority)
        check(settings.proxy.find('@', authority) == std::string::npos);
    else
        check(settings.proxy == proxy && settings.username.empty() && settings.password.empty());
    // The local host is always reached directly: by the whole list "*", or by the
    // list's own end.
    const std::string local = "localhost,127.0.0.0/8,::1";
    check(settings.no_proxy == "*" ||
          (settings.no_proxy.size() >= local.size() &&
           settings.no_proxy.compare(settings.no_proxy.size() - local.size(), local.size(), local) == 0));
    // No empty entry reaches libcurl, and "*" only as the whole list.
    check(settings.no_proxy.find(",,") == std::string::npos && settings.no_proxy.front() != ',');
    if (settings.no_proxy != "*") {
        std::string_view rest = settings.no_proxy;
        while (!rest.empty()) {
            const auto comma = rest.find(',');
            check(rest.substr(0, comma) != "*");
            rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
        }
    }
    return 0;
}
