/*
 * Tests the "keygen" command: the form of key IDs and labels, the attribute templates sent to
 * C_GenerateKeyPair, how the new public key is read back, and how failures are reported and pairs
 * the token cannot keep safely are destroyed. LoggedInToken gives each test a fresh SoftHSM2
 * token, logged in through a WorkerHarness. The tests either steer the test module, with failure
 * rules and forced attribute answers, and inspect its record of calls, or they go straight to
 * SoftHSM2 and check the objects with pkcs11-tool listings, which peer_objects and usage_of parse.
 * Because the record is cleared at the end of construction, each test sees only its own calls.
 */
#include "fixtures/pkcs11_test_module/test_module_control.h"
#include "fixtures/softhsm/run_program.h"
#include "fixtures/softhsm/softhsm_store.h"
#include "fixtures/test_support.h"
#include "worker/key_pair/identity.h"
#include "worker/pkcs11/attribute_flags.h"
#include "worker/pkcs11/attribute_template.h"
#include "worker/pkcs11/object_search.h"
#include "worker/pkcs11/pkcs11_error.h"
#include "fixtures/worker_harness.h"

#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <array>
#include <functional>
#include <set>
#include <sstream>

namespace {

// Title and generic text of keygen's failure dialog; more specific texts are spelled out in the
// tests that need them.
const std::string failure_title = "Αποτυχία δημιουργίας κλειδιών";
const std::string general_failure = "Απέτυχε η δημιουργία των κλειδιών.";

using Bytes = std::vector<std::uint8_t>;

// A SoftHSM2 token, logged in through the test module or straight through SoftHSM2.
struct LoggedInToken {
    SoftHsmStore store;
    TestModule module;
    LogCapture log;
    WorkerHarness h;

    // By default the calls go through the test module; passing softhsm_module sends them straight
    // to SoftHSM2. The constructor creates the token "token" and logs in; a failed login is
    // reported with EXPECT and does not stop the test.
    explicit LoggedInToken(const char* module_path = test_module_path) : h({module_path})
    {
        store.init_token("token");
        EXPECT_EQ(h.open_token("token"), std::vector<std::string>{"loginSuccess"});
        // Forgets the calls of the set-up, so each test's checks start from its own first call.
        module.clear_record();
    }
};

// An empty value stands for an attribute sent with a null pointer and length 0.
struct ExpectedAttribute {
    CK_ATTRIBUTE_TYPE type;
    Bytes value;
};

// Lists the attributes as "0x<type>=<hex value>" for failure messages; an attribute with no value
// is shown as "null".
std::string describe(const std::vector<RecordedAttribute>& list)
{
    std::ostringstream out;
    for (const RecordedAttribute& a : list)
        out << std::hex << "0x" << a.type << "=" << (a.value ? hex_of(*a.value) : "null") << " ";
    return out.str();
}

// Both order and count matter. A size mismatch stops the comparison at once, because the per-index
// checks below would read past the shorter list.
void expect_template(const std::vector<RecordedAttribute>& recorded,
                     const std::vector<ExpectedAttribute>& expected)
{
    ASSERT_EQ(recorded.size(), expected.size()) << describe(recorded);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(recorded[i].type, expected[i].type) << "attribute " << i << ": " << describe(recorded);
        // An expected empty value means the attribute went out with no buffer and length 0.
        if (expected[i].value.empty()) {
            EXPECT_FALSE(recorded[i].value) << "attribute " << i;
            EXPECT_EQ(recorded[i].length, 0u) << "attribute " << i;
        } else {
            EXPECT_EQ(recorded[i].value, expected[i].value) << "attribute " << i << ": " << describe(recorded);
            EXPECT_EQ(recorded[i].length, expected[i].value.size()) << "attribute " << i;
        }
    }
}

// A CK_BBOOL as one byte, 1 or 0, the form the recorded template values take.
Bytes bool_bytes(bool value)
{
    return {static_cast<std::uint8_t>(value ? 1 : 0)};
}

Bytes text_bytes(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

// Two calls, length first and then the bytes: 65 for P-256 and 97 for P-384.
Bytes encoded_point(EVP_PKEY* key)
{
    std::size_t length = 0;
    EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0, &length);
    Bytes point(length);
    EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point.data(), point.size(), &length);
    return point;
}

std::string group_of(EVP_PKEY* key)
{
    // Zero-filled, so a failed read gives an empty name.
    char name[64] = {};
    EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, nullptr);
    return name;
}

// A fresh key on the named curve, made in software as a reference to compare against or to take
// points from.
EvpPkeyPtr openssl_ec_key(const char* group)
{
    return EvpPkeyPtr(EVP_EC_gen(group));
}

// Short-form DER length only, which is enough for the points here: 65 bytes become 04 41 followed
// by the point.
Bytes der_octet_string(const Bytes& content)
{
    Bytes der{0x04, static_cast<std::uint8_t>(content.size())};
    der.insert(der.end(), content.begin(), content.end());
    return der;
}

// The first i2d_PUBKEY gives the size. The second writes the bytes and moves cursor, which is why
// a copy of der.data() is passed.
Bytes subject_public_key_info(EVP_PKEY* key)
{
    int length = i2d_PUBKEY(key, nullptr);
    Bytes der(static_cast<std::size_t>(length));
    unsigned char* cursor = der.data();
    i2d_PUBKEY(key, &cursor);
    return der;
}

}

TEST(KeyIdentity, HexadecimalIdAndDecimalLabel)
{
    struct Case {
        std::array<std::uint8_t, 8> id;
        const char* hex;
        const char* label;
    };
    // The label is the eight ID bytes read as one big-endian unsigned number in decimal. 00..01 00
    // gives 256; 01 followed by seven zero bytes gives 2^56 = 72057594037927936; all bytes 0xFF
    // give 2^64-1.
    const Case cases[] = {
        {{0, 0, 0, 0, 0, 0, 0, 0x2A}, "000000000000002a", "42"},
        {{0, 0, 0, 0, 0, 0, 1, 0}, "0000000000000100", "256"},
        {{0, 0, 0, 0, 0, 0, 0, 0}, "0000000000000000", "0"},
        {{1, 0, 0, 0, 0, 0, 0, 0}, "0100000000000000", "72057594037927936"},
        {{0x10, 0, 0, 0, 0, 0, 0, 0}, "1000000000000000", "1152921504606846976"},
        {{0xDE, 0xAD, 0xBE, 0xEF, 0x01, 0x23, 0x45, 0x67}, "deadbeef01234567", "16045690981116495207"},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, "ffffffffffffffff", "18446744073709551615"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(hex_text(c.id), c.hex);
        EXPECT_EQ(key_label_of(c.id), c.label);
    }
}

