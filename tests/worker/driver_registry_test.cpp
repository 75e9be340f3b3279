// The drivers behind p11-kit's proxy, asked of p11-kit in a configuration of the
// test's own: no module of the machine's registry is seen.
#define P11_KIT_FUTURE_UNSTABLE_API
#include "fixtures/pkcs11_test_module/test_module_control.h"
#include "fixtures/softhsm/softhsm_store.h"
#include "fixtures/test_support.h"
#include "fixtures/worker_harness.h"

#include <p11-kit/p11-kit.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>

namespace {

// p11-kit reads its configuration from these files and folders while the object
// lives, the user's own included (p11-kit otherwise skips it in a process of root's).
class PrivateRegistry {
public:
    explicit PrivateRegistry(const std::map<std::string, std::string>& modules)
    {
        std::filesystem::create_directories(dir_.path() / "modules");
        std::ofstream(dir_.path() / "pkcs11.conf") << "user-config: none\n";
        for (const auto& [name, config] : modules)
            std::ofstream(dir_.path() / "modules" / (name + ".module")) << config;
        p11_kit_override_system_files(conf_.c_str(), none_.c_str(), folder_.c_str(), none_.c_str(),
                                      none_.c_str());
    }
    // Back to p11-kit's own places on this system.
    ~PrivateRegistry()
    {
        p11_kit_override_system_files("/etc/pkcs11/pkcs11.conf", "~/.config/pkcs11/pkcs11.conf",
                                      ORMELID_P11KIT_MODULE_CONFIGS, "/etc/pkcs11/modules",
                                      "~/.config/pkcs11/modules");
    }
    PrivateRegistry(const PrivateRegistry&) = delete;
    PrivateRegistry& operator=(const PrivateRegistry&) = delete;

private:
    TempDir dir_;
    // p11-kit keeps the pointers, not copies.
    const std::string conf_ = (dir_.path() / "pkcs11.conf").string();
    const std::string folder_ = (dir_.path() / "modules").string();
    const std::string none_ = (dir_.path() / "none").string();
};

}

TEST(FindPkcs11Lib, TheProxyCountsOnlyWithAModuleBehindItThatWorks)
{
    SoftHsmStore store;
    TestModule test_module;
    test_module.fail("C_Initialize", CKR_DEVICE_ERROR);
    const std::string trust = "module: p11-kit-trust.so\n";
    const std::string missing = "module: /nonexistent/ormelid-missing.so\n";
    const std::string refusing = std::string("module: ") + test_module_path + "\n";
    const std::string softhsm = std::string("module: ") + softhsm_module + "\n";
    const std::string load_failure = "PKCS#11 module failed to load\n"
                                     ".*/nonexistent/ormelid-missing.so.*\n";
    const std::string initialize_failure = "PKCS#11 module failed to initialize refusing\n"
                                           "pkcs11: 0x30: CKR_DEVICE_ERROR\n";

    struct Case {
        std::map<std::string, std::string> modules;
        bool found;
        std::string log;  // a pattern of the log's messages
    };
    const Case cases[] = {
        {{}, false, ""},
        {{{"p11-kit-trust", trust}}, false, ""},
        {{{"p11-kit-trust", trust}, {"missing", missing}}, false, load_failure},
        {{{"refusing", refusing}}, false, initialize_failure},
        {{{"softhsm2", softhsm}}, true, ""},
        {{{"p11-kit-trust", trust}, {"refusing", refusing}, {"softhsm2", softhsm}}, true, initialize_failure},
    };
    for (const Case& c : cases) {
        PrivateRegistry registry(c.modules);
        LogCapture log;
        WorkerHarness h({ORMELID_PKCS11_MODULE});
        h.run("findPKCS11Lib");
        std::vector<std::string> expected{c.found ? "pkcs11libsFound" : "pkcs11libsNotFound"};
        EXPECT_EQ(h.messages(), expected) << c.modules.size() << " modules";
        EXPECT_TRUE(full_match(log.messages(), c.log)) << log.messages();
    }
}

TEST(FindPkcs11Lib, AModuleOfItsOwnIsNoRegistry)
{
    // The registry behind p11-kit's proxy is empty; a module named directly is asked
    // nothing of it.
    SoftHsmStore store;
    PrivateRegistry registry({});
    LogCapture log;
    WorkerHarness h({softhsm_module});
    h.run("findPKCS11Lib");
    EXPECT_EQ(h.messages(), std::vector<std::string>{"pkcs11libsFound"});
    EXPECT_EQ(log.messages(), "");
}
