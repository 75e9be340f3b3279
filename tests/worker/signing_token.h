#pragma once
// A SoftHSM2 token on which the worker is logged in, through the recording test module
// unless told otherwise, with helpers to read what the token signer did and to have
// the peer tool look at the requests it made.

#include "fixtures/pkcs11_test_module/test_module_control.h"
#include "fixtures/softhsm/run_program.h"
#include "fixtures/softhsm/softhsm_store.h"
#include "fixtures/test_support.h"
#include "fixtures/worker_harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

// The PIN of the test tokens: no base64 character could spell it, so a log holding
// requests still never shows it by chance.
inline const std::string signing_pin = "p#n!";

struct SigningToken {
    SoftHsmStore store;
    TestModule module;
    LogCapture log;
    WorkerHarness h;

    explicit SigningToken(const std::string& module_path = test_module_path, const std::string& label = "token")
        : h({module_path})
    {
        store.init_token(label, signing_pin);
        EXPECT_EQ(h.open_token(label, signing_pin), std::vector<std::string>{"loginSuccess"});
        module.clear_record();
    }

    // "keygen" for a signing key pair; the record starts afresh after it.
    void generate(const std::string& type, const std::string& parameter)
    {
        h.run("keygen", {type, parameter, "s"});
        ASSERT_EQ(h.messages(), std::vector<std::string>{"keysGenerated"}) << type << " " << parameter;
        module.clear_record();
    }
};

// The handles of the sessions that the token signer opened: read-only ones.
inline std::vector<std::string> signer_sessions(const TestModule& module)
{
    std::vector<std::string> sessions;
    for (const RecordedCall& open : module.calls("C_OpenSession")) {
        if (open.rv == CKR_OK && open.field("flags") == "0x4")
            sessions.push_back(open.field("session"));
    }
    return sessions;
}

inline std::vector<std::string> closed_sessions(const TestModule& module)
{
    std::vector<std::string> sessions;
    for (const RecordedCall& close : module.calls("C_CloseSession"))
        sessions.push_back(close.field("session"));
    return sessions;
}

// The calls made on one session, in order.
inline std::vector<RecordedCall> calls_on(const TestModule& module, const std::string& session)
{
    std::vector<RecordedCall> on;
    for (RecordedCall& call : module.calls()) {
        auto field = call.fields.find("session");
        if (field != call.fields.end() && field->second == session)
            on.push_back(std::move(call));
    }
    return on;
}

inline std::vector<std::string> names_of(const std::vector<RecordedCall>& calls)
{
    std::vector<std::string> names;
    for (const RecordedCall& call : calls)
        names.push_back(call.function);
    return names;
}

// The usage words of the private key with this label in a pkcs11-tool --list-objects
// listing ("none" when it has none); empty when there is no such key.
inline std::set<std::string> private_key_usage(const std::string& listing, const std::string& label)
{
    std::istringstream lines(listing);
    std::string line;
    bool private_key = false, labelled = false;
    while (std::getline(lines, line)) {
        if (!line.empty() && line[0] != ' ') {
            private_key = line.rfind("Private Key Object", 0) == 0;
            labelled = false;
            continue;
        }
        std::size_t colon = line.find(':');
        if (!private_key || colon == std::string::npos)
            continue;
        std::string field = line.substr(line.find_first_not_of(' '), colon - line.find_first_not_of(' '));
        std::string value = line.substr(line.find_first_not_of(' ', colon + 1) == std::string::npos
                                            ? line.size()
                                            : line.find_first_not_of(' ', colon + 1));
        if (field == "label")
            labelled = value == label;
        if (field == "Usage" && labelled) {
            std::set<std::string> words;
            std::istringstream list(value);
            std::string word;
            while (std::getline(list, word, ','))
                words.insert(word.substr(word.find_first_not_of(' ')));
            return words;
        }
    }
    return {};
}

// `openssl req` on the request text, with the options given.
inline ProgramResult openssl_req(const std::string& pem, const std::vector<std::string>& options)
{
    TempDir dir;
    const std::string file = (dir.path() / "request.pem").string();
    std::ofstream(file, std::ios::binary) << pem;
    std::vector<std::string> arguments{"openssl", "req", "-in", file};
    arguments.insert(arguments.end(), options.begin(), options.end());
    return run_program(arguments);
}
