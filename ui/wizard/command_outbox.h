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
#include <initializer_list>
#include <string>
#include <string_view>

class CommandOutbox {
public:
    explicit CommandOutbox(SendEnd channel);
    CommandOutbox(const CommandOutbox&) = delete;
    CommandOutbox& operator=(const CommandOutbox&) = delete;

    // Queues a command's name and its arguments, or further arguments of the command
    // queued last, and hands on what fits at once. Every string is kept as a Secret,
    // so a PIN or a code waiting here is wiped when it leaves.
    void push_command(std::initializer_list<std::string> strings);
    void push(const Secret& argument);
    // Takes back every command of this name still waiting here, with its arguments.
    void drop(std::string_view name);
    // Hands on what the channel has room for, without waiting.
    void flush();
    // Hands on everything, waiting for room until the deadline; whether all went.
    bool flush_until(std::chrono::steady_clock::time_point deadline);
    // Strings still waiting here.
    std::size_t waiting() const { return waiting_.size(); }

private:
    struct Waiting {
        Secret value;
        bool names_command = false;
    };
    SendEnd channel_;
    std::deque<Waiting> waiting_;
    QTimer retry_;
};
