#include "worker/pkcs11worker.h"

#include "protocol/names.h"
#include "worker/log.h"

#include <array>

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

struct CommandEntry {
    const char* name;
    int arguments;
    void (*run)(PKCS11Worker&, std::vector<std::string>&);
};

const std::array<CommandEntry, 14> commands{{
    {command::findPKCS11Lib, 0, [](PKCS11Worker& w, auto&) { w.find_pkcs11_lib(); }},
    {command::findQSCD, 0, [](PKCS11Worker& w, auto&) { w.find_qscd(); }},
    {command::openSession, 1, [](PKCS11Worker& w, auto& a) { w.open_session(a[0]); }},
    {command::QSCDLogin, 1, [](PKCS11Worker& w, auto& a) { w.login(take_secret(a[0])); }},
    {command::keygen, 3, [](PKCS11Worker& w, auto& a) { w.gen_keys(a[0], a[1], a[2]); }},
    {command::genCSR, 0, [](PKCS11Worker& w, auto&) { w.gen_pkcs10(); }},
    {command::saveCSR, 0, [](PKCS11Worker& w, auto&) { w.save_csr(); }},
    {command::issueCertificate, 2,
     [](PKCS11Worker& w, auto& a) { w.get_cert(a[0], take_secret(a[1])); }},
    {command::importCertificate, 0, [](PKCS11Worker& w, auto&) { w.import_certs(); }},
    {command::submitCSR, 1, [](PKCS11Worker& w, auto& a) { w.submit_csr(take_secret(a[0])); }},
    {command::getAPIVersion, 0, [](PKCS11Worker& w, auto&) { w.get_api_version(); }},
    {command::findPrivateKey, 0, [](PKCS11Worker& w, auto&) { w.find_key_of_cert(); }},
    {command::restart, 0, [](PKCS11Worker& w, auto&) { w.cleanup(); }},
    {command::newRun, 0, [](PKCS11Worker& w, auto&) { w.send_message(message::runReady); }},
}};

}

void PKCS11Worker::execute_command()
{
    for (;;)
        handle_command(master.receive());
}

void PKCS11Worker::handle_command(const std::string& name)
{
    for (const CommandEntry& entry : commands) {
        if (name != entry.name)
            continue;
        std::vector<std::string> arguments;
        for (int i = 0; i < entry.arguments; ++i)
            arguments.push_back(master.receive());
        entry.run(*this, arguments);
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

void PKCS11Worker::report_failure(int icon, std::string_view title, std::string_view text)
{
    send_message(message::opFailed, {std::to_string(icon), std::string(title), std::string(text)});
}