TEST(GenKeys, RsaTemplatesHoldExactlyTheGivenAttributes)
{
    LoggedInToken token;
    // The refusal keeps the test fast: the templates are recorded all the same.
    token.module.fail("C_GenerateKeyPair", CKR_FUNCTION_FAILED);
    token.h.run("keygen", {"RSA", "4096", "sew"});
    EXPECT_EQ(token.h.messages(), token_refused("C_GenerateKeyPair", "CKR_FUNCTION_FAILED (0x6)",
                                                op_failed("3", failure_title, general_failure)));

    const PKCS11Worker& w = token.h.worker;
    // An ID is always eight bytes, and the label is derived from it.
    ASSERT_EQ(w.key_id.size(), 8u);
    EXPECT_EQ(w.key_label, key_label_of(std::span<const std::uint8_t, 8>(w.key_id.data(), 8)));
    // The token is asked first whether it makes such keys and signs with them.
    EXPECT_EQ(token.module.functions(),
              (std::vector<std::string>{"C_GetMechanismList", "C_GetMechanismList", "C_GetMechanismInfo",
                                        "C_GetMechanismInfo", "C_GenerateKeyPair"}));
    std::vector<RecordedCall> calls = token.module.calls("C_GenerateKeyPair");
    ASSERT_EQ(calls.size(), 1u);
    const RecordedCall& generate = calls[0];
    EXPECT_EQ(generate.field("session"), std::to_string(w.session));
    // 0x0 is CKM_RSA_PKCS_KEY_PAIR_GEN, and it takes no mechanism parameter.
    EXPECT_EQ(generate.field("mechanism"), "0x0");
    EXPECT_EQ(generate.field("parameter"), "null");
    // With "sew" every capability is on, including verify-recover, which the RSA public template
    // carries. The label and ID are shared with the private key; CKA_MODULUS_BITS is the requested
    // 4096 and the exponent is 65537.
    expect_template(generate.attributes("public"), {
                                                       {CKA_CLASS, ulong_bytes(CKO_PUBLIC_KEY)},
                                                       {CKA_PRIVATE, {0x00}},
                                                       {CKA_TOKEN, {0x01}},
                                                       {CKA_ENCRYPT, {0x01}},
                                                       {CKA_VERIFY, {0x01}},
                                                       {CKA_WRAP, {0x01}},
                                                       {CKA_VERIFY_RECOVER, {0x01}},
                                                       {CKA_LABEL, text_bytes(w.key_label)},
                                                       {CKA_ID, w.key_id},
                                                       {CKA_KEY_TYPE, ulong_bytes(CKK_RSA)},
                                                       {CKA_MODULUS_BITS, ulong_bytes(4096)},
                                                       {CKA_PUBLIC_EXPONENT, {0x01, 0x00, 0x01}},
                                                   });
    // The private key is private, sensitive and not extractable, whatever letters are given.
    expect_template(generate.attributes("private"), {
                                                        {CKA_CLASS, ulong_bytes(CKO_PRIVATE_KEY)},
                                                        {CKA_PRIVATE, {0x01}},
                                                        {CKA_TOKEN, {0x01}},
                                                        {CKA_DECRYPT, {0x01}},
                                                        {CKA_SIGN, {0x01}},
                                                        {CKA_UNWRAP, {0x01}},
                                                        {CKA_LABEL, text_bytes(w.key_label)},
                                                        {CKA_ID, w.key_id},
                                                        {CKA_SENSITIVE, {0x01}},
                                                        {CKA_EXTRACTABLE, {0x00}},
                                                    });
    // From "Starting key generation" on, the log names the type, the label and the ID, then the
    // failure and the module's error code.
    EXPECT_EQ(token.log.messages().substr(token.log.messages().find("Starting key generation")),
              "Starting key generation\nGenerating keys RSA Label " + w.key_label + " ID " + hex_text(w.key_id) +
                  "\nKey generation failed\npkcs11: 0x6: CKR_FUNCTION_FAILED\n");
}

