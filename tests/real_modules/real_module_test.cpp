// Key pairs, requests and certificates on PKCS#11 modules other than SoftHSM2, each
// run beside a token of its own by fixtures/real_modules/<module>-token.sh, which names
// the module, its token, and the keys it can and cannot make. Without those the
// tests are skipped.

#include "fixtures/pki/test_pki.h"
#include "fixtures/softhsm/run_program.h"
#include "fixtures/test_support.h"
#include "fixtures/worker_harness.h"
#include "worker/key_pair/identity.h"
#include "worker/log.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstdlib>
#include <set>
#include <sstream>

namespace {

// The dialog title the worker reports with every failed keygen; compared exactly against
// op_failed's output.
const std::string failure_title = "Αποτυχία δημιουργίας κλειδιών";

// An unset variable reads as the empty string, which SetUp treats as "no module" and the key lists
// treat as no keys.
std::string environment(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

// One key as the fixture names it: the text before the colon and the text after it, kept as
// strings.
struct Key {
    std::string type;
    std::string parameter;
};

// "RSA:2048 ECDSA:P-256" as the fixture names the keys.
std::vector<Key> keys_of(const std::string& list)
{
    std::vector<Key> keys;
    std::istringstream words(list);
    std::string word;
    // Words are split on whitespace; "RSA:2048 ECDSA:P-256" gives {RSA, 2048} and {ECDSA, P-256}.
    while (words >> word) {
        std::size_t colon = word.find(':');
        // A word without a colon gets npos, so both the type and, through npos + 1 wrapping to 0,
        // the parameter are the whole word.
        keys.push_back({word.substr(0, colon), word.substr(colon + 1)});
    }
    return keys;
}

// What the user reads when the token cannot make the key.
std::string unsupported_text(const Key& key)
{
    // Only RSA is told apart; every other type takes the curve wording, so {ECDSA, P-256} ends in
    // "καμπύλη P-256.".
    return "Η ΕΔΔΥ δεν υποστηρίζει κλειδιά " +
           (key.type == "RSA" ? "RSA των " + key.parameter + " bits" : "ECDSA στην καμπύλη " + key.parameter) + ".";
}

// The token of the fixture, logged in through the module itself.
class RealModule : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Every test is skipped when this variable is empty, before any harness or token is
        // touched.
        module_ = environment("ORMELID_REAL_MODULE");
        if (module_.empty())
            GTEST_SKIP() << "no module: run beside a token of fixtures/real_modules";
        label_ = environment("ORMELID_REAL_LABEL");
        pin_ = environment("ORMELID_REAL_PIN");
        h_ = std::make_unique<WorkerHarness>(std::vector<std::string>{module_});
        // Login must answer with exactly one message, loginSuccess; the captured log is shown when
        // it does not.
        ASSERT_EQ(h_->open_token(label_, pin_), std::vector<std::string>{"loginSuccess"}) << log_.messages();
    }

    // The token's objects as pkcs11-tool lists them, one header line and its fields each.
    std::vector<std::pair<std::string, std::map<std::string, std::string>>> objects() const
    {
        // Listed through the same module and token, logged in with the fixture's PIN,
        // independently of the harness's own session.
        ProgramResult listing = run_program({"pkcs11-tool", "--module", module_, "--token-label", label_, "--login",
                                             "--pin", pin_, "--list-objects"});
        EXPECT_EQ(listing.status, 0) << listing.output;
        std::vector<std::pair<std::string, std::map<std::string, std::string>>> found;
        std::istringstream lines(listing.output);
        std::string line;
        while (std::getline(lines, line)) {
            // The slot banner is not an object and would otherwise start one.
            if (line.empty() || line.rfind("Using slot", 0) == 0)
                continue;
            // An unindented line starts a new object; indented lines before any header are
            // dropped.
            if (line[0] != ' ') {
                found.push_back({line, {}});
            } else if (!found.empty()) {
                std::size_t colon = line.find(':');
                std::size_t start = line.find_first_not_of(' ');
                // A field with nothing after its colon is stored as empty; a line without a colon
                // ends up keyed by its whole trimmed text.
                std::size_t value = line.find_first_not_of(' ', colon + 1);
                found.back().second[line.substr(start, colon - start)] =
                    value == std::string::npos ? "" : line.substr(value);
            }
        }
        return found;
    }

    std::string module_;
    std::string label_;
    std::string pin_;
    // Collects the worker's log so that failed assertions can print it.
    LogCapture log_;
    // Made in SetUp only after a module is named, so a skipped test never builds a harness.
    std::unique_ptr<WorkerHarness> h_;
};

// Splits pkcs11-tool's comma lists: "sensitive, always sensitive" gives two words; leading spaces
// are trimmed, trailing ones are not, and "none" counts as no word.
std::set<std::string> words_of(const std::string& text)
{
    std::set<std::string> words;
    std::istringstream in(text);
    std::string word;
    while (std::getline(in, word, ',')) {
        word.erase(0, word.find_first_not_of(' '));
        if (!word.empty() && word != "none")
            words.insert(word);
    }
    return words;
}

}

