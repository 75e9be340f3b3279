/*
 * Exercises the bounded string queue that a SendEnd and a ReceiveEnd share through one shared_ptr:
 * strings come out in the order sent, a send into a full queue waits until a receive frees a slot,
 * the timed receive and send give up after their limit, and the two named capacities hold three
 * and five strings.
 */
#include "protocol/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace std::chrono_literals;

TEST(Channel, KeepsOrderAndWaitsWhileFull)
{
    auto channel = std::make_shared<Channel>(command_channel_capacity);
    SendEnd out(channel);
    ReceiveEnd in(channel);
    for (const char* s : {"keygen", "RSA", "2048"})
        out.send(s);

    // The fourth string of "keygen" waits until the receiver takes the first.
    std::atomic<bool> sent{false};
    std::thread sender([&] {
        out.send("sew");
        sent = true;
    });
    // The sleep only gives the sender time to block; with three strings already in a channel of
    // capacity three, the fourth send must still be waiting here.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(sent);
    EXPECT_EQ(in.receive(), "keygen");
    sender.join();
    EXPECT_TRUE(sent);
    EXPECT_EQ(in.receive(), "RSA");
    EXPECT_EQ(in.receive(), "2048");
    EXPECT_EQ(in.receive(), "sew");
}

TEST(Channel, ReceiveForGivesUpOnAnEmptyChannelAndWaitsForALateOne)
{
    auto channel = std::make_shared<Channel>(message_channel_capacity);
    ReceiveEnd in(channel);
    auto begin = std::chrono::steady_clock::now();
    // On an empty channel receive_for returns something false, and only after at least the whole
    // timeout has passed.
    EXPECT_FALSE(in.receive_for(10ms));
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 10ms);

    std::thread late([&] {
        std::this_thread::sleep_for(20ms);
        channel->send("QSCDNotFound");
    });
    EXPECT_EQ(in.receive(), "QSCDNotFound");
    late.join();
}

TEST(Channel, CapacitiesAreThreeAndFive)
{
    for (auto [capacity, expected] : {std::pair{command_channel_capacity, 3u},
                                      std::pair{message_channel_capacity, 5u}}) {
        auto channel = std::make_shared<Channel>(capacity);
        for (std::size_t i = 0; i < expected; ++i)
            ASSERT_TRUE(channel->send_for("x", 1ms));
        // One send past capacity times out and leaves the count unchanged.
        EXPECT_FALSE(channel->send_for("one too many", 10ms));
        EXPECT_EQ(channel->size(), expected);
    }
}