TEST(GenKeys, EcdsaP384IsGeneratedAndReadBack)
{
    LoggedInToken token;
    // No letters: the public key gets none of its capabilities.
    token.h.run("keygen", {"ECDSA", "P-384", ""});
    EXPECT_EQ(token.h.messages(), std::vector<std::string>{"keysGenerated"});
    const PKCS11Worker& w = token.h.worker;

    std::vector<RecordedCall> generate = token.module.calls("C_GenerateKeyPair");
    ASSERT_EQ(generate.size(), 1u);
    // 0x1040 is CKM_EC_KEY_PAIR_GEN.
    EXPECT_EQ(generate[0].field("mechanism"), "0x1040");
    EXPECT_EQ(generate[0].field("parameter"), "null");
    // No verify-recover on an EC key: strict modules refuse the template for it.
    expect_template(generate[0].attributes("public"), {
                                                       {CKA_CLASS, ulong_bytes(CKO_PUBLIC_KEY)},
                                                       {CKA_PRIVATE, {0x00}},
                                                       {CKA_TOKEN, {0x01}},
                                                       {CKA_ENCRYPT, {0x00}},
                                                       {CKA_VERIFY, {0x00}},
                                                       {CKA_WRAP, {0x00}},
                                                       {CKA_LABEL, text_bytes(w.key_label)},
                                                       {CKA_ID, w.key_id},
                                                       {CKA_KEY_TYPE, ulong_bytes(CKK_EC)},
                                                       {CKA_EC_PARAMS, {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x22}},
                                                   });
    // The private template also has ten attributes: class, private, token, three capabilities,
    // label, ID, sensitive and extractable.
    EXPECT_EQ(generate[0].attributes("private").size(), 10u);

    // The point, read last: CKA_EC_POINT of the new public key, lengths first, then the value.
    std::vector<RecordedCall> calls = token.module.calls("C_GetAttributeValue");
    ASSERT_GE(calls.size(), 2u);
    // Keeps the last two reads and puts the generate call in front, so index 0 is the generation,
    // 1 the length query and 2 the value read.
    calls.erase(calls.begin(), calls.end() - 2);
    calls.insert(calls.begin(), generate[0]);
    const std::string public_key = calls[0].field("public_key");
    for (const RecordedCall& read : {calls[1], calls[2]}) {
        EXPECT_EQ(read.function, "C_GetAttributeValue");
        // Both reads target the public key handle that C_GenerateKeyPair returned.
        EXPECT_EQ(read.field("object"), public_key);
    }
    std::vector<RecordedAttribute> length = calls[1].attributes("template");
    std::vector<RecordedAttribute> value = calls[2].attributes("template");
    ASSERT_EQ(length.size(), 1u);
    ASSERT_EQ(value.size(), 1u);
    EXPECT_EQ(length[0].type, CKA_EC_POINT);
    EXPECT_FALSE(length[0].value);
    ASSERT_TRUE(value[0].value);
    const Bytes& der = *value[0].value;
    // 99 bytes: the OCTET STRING tag 0x04, the length 97, then the 97-byte point (1 + 2*48 for
    // P-384).
    ASSERT_EQ(der.size(), 99u);
    EXPECT_EQ(der[0], 0x04);
    EXPECT_EQ(der[1], 97);

    ASSERT_TRUE(w.pubkey);
    EXPECT_EQ(group_of(w.pubkey.get()), "secp384r1");
    // The worker's key holds the point without the two DER header bytes.
    EXPECT_EQ(encoded_point(w.pubkey.get()), Bytes(der.begin() + 2, der.end()));
    EXPECT_NE(token.log.messages().find("Generating keys ECDSA Label " + w.key_label + " ID " +
                                        hex_text(w.key_id) + "\nKey generation succeeded\n"),
              std::string::npos);
}

TEST(GenKeys, RsaModulusIsReadBackAndTheExponentIsTheRequestedOne)
{
    LoggedInToken token;
    token.h.run("keygen", {"RSA", "2048", "s"});
    EXPECT_EQ(token.h.messages(), std::vector<std::string>{"keysGenerated"});

    // The modulus is read last, after the checks of the private key.
    std::vector<RecordedCall> reads = token.module.calls("C_GetAttributeValue");
    ASSERT_GE(reads.size(), 2u);
    // The second-last read is the length query, the last one the value read.
    std::vector<RecordedAttribute> length = reads[reads.size() - 2].attributes("template");
    std::vector<RecordedAttribute> value = reads.back().attributes("template");
    ASSERT_EQ(length.size(), 1u);
    EXPECT_EQ(length[0].type, CKA_MODULUS);
    EXPECT_FALSE(length[0].value);
    // The module reports 256 bytes, the length of a 2048-bit modulus.
    EXPECT_EQ(length[0].length, 256u);
    ASSERT_TRUE(value[0].value);

    const EVP_PKEY* key = token.h.worker.pubkey.get();
    ASSERT_TRUE(key);
    EXPECT_TRUE(EVP_PKEY_is_a(key, "RSA"));
    EXPECT_EQ(EVP_PKEY_get_bits(key), 2048);
    BIGNUM* n = nullptr;
    BIGNUM* e = nullptr;
    ASSERT_TRUE(EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n));
    ASSERT_TRUE(EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e));
    BignumPtr modulus(n), exponent(e);
    Bytes modulus_bytes(static_cast<std::size_t>(BN_num_bytes(n)));
    BN_bn2bin(n, modulus_bytes.data());
    // The key the worker built carries exactly the modulus bytes the token returned, with the
    // exponent asked for.
    EXPECT_EQ(modulus_bytes, *value[0].value);
    EXPECT_EQ(BN_get_word(e), 65537u);
}

TEST(GenKeys, CapabilityLettersSetTheSixFlags)
{
    struct Case {
        const char* letters;
        bool sign;
        bool encrypt;
        bool wrap;
    };
    // Order does not matter ("es" behaves like "se"), and letters outside s, e and w are ignored:
    // "x w-" asks for wrap alone.
    const Case cases[] = {
        {"", false, false, false},  {"s", true, false, false},  {"se", true, true, false},
        {"es", true, true, false},  {"sew", true, true, true},  {"w", false, false, true},
        {"x w-", false, false, true},
    };
    LoggedInToken token;
    // The generation is refused in every round; only the recorded templates are of interest.
    token.module.fail("C_GenerateKeyPair", CKR_FUNCTION_FAILED);
    for (const Case& c : cases) {
        token.module.clear_record();
        token.h.run("keygen", {"ECDSA", "P-256", c.letters});
        std::vector<RecordedCall> generate = token.module.calls("C_GenerateKeyPair");
        ASSERT_EQ(generate.size(), 1u) << c.letters;
        std::vector<RecordedAttribute> pub = generate[0].attributes("public");
        std::vector<RecordedAttribute> priv = generate[0].attributes("private");
        ASSERT_EQ(pub.size(), 10u);
        ASSERT_EQ(priv.size(), 10u);
        // Public: encrypt, verify, wrap at 4..6; private: decrypt, sign, unwrap at 4..6.
        // The private key can always sign its own request; without "s" the worker
        // withdraws the capability once the request is signed.
        EXPECT_EQ(pub[3].value, bool_bytes(c.encrypt)) << c.letters;
        EXPECT_EQ(pub[4].value, bool_bytes(c.sign)) << c.letters;
        EXPECT_EQ(pub[5].value, bool_bytes(c.wrap)) << c.letters;
        EXPECT_EQ(priv[3].value, bool_bytes(c.encrypt)) << c.letters;
        EXPECT_EQ(priv[4].value, bool_bytes(true)) << c.letters;
        EXPECT_EQ(token.h.worker.sign_only_for_request, !c.sign) << c.letters;
        EXPECT_EQ(priv[5].value, bool_bytes(c.wrap)) << c.letters;
        // Takes this round's failure messages so that they do not mix with the next round's.
        token.h.messages();
    }
}

