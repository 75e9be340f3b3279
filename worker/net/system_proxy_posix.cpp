#include "worker/net/system_proxy.h"

bool system_proxy_supported()
{
    return false;
}

std::optional<SystemProxy> system_proxy_for(const std::string&, std::string_view, std::string_view)
{
    return std::nullopt;
}
