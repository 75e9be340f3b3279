#include "ui/wizard/command_outbox.h"

#include "ui/widgets/secret_input.h"

#include <iterator>
#include <thread>

namespace {

// How soon a string that found no room is offered again.
constexpr int retry_interval_ms = 20;

}

CommandOutbox::CommandOutbox(SendEnd channel) : channel_(std::move(channel))
{
    retry_.setInterval(retry_interval_ms);
    QObject::connect(&retry_, &QTimer::timeout, [this] { flush(); });
}

void CommandOutbox::push_command(std::initializer_list<std::string> strings)
{
    bool first = true;
    for (const std::string& s : strings) {
        waiting_.push_back({Secret(std::string(s)), first});
        first = false;
    }
    flush();
}

void CommandOutbox::push(const Secret& argument)
{
    waiting_.push_back({argument, false});
    flush();
}

void CommandOutbox::drop(std::string_view name)
{
    for (auto at = waiting_.begin(); at != waiting_.end();) {
        if (!at->names_command || at->value.reveal() != name) {
            ++at;
            continue;
        }
        auto end = std::next(at);
        while (end != waiting_.end() && !end->names_command)
            ++end;
        at = waiting_.erase(at, end);
    }
}

void CommandOutbox::flush()
{
    // The user interface is the channel's only sender: room seen here stays until
    // this side fills it, so the send below never waits.
    while (!waiting_.empty() && channel_.room() > 0) {
        send_secret(channel_, waiting_.front().value);
        waiting_.pop_front();
    }
    if (waiting_.empty())
        retry_.stop();
    else if (!retry_.isActive())
        retry_.start();
}

bool CommandOutbox::flush_until(std::chrono::steady_clock::time_point deadline)
{
    for (;;) {
        flush();
        if (waiting_.empty())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}
