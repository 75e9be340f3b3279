// How the worker fares when the CA service answers the version query with a huge
// body: the time until it reports and the process's peak resident memory.
//
//     large_answer_bench [MiB]     (default 1024, the announced answer's size)
//
// Not a test: the figures depend on the machine. Run it by hand.

#include "fixtures/ca_service/ca_service_fixture.h"
#include "fixtures/test_support.h"
#include "worker/pkcs11worker.h"

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

long peak_rss_kib()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

}

int main(int argc, char** argv)
{
    const long long mib = argc > 1 ? std::atoll(argv[1]) : 1024;
    TempDir home;
    EnvGuard no_proxy("HTTPS_PROXY", std::nullopt);
    CaService service;
    EnvGuard trust = service.trust_root();
    LogCapture log;
    auto commands = std::make_shared<Channel>(8);
    auto messages = std::make_shared<Channel>(8);
    PKCS11Worker worker;
    worker.master = ReceiveEnd(commands);
    worker.slave = SendEnd(messages);
    worker.api_key.set(Secret(std::string("bench-key")));
    worker.api_host.set(service.host());

    struct Answer {
        std::string name;
        nlohmann::json control;
    };
    // With its length announced, and as a chunked body without end.
    const Answer answers[] = {
        {std::to_string(mib) + " MiB with its length announced", {{"body_size", mib * 1024 * 1024}}},
        {"a chunked body without end", {{"endless", true}}},
    };
    for (const Answer& answer : answers) {
        service.set_control(answer.control);
        const long before = peak_rss_kib();
        const auto start = std::chrono::steady_clock::now();
        worker.get_api_version();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const long after = peak_rss_kib();

        std::string reply;
        while (auto value = messages->receive_for(std::chrono::milliseconds(0)))
            reply += (reply.empty() ? "" : " | ") + *value;
        std::printf("%s: %.2f s, peak RSS %.1f MiB (%.1f MiB before the query)\nreply: %s\n",
                    answer.name.c_str(), seconds, after / 1024.0, before / 1024.0, reply.c_str());
    }
    std::printf("log:\n%s", log.messages().c_str());
    return 0;
}
