#pragma once
// Which of the worker's messages the wizard takes.
//
// The worker carries out commands one at a time in the order they were sent, and
// its messages keep that order. A new run (the page rebuilt by `restart`) sends
// "newRun" behind "restart"; every wizard message that arrives before its
// "runReady" answers a command of a run that has ended. Within the current run each
// step waits only for the answers to the command it sent last; anything else is a
// stray answer that must not move the wizard on.

#include <string>
#include <string_view>
#include <vector>

class MessageGate {
public:
    enum class Verdict {
        take,         // react to it
        ended_run,    // answers a command of a run that has ended
        not_awaited,  // belongs to this run, but no step waits for it now
        run_ready,    // the marker of a run: nothing more to do
    };

    // The wizard sent this command (its name); its answers are awaited from now on.
    void sent(std::string_view command);
    // A new run begins behind "newRun": messages are dropped until its "runReady".
    void new_run();
    // Whether a "newRun" still awaits its "runReady".
    bool run_pending() const { return markers_due_ > 0; }
    // Decides about a message whose name has just been taken.
    Verdict judge(std::string_view message);

    // Whether the wizard reacts to this message name (as opposed to the About
    // window's messages and unknown names, which are none of a run's business).
    static bool belongs_to_wizard(std::string_view message);
    // How many payload strings follow a wizard message's name.
    static int payload_of(std::string_view message);

private:
    int markers_due_ = 0;
    std::vector<std::string_view> awaited_;
    // The page's token search has begun: its "QSCDFound" and "QSCDRemoved" messages
    // may go on arriving while a run is under way (sent before the worker took
    // "openSession"), and each one counts.
    bool listing_tokens_ = false;
};

class ReceiveEnd;

// Takes and forgets the payload of a dropped wizard message, and logs it.
void drop_message(const ReceiveEnd& messages, const std::string& name, MessageGate::Verdict why);
