#pragma once
// The user interface's side of the command channel. The worker may be busy for long
// (a token call, a slow service) while the user goes on pressing buttons; the
// channel has room for three strings only. Commands that do not fit wait here, in
// order, and a timer hands them on as room comes free: the user-interface thread
// never waits on the channel, so its event loop keeps running whatever the worker
// does.

#include "protocol/channel.h"
#include "worker/base/secret.h"

#include <QTimer>

#include <chrono>
#include <deque>
#include <string>

class CommandOutbox {
public:
    explicit CommandOutbox(SendEnd channel);
    CommandOutbox(const CommandOutbox&) = delete;
    CommandOutbox& operator=(const CommandOutbox&) = delete;

    // Queues one string of a command and hands on what fits at once. Every string is
    // kept as a Secret, so a PIN or a code waiting here is wiped when it leaves.
    void push(const std::string& value);
    void push(const Secret& value);
    // Hands on what the channel has room for, without waiting.
    void flush();
    // Hands on everything, waiting for room until the deadline; whether all went.
    bool flush_until(std::chrono::steady_clock::time_point deadline);
    // Strings still waiting here.
    std::size_t waiting() const { return waiting_.size(); }

private:
    SendEnd channel_;
    std::deque<Secret> waiting_;
    QTimer retry_;
};