TEST(GenKeys, AnUnknownKeyTypeIsRefusedWithoutCallingTheModule)
{
    LoggedInToken token;
    const std::string log_before = token.log.messages();
    // Type names are exact and case-sensitive: lowercase, "EC", "DSA", an empty name and a
    // trailing space are all refused.
    for (const char* type : {"rsa", "ecdsa", "EC", "DSA", "", "RSA "}) {
        const Bytes previous_id = token.h.worker.key_id;
        token.h.run("keygen", {type, "2048", "s"});
        EXPECT_EQ(token.h.messages(), op_failed("3", failure_title, "Άγνωστος αλγόριθμος.")) << type;
        // The new ID was drawn all the same.
        EXPECT_EQ(token.h.worker.key_id.size(), 8u);
        EXPECT_NE(token.h.worker.key_id, previous_id);
    }
    // No type reached the module. The log holds the start line six times, once per type, and
    // nothing else.
    EXPECT_TRUE(token.module.calls().empty());
    std::string expected = log_before;
    for (int i = 0; i < 6; ++i)
        expected += "Starting key generation\n";
    EXPECT_EQ(token.log.messages(), expected);
}

TEST(GenKeys, NoKeyPairWithoutARandomId)
{
    LoggedInToken token;
    // The source fills the buffer but reports failure, so any use of these bytes as an ID would
    // show up.
    token.h.worker.random_source = [](std::span<std::uint8_t> out) {
        std::fill(out.begin(), out.end(), 0x2A);  // never to be used
        return false;
    };
    // A previous ID that must not survive the failed draw.
    token.h.worker.key_id = {1, 2, 3, 4, 5, 6, 7, 8};
    token.h.run("keygen", {"ECDSA", "P-256", "s"});
    EXPECT_EQ(token.h.messages(), op_failed("3", failure_title, general_failure));
    EXPECT_TRUE(token.module.calls().empty());
    // With no ID drawn, both the old ID and the label are cleared.
    EXPECT_TRUE(token.h.worker.key_id.empty());
    EXPECT_TRUE(token.h.worker.key_label.empty());
    EXPECT_NE(token.log.messages().find(
                  "Starting key generation\nKey generation failed\nThe secure random source gave no key ID\n"),
              std::string::npos);
}

