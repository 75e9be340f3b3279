#pragma once
// The proxy lists of Windows' Internet settings and of its PAC answers, read the way
// Windows reads them: the proxy for an HTTPS request, and the hosts that bypass it.

#include <string>
#include <string_view>

// "host:port" for every scheme; "http=h:p;https=h2:p2" per scheme; several entries
// separated by ";" or blanks, the first that serves HTTPS winning. The proxy of an
// HTTPS request, as "http://host:port" (a proxy is spoken to in plain HTTP and
// tunnels), or empty when the list names none for HTTPS.
std::string https_proxy_of(std::string_view list);

// Whether the bypass list ("*.corp.example;10.*;<local>", separated by ";" or blanks)
// names the host: "*" stands for any run of characters, "<local>" for every name
// without a dot, letter case aside. An entry with a port ("host:8443") counts only
// for that port; a scheme before an entry ("https://host") is left aside.
bool bypassed(std::string_view list, std::string_view host, std::string_view port);
