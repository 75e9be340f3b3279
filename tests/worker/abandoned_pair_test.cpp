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
     [](WorkerHarness& h, const CaService& service, TestModule&) {
         h.run(command::genCSR);
         service.set_control({{"body", R"({"Success": false, "Certificate": "", "Pkcs7": "", "Error": "no"})"}});
         issue(h, service);
     },
     true, ""},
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
