#include "ui/wizard/message_gate.h"

#include "protocol/channel.h"
#include "protocol/names.h"
#include "worker/log.h"

#include <algorithm>
#include <array>
#include <utility>

namespace {

struct Answers {
    const char* command;
    std::vector<std::string_view> messages;
};

// Every command of the wizard can fail with "opFailed", the two searches too when
// something unforeseen stops them; "failureDetails" may come right before it. A
// session's opening may be preceded by "pinStatus" and "pinPad", a login by
// "pinStatus", and every command that may wait for a PIN typed on the reader by
// "pinPadLogin".
const std::array<Answers, 11>& answers()
{
    static const std::array<Answers, 11> table{{
        {command::findPKCS11Lib,
         {message::pkcs11libsFound, message::pkcs11libsNotFound, message::pkcs11libOnly32Bit, message::failureDetails,
          message::opFailed}},
        {command::findQSCD,
         {message::QSCDFound, message::QSCDNotFound, message::pkcs11libOnly32Bit, message::failureDetails,
          message::opFailed}},
        {command::openSession, {message::pinStatus, message::pinPad, message::sessionOpened, message::failureDetails, message::opFailed}},
        {command::QSCDLogin,
         {message::pinPadLogin, message::pinStatus, message::loginSuccess, message::pinChangeRequired,
          message::failureDetails, message::opFailed}},
        {command::changePIN, {message::pinPadLogin, message::loginSuccess, message::failureDetails, message::opFailed}},
        {command::keygen, {message::keysGenerated, message::failureDetails, message::opFailed}},
        {command::genCSR, {message::pinPadLogin, message::csrGenerated, message::failureDetails, message::opFailed}},
        {command::saveCSR, {message::csrSaved, message::failureDetails, message::opFailed}},
        {command::issueCertificate, {message::certificateReceived, message::failureDetails, message::opFailed}},
        {command::importCertificate, {message::certsImported, message::failureDetails, message::opFailed}},
        {command::submitCSR, {message::CSRsubmitted, message::failureDetails, message::opFailed}},
    }};
    return table;
}

const std::array<std::pair<std::string_view, int>, 20> wizard_messages{{
    {message::pinStatus, 1},
    {message::failureDetails, 1},
    {message::pinPad, 0},
    {message::pinPadLogin, 0},
    {message::pinChangeRequired, 2},
    {message::pkcs11libsFound, 0},
    {message::pkcs11libsNotFound, 0},
    {message::QSCDFound, 4},
    {message::QSCDNotFound, 0},
    {message::pkcs11libOnly32Bit, 0},
    {message::QSCDRemoved, 1},
    {message::sessionOpened, 0},
    {message::loginSuccess, 0},
    {message::keysGenerated, 0},
    {message::csrGenerated, 0},
    {message::csrSaved, 0},
    {message::CSRsubmitted, 0},
    {message::certificateReceived, 0},
    {message::certsImported, 0},
    {message::opFailed, 3},
}};

}

void MessageGate::sent(std::string_view command)
{
    if (command == command::restart) {
        awaited_.clear();
        listing_tokens_ = false;
        return;
    }
    for (const Answers& entry : answers()) {
        if (command == entry.command) {
            awaited_ = entry.messages;
            if (command == command::findQSCD)
                listing_tokens_ = true;
            return;
        }
    }
    // "getAPIVersion" and "newRun" are answered apart from the wizard's steps.
}

void MessageGate::new_run()
{
    ++markers_due_;
}

MessageGate::Verdict MessageGate::judge(std::string_view message)
{
    if (message == message::runReady) {
        if (markers_due_ > 0)
            --markers_due_;
        return Verdict::run_ready;
    }
    if (!belongs_to_wizard(message))
        return Verdict::take;
    if (markers_due_ > 0)
        return Verdict::ended_run;
    if ((message == message::QSCDFound || message == message::QSCDRemoved) && listing_tokens_)
        return Verdict::take;
    if (std::find(awaited_.begin(), awaited_.end(), message) == awaited_.end())
        return Verdict::not_awaited;
    // The token's PIN state, the PIN pad and a failure's details only come ahead of the
    // command's answer.
    if (message == message::pinStatus || message == message::pinPad || message == message::pinPadLogin ||
        message == message::failureDetails)
        return Verdict::take;
    // One answer per command: the step that reacts sends the next command, if any.
    awaited_.clear();
    return Verdict::take;
}

bool MessageGate::belongs_to_wizard(std::string_view message)
{
    return payload_of(message) >= 0;
}

int MessageGate::payload_of(std::string_view message)
{
    for (const auto& [name, payload] : wizard_messages)
        if (name == message)
            return payload;
    return -1;
}

void drop_message(const ReceiveEnd& messages, const std::string& name, MessageGate::Verdict why)
{
    for (int i = MessageGate::payload_of(name); i > 0; --i)
        messages.receive();
    if (why == MessageGate::Verdict::ended_run)
        logging::write("Dropped message", name, "of an ended run");
    else
        logging::write("Dropped message", name, "that no step awaits");
}
