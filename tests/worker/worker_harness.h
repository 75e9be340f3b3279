#pragma once
// A worker driven without threads: each command is run as the command loop runs it,
// and the messages it sends wait in a roomy channel until the test takes them.

#include "protocol/names.h"
#include "worker/pkcs11worker.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

class WorkerHarness {
public:
    explicit WorkerHarness(std::vector<std::string> modules)
    {
        worker.master = ReceiveEnd(commands);
        worker.slave = SendEnd(message_channel);
        worker.candidate_modules = std::move(modules);
    }
    // The module is finalized before the test's token store goes away.
    ~WorkerHarness() { worker.cleanup(); }
    WorkerHarness(const WorkerHarness&) = delete;
    WorkerHarness& operator=(const WorkerHarness&) = delete;

    void run(const std::string& name, const std::vector<std::string>& arguments = {})
    {
        for (const std::string& argument : arguments)
            commands->send(argument);
        worker.handle_command(name);
    }

    // Every string sent since the last call, in order.
    std::vector<std::string> messages()
    {
        std::vector<std::string> strings;
        while (auto next = message_channel->receive_for(std::chrono::nanoseconds(0)))
            strings.push_back(*next);
        return strings;
    }

    // "findPKCS11Lib" and "findQSCD"; gives the four texts of every "QSCDFound".
    std::vector<std::vector<std::string>> discover()
    {
        run(command::findPKCS11Lib);
        run(command::findQSCD);
        std::vector<std::string> strings = messages();
        std::vector<std::vector<std::string>> found;
        for (std::size_t i = 0; i < strings.size(); ++i) {
            if (strings[i] == message::QSCDFound && i + 4 < strings.size()) {
                found.push_back({strings.begin() + i + 1, strings.begin() + i + 5});
                i += 4;
            }
        }
        return found;
    }

    // Discovery, then a session on the token with this label, logged in with the PIN;
    // gives the messages of the last step.
    std::vector<std::string> open_token(const std::string& label, const std::string& pin = "1234")
    {
        std::vector<std::vector<std::string>> found = discover();
        std::size_t index = 0;
        while (index < found.size() && found[index][0] != label)
            ++index;
        run(command::openSession, {std::to_string(index)});
        messages();
        run(command::QSCDLogin, {pin});
        return messages();
    }

    std::shared_ptr<Channel> commands = std::make_shared<Channel>(64);
    std::shared_ptr<Channel> message_channel = std::make_shared<Channel>(64);
    PKCS11Worker worker;
};

// The four strings of an "opFailed" message.
inline std::vector<std::string> op_failed(const std::string& icon, const std::string& title,
                                          const std::string& text)
{
    return {message::opFailed, icon, title, text};
}