TEST_F(RealModule, EveryKeyItMakesStaysOnTheTokenAndSignsARequestThatVerifies)
{
    TempDir dir;
    // The working folder is temporary, so the saveCSR files land in it and nowhere else.
    CwdGuard cwd(dir.path());
    for (const Key& key : keys_of(environment("ORMELID_REAL_KEYS"))) {
        SCOPED_TRACE(key.type + " " + key.parameter);
        h_->run("keygen", {key.type, key.parameter, "sew"});
        ASSERT_EQ(h_->messages(), std::vector<std::string>{"keysGenerated"}) << log_.messages();
        h_->run("genCSR");
        ASSERT_EQ(h_->messages(), std::vector<std::string>{"csrGenerated"}) << log_.messages();
        const std::string pem = h_->worker.pkcs10;
        // The PEM travels as the shell's $1 ("_" fills $0); the verdict is read from the output,
        // not the exit status.
        ProgramResult verify = run_program({"sh", "-c", "printf '%s' \"$1\" | openssl req -verify -noout", "_", pem});
        EXPECT_NE(verify.output.find("verify OK"), std::string::npos) << verify.output;

        // Saved for future use, in the folder of the token's serial number.
        h_->run("saveCSR");
        ASSERT_EQ(h_->messages(), std::vector<std::string>{"csrSaved"}) << log_.messages();
        // The saved file is named by the hex key ID inside a folder named by the token's serial,
        // and holds the same PEM text.
        EXPECT_EQ(read_file(dir.path() / h_->worker.token_serial / hex_text(h_->worker.key_id)), pem);

        bool found = false;
        for (auto& [header, fields] : objects()) {
            // Only the private key carrying this run's key label is checked; every other object is
            // passed over.
            if (fields["label"] != h_->worker.key_label || header.rfind("Private Key Object", 0) != 0)
                continue;
            found = true;
            std::set<std::string> access = words_of(fields["Access"]);
            for (const char* wanted : {"sensitive", "always sensitive", "never extractable"})
                EXPECT_EQ(access.count(wanted), 1u) << fields["Access"];
            // The set holds whole words, so "never extractable" does not count as "extractable"
            // here.
            EXPECT_EQ(access.count("extractable"), 0u) << fields["Access"];
        }
        EXPECT_TRUE(found) << "no private key labelled " << h_->worker.key_label;
    }
}

TEST_F(RealModule, ACertificateIsStoredBesideItsKey)
{
    // Only the first listed key is used; at throws when the list is empty.
    const Key key = keys_of(environment("ORMELID_REAL_KEYS")).at(0);
    h_->run("keygen", {key.type, key.parameter, "sew"});
    ASSERT_EQ(h_->messages(), std::vector<std::string>{"keysGenerated"}) << log_.messages();

    test_pki::Chain chain = test_pki::make_chain();
    // The extra reference belongs to the EvpPkeyPtr handed to issue, so the worker's own pubkey
    // keeps its reference.
    EVP_PKEY_up_ref(h_->worker.pubkey.get());
    X509Ptr certificate =
        test_pki::issue(test_pki::make_name({{"CN", "Real Module End Entity"}}).get(), &chain.ca, {},
                        EvpPkeyPtr(h_->worker.pubkey.get()))
            .certificate;
    // The bundle carries the end entity, its issuing CA and the root, in that order.
    h_->worker.certs =
        test_pki::signed_data_bundle({certificate.get(), chain.ca.certificate.get(), chain.root.certificate.get()});
    h_->run("importCertificate");
    ASSERT_EQ(h_->messages(), std::vector<std::string>{"certsImported"}) << log_.messages();

    int beside_key = 0;
    // Only objects whose ID equals the key ID count; exactly one of them must be a certificate.
    for (auto& [header, fields] : objects()) {
        if (fields["ID"] == hex_text(h_->worker.key_id))
            beside_key += header.rfind("Certificate Object", 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(beside_key, 1);
}

TEST_F(RealModule, AKeyTheTokenCannotMakeIsReportedAndLeavesNothing)
{
    for (const Key& key : keys_of(environment("ORMELID_REAL_MISSING"))) {
        SCOPED_TRACE(key.type + " " + key.parameter);
        // Counted before each attempt, so a failed keygen must leave the token's object count as
        // it was.
        const std::size_t before = objects().size();
        h_->run("keygen", {key.type, key.parameter, "sew"});
        EXPECT_EQ(h_->messages(), op_failed("3", failure_title, unsupported_text(key))) << log_.messages();
        EXPECT_EQ(objects().size(), before);
        // The log must carry the failure's own wording, beside the message the user is shown.
        EXPECT_NE(log_.messages().find("Key generation failed\nThe token"), std::string::npos) << log_.messages();
    }
}

TEST_F(RealModule, APairKeepsNoCapabilityThatWasNotChosen)
{
    // Whatever the token allows: a pair with signing alone, or the report of what it
    // would not withdraw and nothing left behind.
    for (const Key& key : keys_of(environment("ORMELID_REAL_KEYS"))) {
        SCOPED_TRACE(key.type + " " + key.parameter);
        const std::size_t before = objects().size();
        // "s" in place of "sew"; a token may either honour it or refuse to withdraw the rest.
        h_->run("keygen", {key.type, key.parameter, "s"});
        std::vector<std::string> messages = h_->messages();
        if (messages != std::vector<std::string>{"keysGenerated"}) {
            // A refusal comes as four messages: opFailed first, the explanation fourth.
            ASSERT_EQ(messages.size(), 4u) << log_.messages();
            EXPECT_EQ(messages[0], "opFailed");
            EXPECT_NE(messages[3].find("δεν επιτρέπει να αφαιρεθεί η δυνατότητα"), std::string::npos) << messages[3];
            EXPECT_EQ(objects().size(), before);
            continue;
        }
        for (auto& [header, fields] : objects()) {
            if (fields["label"] != h_->worker.key_label)
                continue;
            std::set<std::string> usage = words_of(fields["Usage"]);
            // Every object with the key label, whatever its kind, must lack all four usages.
            for (const char* unchosen : {"encrypt", "decrypt", "wrap", "unwrap"})
                EXPECT_EQ(usage.count(unchosen), 0u) << header << ": " << fields["Usage"];
        }
    }
}
