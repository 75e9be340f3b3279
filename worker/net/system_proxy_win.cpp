#include "worker/net/system_proxy.h"

#include "worker/net/proxy_list.h"

#include <windows.h>
#include <winhttp.h>

#include <atomic>
#include <memory>

namespace {

struct GlobalText {
    wchar_t* text = nullptr;
    ~GlobalText()
    {
        if (text)
            GlobalFree(text);
    }
};

std::string narrow(const wchar_t* text)
{
    if (!text || !*text)
        return {};
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string result(static_cast<std::size_t>(size > 0 ? size - 1 : 0), '\0');
    if (size > 1)
        WideCharToMultiByte(CP_UTF8, 0, text, -1, result.data(), size, nullptr, nullptr);
    return result;
}

std::wstring wide(const std::string& text)
{
    const int size = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    std::wstring result(static_cast<std::size_t>(size > 0 ? size - 1 : 0), L'\0');
    if (size > 1)
        MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, result.data(), size);
    return result;
}

// The WinHTTP session that runs PAC scripts, made once; it keeps the script it fetched.
HINTERNET script_session()
{
    static const HINTERNET session = [] {
        HINTERNET s = WinHttpOpen(L"ormelid", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                  WINHTTP_NO_PROXY_BYPASS, 0);
        // Fetching the PAC file must not hold an exchange for long.
        if (s)
            WinHttpSetTimeouts(s, 5000, 5000, 5000, 5000);
        return s;
    }();
    return session;
}

// Automatic discovery that found nothing is not tried again in this run: with no
// WPAD server on the network every try waits for name look-ups that fail.
std::atomic<bool> discovery_found_nothing{false};

// The proxy that a PAC script gives for the URL; nothing when there is no script to
// run (none found, none fetched).
std::optional<SystemProxy> proxy_by_script(const std::string& url, std::string_view host, std::string_view port,
                                           bool detect, const wchar_t* script_url)
{
    WINHTTP_AUTOPROXY_OPTIONS options{};
    if (script_url) {
        options.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
        options.lpszAutoConfigUrl = script_url;
    }
    const bool detecting = detect && !discovery_found_nothing.load();
    if (detecting) {
        options.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
        options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    }
    if (!options.dwFlags || !script_session())
        return std::nullopt;
    options.fAutoLogonIfChallenged = TRUE;
    WINHTTP_PROXY_INFO info{};
    if (!WinHttpGetProxyForUrl(script_session(), wide(url).c_str(), &options, &info)) {
        if (detecting && !script_url)
            discovery_found_nothing = true;
        return std::nullopt;
    }
    GlobalText proxy{info.lpszProxy};
    GlobalText bypass{info.lpszProxyBypass};
    const std::string source = script_url ? "the PAC file " + narrow(script_url) : std::string("the PAC file found by WPAD");
    if (info.dwAccessType != WINHTTP_ACCESS_TYPE_NAMED_PROXY || bypassed(narrow(bypass.text), host, port))
        return SystemProxy{"", source};
    return SystemProxy{https_proxy_of(narrow(proxy.text)), source};
}

}

bool system_proxy_supported()
{
    return true;
}

std::optional<SystemProxy> system_proxy_for(const std::string& url, std::string_view host, std::string_view port)
{
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG settings{};
    if (!WinHttpGetIEProxyConfigForCurrentUser(&settings))
        return SystemProxy{"", "the system's proxy settings, which could not be read"};
    GlobalText script{settings.lpszAutoConfigUrl};
    GlobalText fixed{settings.lpszProxy};
    GlobalText bypass{settings.lpszProxyBypass};
    // As Windows does: the script first, the fixed proxy when no script serves.
    if (std::optional<SystemProxy> chosen = proxy_by_script(url, host, port, settings.fAutoDetect, script.text))
        return chosen;
    const std::string fixed_list = narrow(fixed.text);
    if (fixed_list.empty())
        return SystemProxy{"", "the system's proxy settings, which name none"};
    if (bypassed(narrow(bypass.text), host, port))
        return SystemProxy{"", "the system's proxy settings, whose bypass list names the host"};
    return SystemProxy{https_proxy_of(fixed_list), "the system's proxy settings"};
}