TEST(GenKeys, GenerationFailuresKeepTheSessionLoggedIn)
{
    struct Case {
        CK_RV rv;
        const char* text;
        const char* logged;
        const char* shown;  // in the failure dialog's details
    };
    // Only CKR_DEVICE_MEMORY has a text of its own; the others get the generic text. The log gives
    // the code and name, and the dialog shows the name with the code in brackets.
    const Case cases[] = {
        {CKR_DEVICE_MEMORY, "Η μνήμη της ΕΔΔΥ έχει εξαντληθεί!", "pkcs11: 0x31: CKR_DEVICE_MEMORY",
         "CKR_DEVICE_MEMORY (0x31)"},
        {CKR_TEMPLATE_INCONSISTENT, "Απέτυχε η δημιουργία των κλειδιών.", "pkcs11: 0xD1: CKR_TEMPLATE_INCONSISTENT",
         "CKR_TEMPLATE_INCONSISTENT (0xD1)"},
        {CKR_USER_NOT_LOGGED_IN, "Απέτυχε η δημιουργία των κλειδιών.", "pkcs11: 0x101: CKR_USER_NOT_LOGGED_IN",
         "CKR_USER_NOT_LOGGED_IN (0x101)"},
        // A value that the standard does not name is shown by its number.
        {0x8000'1234UL, "Απέτυχε η δημιουργία των κλειδιών.", "pkcs11: 0x80001234: ", "0x80001234"},
    };
    LoggedInToken token;
    // A first successful pair, whose public key must outlast the failures.
    token.h.run("keygen", {"ECDSA", "P-256", "s"});
    ASSERT_EQ(token.h.messages(), std::vector<std::string>{"keysGenerated"});
    const EVP_PKEY* first = token.h.worker.pubkey.get();
    for (const Case& c : cases) {
        token.module.reset();
        token.module.fail("C_GenerateKeyPair", c.rv);
        token.h.run("keygen", {"RSA", "2048", "s"});
        EXPECT_EQ(token.h.messages(), token_refused("C_GenerateKeyPair", c.shown, op_failed("3", failure_title, c.text)));
        EXPECT_NE(token.log.messages().find(std::string("Key generation failed\n") + c.logged + "\n"),
                  std::string::npos)
            << c.logged;
        // A failed generation leaves the previous public key in place.
        EXPECT_EQ(token.h.worker.pubkey.get(), first);
    }
    token.module.reset();
    // With the rule reset, a new pair replaces the key.
    token.h.run("keygen", {"ECDSA", "P-256", "s"});
    EXPECT_EQ(token.h.messages(), std::vector<std::string>{"keysGenerated"});
    EXPECT_NE(token.h.worker.pubkey.get(), first);
}

TEST(GenKeys, ParametersTheModuleCannotUseGoOutAsGiven)
{
    LoggedInToken token;
    struct Case {
        const char* type;
        const char* parameter;
        CK_ATTRIBUTE_TYPE last;
        // An empty value here also stands for a null pointer with length 0.
        Bytes value;  // empty: a null pointer with length 0
    };
    // P-521 and a lowercase "p-256" are not known curves, so CKA_EC_PARAMS goes out empty. "2048
    // bits" is not a number, so the modulus length goes out as 0. The module's answer expected in
    // each case is CKR_TEMPLATE_INCOMPLETE.
    const Case cases[] = {
        {"ECDSA", "P-521", CKA_EC_PARAMS, {}},
        {"ECDSA", "p-256", CKA_EC_PARAMS, {}},
        {"RSA", "2048 bits", CKA_PUBLIC_EXPONENT, {0x01, 0x00, 0x01}},
    };
    for (const Case& c : cases) {
        token.module.clear_record();
        token.h.run("keygen", {c.type, c.parameter, "s"});
        EXPECT_EQ(token.h.messages(), token_refused("C_GenerateKeyPair", "CKR_TEMPLATE_INCOMPLETE (0xD0)",
                                                    op_failed("3", failure_title, general_failure)))
            << c.parameter;
        std::vector<RecordedCall> generate = token.module.calls("C_GenerateKeyPair");
        ASSERT_EQ(generate.size(), 1u);
        std::vector<RecordedAttribute> pub = generate[0].attributes("public");
        // The last public attribute is CKA_EC_PARAMS for EC and CKA_PUBLIC_EXPONENT for RSA.
        EXPECT_EQ(pub.back().type, c.last);
        if (c.value.empty()) {
            EXPECT_FALSE(pub.back().value);
            EXPECT_EQ(pub.back().length, 0u);
        } else {
            // The modulus length that is no number goes out as 0.
            EXPECT_EQ(pub[10].value, ulong_bytes(0));
        }
    }
}

TEST(GenKeys, TheEcPointIsTakenWrappedOrBare)
{
    EvpPkeyPtr p256 = openssl_ec_key("P-256");
    const Bytes point = encoded_point(p256.get());
    ASSERT_EQ(point.size(), 65u);
    // The module answers CKA_EC_POINT once with the bare 65-byte point and once with the 67-byte
    // OCTET STRING around it; both must give the same key.
    for (const Bytes& answer : {point, der_octet_string(point)}) {
        LoggedInToken token;
        token.module.attribute(CKA_EC_POINT, answer);
        token.h.run("keygen", {"ECDSA", "P-256", "s"});
        EXPECT_EQ(token.h.messages(), std::vector<std::string>{"keysGenerated"}) << hex_of(answer);
        ASSERT_TRUE(token.h.worker.pubkey);
        EXPECT_EQ(EVP_PKEY_eq(token.h.worker.pubkey.get(), p256.get()), 1);
    }
}

TEST(GenKeys, APointThatIsNotOfTheCurveIsRefused)
{
    EvpPkeyPtr p256 = openssl_ec_key("P-256");
    EvpPkeyPtr p384 = openssl_ec_key("P-384");
    const Bytes point = encoded_point(p256.get());
    // The compressed form: x alone, with prefix 0x02 or 0x03 by the parity of y's last byte.
    Bytes compressed(point.begin(), point.begin() + 33);
    compressed[0] = static_cast<std::uint8_t>(0x02 + (point.back() & 1));
    Bytes off_curve = point;
    // Flipping the lowest bit of y moves the point off the curve.
    off_curve[64] ^= 0x01;
    Bytes trailing = der_octet_string(point);
    trailing.push_back(0x00);
    Bytes short_length = der_octet_string(point);
    // Declares 64 bytes where 65 follow.
    short_length[1] = 64;
    Bytes wrong_tag = der_octet_string(point);
    // 0x03 is the BIT STRING tag.
    wrong_tag[0] = 0x03;
    Bytes wrong_prefix = point;
    // 0x06 is a hybrid-form prefix, not the 0x04 of an uncompressed point.
    wrong_prefix[0] = 0x06;

    const std::pair<const char*, Bytes> cases[] = {
        {"P-384 point", encoded_point(p384.get())},
        {"P-384 point wrapped", der_octet_string(encoded_point(p384.get()))},
        {"compressed", der_octet_string(compressed)},
        {"off the curve", off_curve},
        {"bytes behind the OCTET STRING", trailing},
        {"wrong length", short_length},
        {"BIT STRING", wrong_tag},
        {"hybrid prefix", wrong_prefix},
        {"empty", {}},
    };
    for (const auto& [name, answer] : cases) {
        LoggedInToken token;
        token.module.attribute(CKA_EC_POINT, answer);
        token.h.run("keygen", {"ECDSA", "P-256", "s"});
        EXPECT_EQ(token.h.messages(), op_failed("3", failure_title, general_failure)) << name;
        // A point that is refused leaves no public key behind.
        EXPECT_FALSE(token.h.worker.pubkey) << name;
        EXPECT_NE(token.log.messages().find("Public key read-back failed\nCKA_EC_POINT holds no uncompressed point of P-256\n"),
                  std::string::npos)
            << name;
    }
}

TEST(GenKeys, AFailedReadBackIsReported)
{
    for (const char* phase : {"size", "value"}) {
        LoggedInToken token;
        // With every capability chosen, the four checks of the private key come first,
        // two calls each; then the point.
        token.module.fail("C_GetAttributeValue", CKR_DEVICE_ERROR, std::string(phase) == "size" ? 9 : 10);
        token.h.run("keygen", {"ECDSA", "P-256", "sew"});
        EXPECT_EQ(token.h.messages(), op_failed("3", failure_title, general_failure)) << phase;
        EXPECT_FALSE(token.h.worker.pubkey);
        EXPECT_NE(token.log.messages().find("Public key read-back failed\npkcs11: 0x30: CKR_DEVICE_ERROR\n"),
                  std::string::npos)
            << phase;
        // Reading stops at the failing call.
        EXPECT_EQ(token.module.calls("C_GetAttributeValue").size(), std::string(phase) == "size" ? 9u : 10u);
        // No request can be made for that pair: it is not left on the token.
        EXPECT_EQ(token.module.calls("C_DestroyObject").size(), 2u);
        EXPECT_NE(token.log.messages().find("Destroyed the key pair ID " + hex_text(token.h.worker.key_id)),
                  std::string::npos);
    }
}

namespace {

// One object from a pkcs11-tool listing: its unindented header line, and its indented "name:
// value" lines keyed by name.
struct PeerObject {
    std::string header;
    std::map<std::string, std::string> fields;
};

// The objects of a pkcs11-tool --list-objects listing.
std::vector<PeerObject> peer_objects(const std::string& listing)
{
    // A line that starts without a space opens a new object; indented lines before the first
    // header are dropped. A field with nothing after the colon gets an empty value, and a repeated
    // name keeps the last value.
    std::vector<PeerObject> objects;
    std::istringstream lines(listing);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty())
            continue;
        if (line[0] != ' ') {
            objects.push_back({line, {}});
        } else if (!objects.empty()) {
            std::size_t colon = line.find(':');
            std::size_t start = line.find_first_not_of(' ');
            std::size_t value = line.find_first_not_of(' ', colon + 1);
            objects.back().fields[line.substr(start, colon - start)] =
                value == std::string::npos ? "" : line.substr(value);
        }
    }
    return objects;
}

