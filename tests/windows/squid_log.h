#pragma once
// What the proxy tests read of the squid that with_squid.sh runs: its address, the CA
// service's name as only squid resolves it, and the CONNECTs of its access log.

#include "fixtures/test_support.h"
#include "system_store.h"

#include <chrono>
#include <cstddef>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace squid_log {

inline std::string squid()
{
    return "127.0.0.1:" + windows_test::setting("SQUID_PORT");
}

inline std::string service_by_name()
{
    return "ca.ormelid.test:" + windows_test::setting("CA_SERVICE_PORT");
}

// The access log's field that a test looks at beside the status.
enum class Field : std::size_t { url = 6, user = 7 };

// "CODE/STATUS FIELD" of each CONNECT in the access log, which squid writes once a
// tunnel is closed or refused: waits up to 5 s for at least `at_least` of them.
inline std::vector<std::string> connects(std::size_t at_least, Field field)
{
    const auto column = static_cast<std::size_t>(field);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        std::vector<std::string> found;
        std::istringstream log(read_file(windows_test::setting("SQUID_ACCESS_LOG")));
        for (std::string line; std::getline(log, line);) {
            std::istringstream words(line);
            std::vector<std::string> w{std::istream_iterator<std::string>(words), {}};
            if (w.size() > column && w[5] == "CONNECT")
                found.push_back(w[3] + " " + w[column]);
        }
        if (found.size() >= at_least || std::chrono::steady_clock::now() > deadline)
            return found;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

}
