// Key pairs of runs that end by "restart" (Cancel, "Ανανέωση" or quitting) before
// their certificate is on the token or their request saved: destroyed only where
// no certificate can exist for them, left otherwise with the reason in the log.
// SoftHSM2 behind the test module, the local CA service, pkcs11-tool to see what
// the token keeps.

#include "fixtures/ca_service/ca_service_fixture.h"
#include "fixtures/pkcs11_test_module/test_module_control.h"
#include "fixtures/softhsm/softhsm_store.h"
#include "fixtures/test_support.h"
#include "fixtures/worker_harness.h"
#include "worker/pkcs11/module_context.h"
#include "worker/base/hex_text.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

namespace {

struct Abandoned {
    const char* name;
    // Capability letters of the "keygen" command.
    const char* capabilities;
    // What happens between the generation and the "restart".
    std::function<void(WorkerHarness&, const CaService&, TestModule&)> run;
    bool destroyed;
    // The reason logged for a pair that stays.
    const char* left_because;
};

void PrintTo(const Abandoned& row, std::ostream* out)
{
    *out << row.name;
}

void issue(WorkerHarness& h, const CaService& service)
{
    h.worker.api_host.set(service.host());
    h.run(command::issueCertificate, {"bob", "code-1"});
}

using Strings = std::vector<std::string>;

const std::string unreadable = "Η απάντηση της υπηρεσίας έκδοσης πιστοποιητικών δεν ήταν δυνατό να διαβαστεί.";

// The issue is answered as the control says, and the user is shown `report`: the
// "opFailed" strings, after details that end with `details_end` when it is given.
std::function<void(WorkerHarness&, const CaService&, TestModule&)> issue_answered(
    nlohmann::json control, Strings report, std::string details_end = {})
{
    return [=](WorkerHarness& h, const CaService& service, TestModule&) {
        h.run(command::genCSR);
        h.messages();
        service.set_control(control);
        issue(h, service);
        Strings sent = h.messages();
        if (!details_end.empty()) {
            ASSERT_GE(sent.size(), 2u);
            EXPECT_EQ(sent[0], "failureDetails");
            EXPECT_TRUE(sent[1].ends_with(details_end)) << sent[1];
            sent.erase(sent.begin(), sent.begin() + 2);
        }
        EXPECT_EQ(sent, report);
    };
}

const Abandoned abandoned[] = {
    {"request never built", "e",
     [](WorkerHarness& h, const CaService&, TestModule& module) {
         module.fail("C_Sign", CKR_DEVICE_ERROR);
         h.run(command::genCSR);
     },
     true, ""},
    {"CA service unreachable", "se",
     [](WorkerHarness& h, const CaService& service, TestModule&) {
         h.run(command::genCSR);
         // Its certificate is not one the worker trusts: nothing is sent.
         h.worker.api_host.set("127.0.0.1:" + std::to_string(service.untrusted_port()));
         h.run(command::issueCertificate, {"bob", "code-1"});
     },
     true, ""},
    {"CA service refuses", "e",
     issue_answered({{"body", R"({"Success": false, "Certificate": "", "Pkcs7": "", "Error": "no"})"}},
                    {"opFailed", "3", "Σφάλμα στην έκδοση του πιστοποιητικού", "no"}),
     true, ""},
    // Answers that are not the service's refusal: a gateway or an overloaded server
    // in front of it, or a body that says nothing. The service may still issue.
    {"gateway timeout with a JSON body of its own", "e",
     issue_answered({{"status", 504}, {"body", R"({"message": "Endpoint request timed out"})"}},
                    {"opFailed", "2", "Έκδοση πιστοποιητικού", unreadable},
                    "\nΚατάσταση HTTP: 504 Gateway Timeout"),
     false, "the CA service's answer to its request (504 Gateway Timeout) was no refusal"},
    {"bad gateway with a page", "e",
     issue_answered({{"status", 502}, {"body", "<html><body>Bad Gateway</body></html>"}, {"content_type", "text/html"}},
                    {"opFailed", "2", "Έκδοση πιστοποιητικού", unreadable},
                    "\nΚατάσταση HTTP: 502 Bad Gateway"),
     false, "the CA service's answer to its request (502 Bad Gateway) was no refusal"},
    {"no Success member", "e",
     issue_answered({{"body", R"({"Certificate": "", "Error": ""})"}},
                    {"opFailed", "2", "Έκδοση πιστοποιητικού", unreadable}, "\nΚατάσταση HTTP: 200 OK"),
     false, "the CA service's answer to its request (200 OK) was no refusal"},
    {"Success as a text", "e",
     issue_answered({{"body", R"({"Success": "false", "Error": "no"})"}},
                    {"opFailed", "2", "Έκδοση πιστοποιητικού", unreadable}, "\nΚατάσταση HTTP: 200 OK"),
     false, "the CA service's answer to its request (200 OK) was no refusal"},
    {"gzip bomb", "e",
     issue_answered({{"gzip_bomb", 50 * 1024 * 1024}},
                    {"opFailed", "2", "Έκδοση πιστοποιητικού", unreadable}, "\nΚατάσταση HTTP: 200 OK"),
     false, "the CA service's answer to its request (200 OK) was no refusal"},
    // The service's own words through an unavailable front: shown, but no proof
    // that nothing was issued.
    {"refusal with a server error", "e",
     issue_answered({{"status", 503}, {"body", R"({"Success": false, "Error": "try later"})"}},
                    {"opFailed", "3", "Σφάλμα στην έκδοση του πιστοποιητικού", "try later"}),
     false, "the CA service's answer to its request (503 Service Unavailable) was no refusal"},
    {"answer lost after sending", "e",
     [](WorkerHarness& h, const CaService& service, TestModule&) {
         h.run(command::genCSR);
         service.set_control({{"drop", "before_headers"}});
         issue(h, service);
     },
     false, "its request may have reached the CA service, whose answer was lost"},
    {"refused after an answer was lost", "se",
     [](WorkerHarness& h, const CaService& service, TestModule&) {
         h.run(command::genCSR);
         service.set_control({{"drop", "before_headers"}});
         issue(h, service);
         service.set_control({{"body", R"({"Success": false, "Certificate": "", "Pkcs7": "", "Error": "no"})"}});
         issue(h, service);
     },
     false, "its request may have reached the CA service, whose answer was lost"},
    // Logged out behind the worker's back (the token taken out and put back, say):
    // the private key is out of sight, and neither key may go.
    {"session logged out", "se",
     [](WorkerHarness& h, const CaService&, TestModule&) {
         h.run(command::genCSR);
         h.worker.pkcs11->call(&CK_FUNCTION_LIST::C_Logout, h.worker.session);
     },
     false, "it could not be destroyed"},
    {"legacy RA accepted", "e",
     [](WorkerHarness& h, const CaService& service, TestModule&) {
         h.run(command::genCSR);
         h.worker.api_host.set(service.host());
         h.run(command::submitCSR, {"auth-1"});
     },
     false, "the legacy RA accepted its request"},
    {"import failed", "e",
     [](WorkerHarness& h, const CaService& service, TestModule&) {
         h.run(command::genCSR);
         service.set_control({{"body", R"({"Success": true, "Certificate": "", "Pkcs7": "", "Error": ""})"}});
         issue(h, service);
         h.run(command::importCertificate);
     },
     false, "the CA service issued a certificate for it that is not on the token"},
};

class AbandonedPair : public ::testing::TestWithParam<Abandoned> {
protected:
    static void SetUpTestSuite() { service = std::make_unique<CaService>(); }
    static void TearDownTestSuite() { service.reset(); }
    static std::unique_ptr<CaService> service;
};

std::unique_ptr<CaService> AbandonedPair::service;

TEST_P(AbandonedPair, DestroyedOnlyWhereNoCertificateCanExist)
{
    const Abandoned& row = GetParam();
    service->set_control(nlohmann::json::object());
    EnvGuard trusted = service->trust_root();
    SoftHsmStore store;
    TestModule module;
    store.init_token("token");
    LogCapture log;
    std::string listed;
    std::string id;
    {
        WorkerHarness h({test_module_path});
        h.worker.api_key.set(Secret(std::string("key-1")));
        ASSERT_EQ(h.open_token("token"), std::vector<std::string>{"loginSuccess"});
        h.run(command::keygen, {"ECDSA", "P-256", row.capabilities});
        ASSERT_EQ(h.messages(), std::vector<std::string>{"keysGenerated"});
        id = hex_text(h.worker.key_id);
        row.run(h, *service, module);
        module.reset();
        h.run(command::restart);
        listed = store.list_objects("token");
    }

    const std::string messages = log.messages();
    if (row.destroyed) {
        EXPECT_NE(messages.find("Destroyed the key pair ID " + id + "\n"), std::string::npos) << messages;
        EXPECT_EQ(listed.find("ID:         " + id), std::string::npos) << listed;
        EXPECT_EQ(listed.find("Private Key Object"), std::string::npos) << listed;
        EXPECT_EQ(listed.find("Public Key Object"), std::string::npos) << listed;
    } else {
        EXPECT_EQ(messages.find("Destroyed the key pair"), std::string::npos) << messages;
        EXPECT_NE(messages.find("Left the key pair ID " + id + " on the token: " + row.left_because + "\n"),
                  std::string::npos)
            << messages;
        EXPECT_NE(listed.find("Private Key Object"), std::string::npos) << listed;
        EXPECT_NE(listed.find("Public Key Object"), std::string::npos) << listed;
        // A pair that stays keeps only what the user chose: no signing unless asked.
        const bool signs = listed.find("sign") != std::string::npos;
        EXPECT_EQ(signs, std::string(row.capabilities).find('s') != std::string::npos) << listed;
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, AbandonedPair, ::testing::ValuesIn(abandoned),
                         [](const ::testing::TestParamInfo<Abandoned>& info) {
                             std::string name;
                             for (char c : std::string(info.param.name))
                                 name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             return name;
                         });

}