std::set<std::string> usage_of(const std::string& text)
{
    // Splits on commas and trims leading spaces. "none" is dropped, so a key with no usage gives
    // an empty set.
    std::set<std::string> words;
    std::istringstream in(text);
    std::string word;
    while (std::getline(in, word, ',')) {
        word.erase(0, word.find_first_not_of(' '));
        if (word != "none")
            words.insert(word);
    }
    return words;
}

}

TEST(GenKeys, PairsOnSoftHsmAreTokenObjectsAsAsked)
{
    struct Case {
        const char* type;
        const char* parameter;
        const char* letters;
        const char* public_header;
    };
    // RSA 4096 is generated here alone: it takes the token a while.
    const Case cases[] = {
        {"RSA", "2048", "s", "Public Key Object; RSA 2048 bits"},
        {"RSA", "3072", "se", "Public Key Object; RSA 3072 bits"},
        {"RSA", "4096", "sew", "Public Key Object; RSA 4096 bits"},
        {"ECDSA", "P-256", "", "Public Key Object; EC  EC_POINT 256 bits"},
        {"ECDSA", "P-384", "ws", "Public Key Object; EC  EC_POINT 384 bits"},
    };
    // Straight to SoftHSM2, so the objects are real and pkcs11-tool can list them.
    LoggedInToken token(softhsm_module);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.parameter);
        token.h.run("keygen", {c.type, c.parameter, c.letters});
        ASSERT_EQ(token.h.messages(), std::vector<std::string>{"keysGenerated"});
        const PKCS11Worker& w = token.h.worker;
        const std::string id = hex_text(w.key_id);

        std::vector<PeerObject> pair;
        // The two keys of a pair share the worker's label.
        for (PeerObject& object : peer_objects(token.store.list_objects("token"))) {
            if (object.fields["label"] == w.key_label)
                pair.push_back(object);
        }
        ASSERT_EQ(pair.size(), 2u);
        const std::string letters = c.letters;
        auto has = [&](char letter) { return letters.find(letter) != std::string::npos; };
        // Until its request is signed, every private key can sign.
        std::set<std::string> public_usage, private_usage{"sign"};
        if (has('e'))
            public_usage.insert("encrypt"), private_usage.insert("decrypt");
        if (has('s'))
            public_usage.insert("verify"), private_usage.insert("sign");
        if (has('w'))
            public_usage.insert("wrap"), private_usage.insert("unwrap");
        for (PeerObject& object : pair) {
            EXPECT_EQ(object.fields["ID"], id);
            // A header starting with "Public Key Object" marks the public key; any other object of
            // the pair must be the private key.
            bool is_public = object.header.rfind("Public Key Object", 0) == 0;
            if (is_public)
                EXPECT_EQ(object.header, c.public_header);
            else
                EXPECT_EQ(object.header.rfind("Private Key Object", 0), 0u) << object.header;
            EXPECT_EQ(usage_of(object.fields["Usage"]), is_public ? public_usage : private_usage)
                << object.fields["Usage"];
            if (!is_public) {
                // Made sensitive and never extractable: it cannot leave the token.
                std::set<std::string> access = usage_of(object.fields["Access"]);
                for (const char* wanted : {"sensitive", "always sensitive", "never extractable"})
                    EXPECT_EQ(access.count(wanted), 1u) << object.fields["Access"];
                // Plain "extractable" must not be listed.
                EXPECT_EQ(access.count("extractable"), 0u) << object.fields["Access"];
            }
        }

        // The public key read back is the one on the token: pkcs11-tool shows the point of
        // an EC key in its listing and exports an RSA key as SubjectPublicKeyInfo.
        if (std::string(c.type) == "ECDSA") {
            // The listing's order decides which of the two is the public key.
            const PeerObject& public_key = pair[0].header.rfind("Public", 0) == 0 ? pair[0] : pair[1];
            // The listing shows EC_POINT as the DER OCTET STRING in hex, so the worker's point is
            // wrapped before comparing.
            EXPECT_EQ(public_key.fields.at("EC_POINT"), hex_of(der_octet_string(encoded_point(w.pubkey.get()))));
            continue;
        }
        TempDir dir;
        const std::string file = (dir.path() / "public.der").string();
        // Exports the public key with this ID as DER into the temporary directory.
        ProgramResult read = run_program({"pkcs11-tool", "--module", softhsm_module, "--token-label", "token",
                                          "--read-object", "--type", "pubkey", "--id", id, "-o", file});
        ASSERT_EQ(read.status, 0) << read.output;
        const std::string der = read_file(file);
        EXPECT_EQ(Bytes(der.begin(), der.end()), subject_public_key_info(w.pubkey.get()));
    }
}

TEST(GenKeys, EachCommandMakesANewPair)
{
    LoggedInToken token(softhsm_module);
    token.h.run("keygen", {"ECDSA", "P-256", "s"});
    ASSERT_EQ(token.h.messages(), std::vector<std::string>{"keysGenerated"});
    const Bytes first_id = token.h.worker.key_id;
    const std::string first_label = token.h.worker.key_label;
    token.h.run("keygen", {"ECDSA", "P-256", "s"});
    ASSERT_EQ(token.h.messages(), std::vector<std::string>{"keysGenerated"});
    // A second keygen draws a new ID and label; it does not reuse the first pair.
    EXPECT_NE(token.h.worker.key_id, first_id);
    EXPECT_NE(token.h.worker.key_label, first_label);

    std::map<std::string, int> objects_by_id;
    for (PeerObject& object : peer_objects(token.store.list_objects("token")))
        ++objects_by_id[object.fields["ID"]];
    // Both pairs stay on the token, two objects under each ID.
    EXPECT_EQ(objects_by_id[hex_text(first_id)], 2);
    EXPECT_EQ(objects_by_id[hex_text(token.h.worker.key_id)], 2);
}

