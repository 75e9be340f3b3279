// The API key and host are written by the user interface while the worker may be
// reading them for a CA service call: every read must be one whole written value.

#include "worker/pkcs11worker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

// Lengths on both sides of the short-string buffer, so that a torn copy would mix
// an inline value with a heap one.
std::vector<std::string> written_values(char letter)
{
    std::vector<std::string> values{""};
    for (std::size_t length : {1, 7, 15, 16, 23, 64, 4096})
        values.push_back(std::string(length, letter) + std::to_string(length));
    return values;
}

bool is_one_of(const std::vector<std::string>& values, const std::string& value)
{
    return std::find(values.begin(), values.end(), value) != values.end();
}

}

TEST(ApiHandOver, EveryReadIsOneWholeWrittenValue)
{
    const std::vector<std::string> hosts = written_values('h');
    const std::vector<std::string> keys = written_values('k');
    constexpr int rounds = 100000;
    // Both threads start together, so their rounds overlap. (Spinning rather than a
    // std::latch: the mingw build's atomic wait can miss the wake-up and hang.)
    std::atomic<int> arrived = 0;
    auto start_together = [&arrived] {
        ++arrived;
        while (arrived.load() < 2)
            std::this_thread::yield();
    };
    PKCS11Worker worker;

    std::thread user_interface([&] {
        start_together();
        for (int i = 0; i < rounds; ++i) {
            worker.api_key.set(Secret(keys[i % keys.size()]));
            worker.api_host.set(hosts[(i * 3) % hosts.size()]);
        }
    });
    int torn_hosts = 0;
    int torn_keys = 0;
    std::thread worker_task([&] {
        start_together();
        for (int i = 0; i < rounds; ++i) {
            if (!is_one_of(hosts, worker.api_host.get()))
                ++torn_hosts;
            if (!is_one_of(keys, worker.api_key.get().reveal()))
                ++torn_keys;
        }
    });
    user_interface.join();
    worker_task.join();

    EXPECT_EQ(torn_hosts, 0);
    EXPECT_EQ(torn_keys, 0);
    EXPECT_EQ(worker.api_host.get(), hosts[((rounds - 1) * 3) % hosts.size()]);
    EXPECT_EQ(worker.api_key.get().reveal(), keys[(rounds - 1) % keys.size()]);
}

// At start the key may still be on its way from the credential store: the worker's
// reads wait for it, the user interface's do not.
TEST(ApiHandOver, AnAnnouncedKeyIsAwaitedByTheWorkerOnly)
{
    PKCS11Worker worker;
    worker.api_key.expect();
    std::atomic<bool> read = false;
    std::string seen;
    std::thread worker_task([&] {
        seen = worker.api_key.wait_get().reveal();
        read = true;
    });
    EXPECT_TRUE(worker.api_key.get().empty());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(read);
    worker.api_key.set(Secret(std::string("stored key")));
    worker_task.join();
    EXPECT_EQ(seen, "stored key");
    EXPECT_FALSE(worker.api_key.expected());
}
