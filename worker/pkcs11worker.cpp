#include "worker/pkcs11worker.h"

#include "protocol/names.h"
#include "worker/log.h"

#include <array>
#include <chrono>
#include <exception>
#include <optional>

PKCS11Worker::PKCS11Worker() : candidate_modules{ORMELID_PKCS11_MODULE} {}

PKCS11Worker::~PKCS11Worker() = default;

namespace {

// Arguments that carry credentials are moved into a Secret and the plain copy wiped.
Secret take_secret(std::string& value)
{
    Secret secret(value);
    Secret::wipe(value);
    return secret;
}

// A failure report: "opFailed" with its icon, title and text.
struct FailureReport {
    int icon;
    const char* title;
    const char* text;
};

// Reported for a command that ended unexpectedly and has no failure report of its
// own: the token or the worker did not answer as it should.
constexpr FailureReport communication_failure{2, "Αποτυχία επικοινωνίας με την συσκευή",
                                              "Παρακαλώ ελέγξτε ότι δεν έχει αποσυνδεθεί"};

struct CommandEntry {
    const char* name;
    int arguments;
    void (*run)(PKCS11Worker&, std::vector<std::string>&);
    // The command's general failure report, sent when it ends by an exception.
    FailureReport failure = communication_failure;
};

const std::array<CommandEntry, 15> commands{{
    {command::findPKCS11Lib, 0, [](PKCS11Worker& w, auto&) { w.find_pkcs11_lib(); }},
    {command::findQSCD, 0, [](PKCS11Worker& w, auto&) { w.find_qscd(); }},
    {command::openSession, 1, [](PKCS11Worker& w, auto& a) { w.open_session(a[0]); }},
    {command::QSCDLogin, 1, [](PKCS11Worker& w, auto& a) { w.login(take_secret(a[0])); },
     {3, "Αποτυχία σύνδεσης", "Απέτυχε η σύνδεση στην ΕΔΔΥ."}},
    {command::changePIN, 1, [](PKCS11Worker& w, auto& a) { w.change_pin(take_secret(a[0])); },
     {3, "Αποτυχία σύνδεσης", "Απέτυχε η αλλαγή του PIN της ΕΔΔΥ."}},
    {command::keygen, 3, [](PKCS11Worker& w, auto& a) { w.gen_keys(a[0], a[1], a[2]); },
     {3, "Αποτυχία δημιουργίας κλειδιών", "Απέτυχε η δημιουργία των κλειδιών."}},
    {command::genCSR, 0, [](PKCS11Worker& w, auto&) { w.gen_pkcs10(); }},
    {command::saveCSR, 0, [](PKCS11Worker& w, auto&) { w.save_csr(); },
     {3, "Αποτυχία αποθήκευσης αιτήματος πιστοποιητικού", "Απέτυχε η αποθήκευση του αιτήματος πιστοποιητικού."}},
    {command::issueCertificate, 2, [](PKCS11Worker& w, auto& a) { w.get_cert(a[0], take_secret(a[1])); },
     {2, "Έκδοση πιστοποιητικού", "Απέτυχε η αποστολή του αιτήματος πιστοποιητικού."}},
    {command::importCertificate, 0, [](PKCS11Worker& w, auto&) { w.import_certs(); },
     {3, "Αποτυχία εισαγωγής πιστοποιητικού", "Απέτυχε η εισαγωγή του πιστοποιητικού στην ΕΔΔΥ."}},
    {command::submitCSR, 1, [](PKCS11Worker& w, auto& a) { w.submit_csr(take_secret(a[0])); },
     {2, "Υποβολή CSR", "Απέτυχε η αποστολή του αιτήματος πιστοποιητικού."}},
    // Its failure goes to the About window as "apiVersionFail" (see handle_command).
    {command::getAPIVersion, 0, [](PKCS11Worker& w, auto&) { w.get_api_version(); }},
    {command::findPrivateKey, 0, [](PKCS11Worker& w, auto&) { w.find_key_of_cert(); }},
    {command::restart, 0, [](PKCS11Worker& w, auto&) { w.cleanup(); }},
    {command::newRun, 0, [](PKCS11Worker& w, auto&) { w.send_message(message::runReady); }},
}};

void report_unexpected_failure(PKCS11Worker& worker, const CommandEntry& entry, std::string_view cause)
{
    logging::write("Command", entry.name, "failed unexpectedly:", cause);
    if (std::string_view(entry.name) == command::getAPIVersion)
        worker.report_api_unreachable();
    else
        worker.report_failure(entry.failure.icon, entry.failure.title, entry.failure.text);
}

}

namespace {

// How often the modules are looked at while the first page shows.
constexpr auto token_watch_interval = std::chrono::seconds(1);

}

void PKCS11Worker::execute_command()
{
    for (;;) {
        try {
            // While the first page lists tokens, the worker looks at the modules
            // whenever no command came for a while.
            std::optional<std::string> name;
            if (watching_tokens())
                name = master.receive_for(token_watch_interval);
            else
                name = master.receive();
            if (!name) {
                refresh_tokens();
                continue;
            }
            handle_command(*name);
        } catch (...) {
            // Even the report of a failed command failed (memory, most likely); the
            // worker must stay ready for the next command all the same.
        }
    }
}

void PKCS11Worker::handle_command(const std::string& name)
{
    // A command that may touch a token (the user pressed "Εκκίνηση", or the page is
    // rebuilt) ends the watch of the first page before it runs: a run never sees it.
    if (name != command::getAPIVersion)
        stop_watching_tokens();
    for (const CommandEntry& entry : commands) {
        if (name != entry.name)
            continue;
        std::vector<std::string> arguments;
        for (int i = 0; i < entry.arguments; ++i)
            arguments.push_back(master.receive());
        try {
            entry.run(*this, arguments);
        } catch (const std::exception& e) {
            // The arguments may hold the PIN or a code that was not yet taken.
            for (std::string& argument : arguments)
                Secret::wipe(argument);
            report_unexpected_failure(*this, entry, e.what());
        }
        return;
    }
    logging::write("Unknown command", name);
}

void PKCS11Worker::send_message(std::string_view name, const std::vector<std::string>& payload)
{
    slave.send(std::string(name));
    for (const std::string& value : payload)
        slave.send(value);
}

void PKCS11Worker::report_failure(int icon, std::string_view title, std::string_view text,
                                  std::string_view details)
{
    if (!details.empty())
        send_message(message::failureDetails, {std::string(details)});
    send_message(message::opFailed, {std::to_string(icon), std::string(title), std::string(text)});
}