TEST(GenKeys, ARefusedTemplateIsTriedOnceMoreWithOnlyWhatTheKeyNeeds)
{
    struct Case {
        CK_RV first;
        bool tried_again;
    };
    // The template-related answers and CKR_GENERAL_ERROR get one more try; CKR_DEVICE_MEMORY and
    // CKR_FUNCTION_FAILED end the command at once.
    const Case cases[] = {
        {CKR_ATTRIBUTE_TYPE_INVALID, true},
        {CKR_ATTRIBUTE_VALUE_INVALID, true},
        {CKR_TEMPLATE_INCONSISTENT, true},
        {CKR_GENERAL_ERROR, true},
        {CKR_DEVICE_MEMORY, false},
        {CKR_FUNCTION_FAILED, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(pkcs11_error_text(c.first));
        LoggedInToken token(test_module_path);
        // Only the first C_GenerateKeyPair call fails, so a second try succeeds.
        token.module.fail("C_GenerateKeyPair", c.first, 1);
        token.h.run("keygen", {"ECDSA", "P-256", "s"});
        std::vector<RecordedCall> generate = token.module.calls("C_GenerateKeyPair");
        if (!c.tried_again) {
            EXPECT_EQ(generate.size(), 1u);
            const std::vector<std::string> answer = token.h.messages();
            // The refusal comes with details and a failure dialog: failureDetails first, opFailed
            // third, six messages in all.
            ASSERT_EQ(answer.size(), 6u);
            EXPECT_EQ(answer[0], "failureDetails");
            EXPECT_EQ(answer[2], "opFailed");
            continue;
        }
        ASSERT_EQ(token.h.messages(), std::vector<std::string>{"keysGenerated"});
        ASSERT_EQ(generate.size(), 2u);
        const PKCS11Worker& w = token.h.worker;
        // Only the capabilities chosen, and what no signature key may lack.
        expect_template(generate[1].attributes("public"), {
                                                              {CKA_CLASS, ulong_bytes(CKO_PUBLIC_KEY)},
                                                              {CKA_PRIVATE, {0x00}},
                                                              {CKA_TOKEN, {0x01}},
                                                              {CKA_VERIFY, {0x01}},
                                                              {CKA_LABEL, text_bytes(w.key_label)},
                                                              {CKA_ID, w.key_id},
                                                              {CKA_KEY_TYPE, ulong_bytes(CKK_EC)},
                                                              {CKA_EC_PARAMS, {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE,
                                                                               0x3D, 0x03, 0x01, 0x07}},
                                                          });
        expect_template(generate[1].attributes("private"), {
                                                               {CKA_CLASS, ulong_bytes(CKO_PRIVATE_KEY)},
                                                               {CKA_PRIVATE, {0x01}},
                                                               {CKA_TOKEN, {0x01}},
                                                               {CKA_SIGN, {0x01}},
                                                               {CKA_LABEL, text_bytes(w.key_label)},
                                                               {CKA_ID, w.key_id},
                                                               {CKA_SENSITIVE, {0x01}},
                                                               {CKA_EXTRACTABLE, {0x00}},
                                                           });
        EXPECT_NE(token.log.messages().find("The token refused the key template (" + pkcs11_error_text(c.first) +
                                            "); trying once more with only what the key needs\n"),
                  std::string::npos)
            << token.log.messages();

        // SoftHSM2 gives the capabilities left out of the template by default; the
        // worker has withdrawn every one not chosen.
        std::map<std::string, std::string> usage;
        // Maps the header's first word, "Public" or "Private", to that key's Usage field.
        for (PeerObject& object : peer_objects(token.store.list_objects("token")))
            if (object.fields["label"] == w.key_label)
                usage[object.header.substr(0, object.header.find(' '))] = object.fields["Usage"];
        EXPECT_EQ(usage_of(usage["Public"]), std::set<std::string>{"verify"});
        EXPECT_EQ(usage_of(usage["Private"]), std::set<std::string>{"sign"});
    }
}

TEST(GenKeys, APrivateKeyThatCouldLeaveTheTokenIsDestroyed)
{
    struct Case {
        CK_ATTRIBUTE_TYPE type;
        std::uint8_t answer;
        const char* logged;
    };
    // Each attribute is answered with the value that would let the private key leave the token.
    const Case cases[] = {
        {CKA_SENSITIVE, 0, "The new private key has CKA_SENSITIVE false"},
        {CKA_EXTRACTABLE, 1, "The new private key has CKA_EXTRACTABLE true"},
        {CKA_ALWAYS_SENSITIVE, 0, "The new private key has CKA_ALWAYS_SENSITIVE false"},
        {CKA_NEVER_EXTRACTABLE, 0, "The new private key has CKA_NEVER_EXTRACTABLE false"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logged);
        LoggedInToken token;
        token.module.attribute(c.type, {c.answer});
        // With "sew" no capability needs withdrawing, so only the exposure check can fail.
        token.h.run("keygen", {"ECDSA", "P-256", "sew"});
        EXPECT_EQ(token.h.messages(),
                  op_failed("3", failure_title,
                            "Η ΕΔΔΥ δεν προστατεύει το νέο ιδιωτικό κλειδί από εξαγωγή. Το ζεύγος κλειδιών "
                            "διαγράφηκε και δεν θα δημιουργηθεί αίτημα για αυτό."));
        const std::string id = hex_text(token.h.worker.key_id);
        EXPECT_NE(token.log.messages().find(std::string("Key generation failed\n") + c.logged +
                                            "\nDestroyed the key pair ID " + id + "\n"),
                  std::string::npos)
            << token.log.messages();
        // The label is gone from the token's listing, so both keys were destroyed.
        EXPECT_EQ(token.store.list_objects("token").find(token.h.worker.key_label), std::string::npos);
    }
}

TEST(GenKeys, APairIsNotKeptWithACapabilityTheTokenWillNotWithdraw)
{
    struct Case {
        const char* letters;
        CK_ATTRIBUTE_TYPE claimed;   // the token says it is set, whatever was asked
        CK_RV write;                 // its answer to the withdrawal
        const char* logged;
        const char* capability;
    };
    // The module claims a capability that was not asked for. "s" has CKA_DECRYPT claimed and the
    // write refused; the other cases accept the write, yet the flag reads back as set. The dialog
    // names the user's capability: decrypt and unwrap fall under encryption and wrapping, verify
    // and sign-recover under signing.
    const Case cases[] = {
        {"s", CKA_DECRYPT, CKR_ATTRIBUTE_READ_ONLY,
         "The token keeps the new private key's CKA_DECRYPT true: pkcs11: 0x10: CKR_ATTRIBUTE_READ_ONLY",
         "Κρυπτογράφηση"},
        // Accepted, yet still set when read again.
        {"se", CKA_UNWRAP, CKR_OK, "The token keeps the new private key's CKA_UNWRAP true", "Αναδίπλωση"},
        {"ew", CKA_VERIFY, CKR_OK, "The token keeps the new public key's CKA_VERIFY true", "Υπογραφή"},
        {"e", CKA_SIGN_RECOVER, CKR_OK, "The token keeps the new private key's CKA_SIGN_RECOVER true", "Υπογραφή"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logged);
        LoggedInToken token;
        token.module.attribute(c.claimed, {0x01});
        if (c.write != CKR_OK)
            token.module.fail("C_SetAttributeValue", c.write);
        token.h.run("keygen", {"ECDSA", "P-256", c.letters});
        EXPECT_EQ(token.h.messages(),
                  op_failed("3", failure_title,
                            std::string("Η ΕΔΔΥ δεν επιτρέπει να αφαιρεθεί η δυνατότητα «") + c.capability +
                                "» από τα νέα κλειδιά, και το ζεύγος κλειδιών διαγράφηκε. Επιλέξτε τη "
                                "δυνατότητα στις «Προηγμένες Επιλογές» και δοκιμάστε ξανά."));
        EXPECT_NE(token.log.messages().find(std::string("Key generation failed\n") + c.logged + "\nDestroyed the key pair ID "),
                  std::string::npos)
            << token.log.messages();
        // The pair is destroyed in every case.
        EXPECT_EQ(token.store.list_objects("token").find(token.h.worker.key_label), std::string::npos);
    }
}

// A pair that must go but that the token will not destroy is not said to be gone: the
// user is told that it is still there, and the run keeps it, so that its end tries
// once more.
TEST(GenKeys, APairTheTokenWillNotDestroyIsSaidToStayAndTriedAgainAtTheEnd)
{
    const std::string still_there = "Το ζεύγος κλειδιών δεν ήταν δυνατό να διαγραφεί και παραμένει στην ΕΔΔΥ.";
    struct Case {
        const char* name;
        std::function<void(TestModule&)> fault;
        std::string text;
    };
    const Case cases[] = {
        {"exposed", [](TestModule& m) { m.attribute(CKA_EXTRACTABLE, {0x01}); },
         "Η ΕΔΔΥ δεν προστατεύει το νέο ιδιωτικό κλειδί από εξαγωγή. " + still_there +
             " Δεν θα δημιουργηθεί αίτημα για αυτό."},
        {"capability kept", [](TestModule& m) { m.attribute(CKA_UNWRAP, {0x01}); },
         "Η ΕΔΔΥ δεν επιτρέπει να αφαιρεθεί η δυνατότητα «Αναδίπλωση» από τα νέα κλειδιά, και το ζεύγος κλειδιών "
         "δεν ήταν δυνατό να διαγραφεί και παραμένει στην ΕΔΔΥ. Επιλέξτε τη δυνατότητα στις «Προηγμένες "
         "Επιλογές» και δοκιμάστε ξανά."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoggedInToken token;
        // The fault makes the pair unfit, and the failing C_DestroyObject keeps it on the token.
        c.fault(token.module);
        token.module.fail("C_DestroyObject", CKR_DEVICE_ERROR);
        token.h.run("keygen", {"ECDSA", "P-256", "se"});
        EXPECT_EQ(token.h.messages(), op_failed("3", failure_title, c.text));
        const std::string id = hex_text(token.h.worker.key_id);
        EXPECT_NE(token.log.messages().find("Destroying the key pair ID " + id + " failed\n"), std::string::npos)
            << token.log.messages();
        // The pair is still listed, as the message says.
        EXPECT_NE(token.store.list_objects("token").find(token.h.worker.key_label), std::string::npos);

        // A restart without the failure rule destroys the kept pair.
        token.module.reset();
        token.h.run("restart");
        EXPECT_NE(token.log.messages().find("Destroyed the key pair ID " + id + "\n"), std::string::npos)
            << token.log.messages();
        EXPECT_EQ(token.store.list_objects("token").find(token.h.worker.key_label), std::string::npos);
    }
}

// Without "Υπογραφή" the private key keeps no signing with recovery, which SoftHSM2
// gives RSA keys of its own accord; plain signing stays until the request is signed.
TEST(GenKeys, WithoutSigningChosenNoSigningWithRecoveryIsLeft)
{
    LoggedInToken token(softhsm_module);
    token.h.run("keygen", {"RSA", "2048", "e"});
    ASSERT_EQ(token.h.messages(), std::vector<std::string>{"keysGenerated"});
    const PKCS11Worker& w = token.h.worker;
    AttributeTemplate match;
    // Finds the private key by class and by the pair's ID.
    match.add_ulong(CKA_CLASS, CKO_PRIVATE_KEY).add_bytes(CKA_ID, w.key_id);
    ObjectSearch search(*w.pkcs11, w.session, match);
    std::optional<CK_OBJECT_HANDLE> private_key = search.first();
    search.finish();
    ASSERT_TRUE(private_key);
    // SoftHSM2 would give an RSA key signing with recovery; the worker has removed it, while plain
    // signing stays until the request is signed.
    for (auto [type, wanted] : {std::pair{CKA_SIGN_RECOVER, false}, std::pair{CKA_SIGN, true}}) {
        const FlagValue flag = read_flag(*w.pkcs11, w.session, *private_key, type);
        EXPECT_EQ(flag.rv, CKR_OK);
        EXPECT_EQ(flag.value, wanted) << std::hex << type;
    }
}

TEST(GenKeys, AModuleThatCannotTellItsMechanismsIsStillAskedForTheKeys)
{
    for (const char* function : {"C_GetMechanismList", "C_GetMechanismInfo"}) {
        LoggedInToken token;
        // The module answers the mechanism query with CKR_FUNCTION_NOT_SUPPORTED, and generation
        // goes ahead anyway.
        token.module.fail(function, CKR_FUNCTION_NOT_SUPPORTED);
        token.h.run("keygen", {"RSA", "2048", "s"});
        EXPECT_EQ(token.h.messages(), std::vector<std::string>{"keysGenerated"}) << function;
    }
}
