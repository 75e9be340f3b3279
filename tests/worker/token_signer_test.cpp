// The token signer on its own and in the ways a module may differ: keys that ask for
// authentication before each use, points stored bare, the worker's module shared.

#include "signing_token.h"
#include "worker/pkcs11/attribute_template.h"
#include "worker/pkcs11/object_search.h"
#include "worker/key_pair/public_key_match.h"
#include "worker/token_signer.h"

#include <openssl/core_names.h>
#include <openssl/rand.h>

#include <filesystem>

namespace {

// Generates a fresh EC key pair on the named curve; the smart pointer owns it and holds null if
// generation fails.
EvpPkeyPtr ec_key(const char* curve)
{
    return EvpPkeyPtr(EVP_EC_gen(curve));
}

// Reads the encoded public point in two calls: the first, with a null buffer, only reports the
// length, and the second fills a buffer of exactly that size. For a P-256 key the length is 65, as
// the bare-point test asserts.
Bytes encoded_point(const EVP_PKEY* key)
{
    std::size_t length = 0;
    EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0, &length);
    Bytes point(length);
    EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point.data(), length, &length);
    return point;
}

// Whether the DER ECDSA signature is valid for the digest under the key.
bool verifies(const EVP_PKEY* key, const Bytes& digest, const Bytes& signature)
{
    // EVP_PKEY_CTX_new takes a non-const key, hence the cast. The && chain stops at a null
    // context, and only a return of 1 counts, so both a failed check (0) and an error (negative)
    // give false.
    EvpPkeyCtxPtr context(EVP_PKEY_CTX_new(const_cast<EVP_PKEY*>(key), nullptr));
    return context && EVP_PKEY_verify_init(context.get()) == 1 &&
           EVP_PKEY_verify(context.get(), signature.data(), signature.size(), digest.data(), digest.size()) == 1;
}

// Describes the token the worker has open now, with its module, slot, label and serial and the
// last member left empty. The set-up tests change one of these fields to make the token differ.
ChosenToken chosen(const PKCS11Worker& w)
{
    return ChosenToken{w.pkcs11, w.slot, w.label, w.token_serial, {}};
}

// The calls on the signer's one session that concern the login and the signature.
std::vector<RecordedCall> signing_calls(const TestModule& module)
{
    // The signer opens a session of its own, so exactly one is expected. If none was opened, an
    // empty name is passed instead of indexing an empty vector, and the expectations below then
    // fail on the calls.
    std::vector<std::string> opened = signer_sessions(module);
    EXPECT_EQ(opened.size(), 1u);
    std::vector<RecordedCall> kept;
    for (RecordedCall& call : calls_on(module, opened.empty() ? "" : opened[0])) {
        const std::string& name = call.function;
        // Attribute reads, searches and other calls are dropped, so the expected sequences in the
        // tests list only logins, logouts, signing and the close.
        if (name == "C_Login" || name == "C_Logout" || name == "C_SignInit" || name == "C_Sign" ||
            name == "C_CloseSession")
            kept.push_back(std::move(call));
    }
    return kept;
}

}

// Each case changes how the module answers the signer's read of CKA_ALWAYS_AUTHENTICATE: left as
// the token gives it, a false first byte, or a failure with CKR_ATTRIBUTE_TYPE_INVALID. In every
// case the key is taken as one that does not ask for authentication before use, so the run has a
// single C_Login and no context-specific one.
TEST(TokenSigner, TheKeysOwnAnswerOnAuthenticationBeforeUseIsRead)
{
    struct Case {
        const char* name;
        void (*rule)(TestModule&);
        CK_RV read_answer;  // of the CKA_ALWAYS_AUTHENTICATE read
    };
    // The rule runs on the module before each genCSR; the first case leaves the module as it is.
    const Case cases[] = {
        {"the token's own answer", [](TestModule&) {}, CKR_OK},
        {"first byte 0", [](TestModule& m) { m.attribute(CKA_ALWAYS_AUTHENTICATE, {0x00}); }, CKR_OK},
        // The third attribute read of the set-up is the one of CKA_ALWAYS_AUTHENTICATE.
        {"unknown attribute",
         [](TestModule& m) { m.fail("C_GetAttributeValue", CKR_ATTRIBUTE_TYPE_INVALID, 3, "size"); },
         CKR_ATTRIBUTE_TYPE_INVALID},
    };
    SigningToken token;
    token.generate("ECDSA", "P-256");
    const PKCS11Worker& w = token.h.worker;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a module with no earlier rules. The record is cleared only after
        // the rule is set, so the reads below are those of this genCSR alone.
        token.module.reset();
        c.rule(token.module);
        token.module.clear_record();
        token.h.run("genCSR");
        ASSERT_EQ(token.h.messages(), std::vector<std::string>{"csrGenerated"});
        // openssl req -verify exits with 0 even when the signature is wrong: read its verdict.
        EXPECT_NE(openssl_req(w.pkcs10, {"-verify", "-noout"}).output.find("verify OK"), std::string::npos);

        // reads[2] is the third attribute read of the run, the one the failing rule targets. It
        // must ask for CKA_ALWAYS_AUTHENTICATE alone, on the signer's own session, and report the
        // answer the case set up.
        std::vector<RecordedCall> reads = token.module.calls("C_GetAttributeValue");
        ASSERT_GE(reads.size(), 3u);
        std::vector<RecordedAttribute> asked = reads[2].attributes("template");
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0].type, CKA_ALWAYS_AUTHENTICATE);
        EXPECT_EQ(reads[2].field("session"), signer_sessions(token.module).at(0));
        EXPECT_EQ(reads[2].rv, c.read_answer);
        // One C_SignInit, two C_Sign calls and no second C_Login: the PIN is never given again for
        // a key that does not ask for it.
        EXPECT_EQ(names_of(signing_calls(token.module)),
                  (std::vector<std::string>{"C_Login", "C_SignInit", "C_Sign", "C_Sign", "C_CloseSession"}));
    }
}

// A key made with CKA_ALWAYS_AUTHENTICATE on SoftHSM2, which enforces it: the PIN is
// given for the one signature, between C_SignInit and C_Sign, and nobody logs out.
TEST(TokenSigner, AKeyThatAsksForAuthenticationBeforeEachUseGetsThePinForTheSignature)
{
    SigningToken token;
    // The attribute applies to private keys made after it is set, so it comes before generate.
    // reset then clears the module's rules, while the key stays as it was stored.
    token.module.private_key_attribute(CKA_ALWAYS_AUTHENTICATE, {0x01});
    token.generate("ECDSA", "P-256");
    token.module.reset();
    const PKCS11Worker& w = token.h.worker;
    // The store's own listing confirms that the private key on the token carries the attribute, so
    // the test does not rest on the module's rule alone.
    ASSERT_NE(token.store.list_objects("token", signing_pin).find("always authenticate"), std::string::npos);

    token.h.run("genCSR");
    ASSERT_EQ(token.h.messages(), std::vector<std::string>{"csrGenerated"});
    // openssl req -verify exits with 0 even when the signature is wrong: read its verdict.
    EXPECT_NE(openssl_req(w.pkcs10, {"-verify", "-noout"}).output.find("verify OK"), std::string::npos);
    std::vector<RecordedCall> calls = signing_calls(token.module);
    // The second C_Login sits between C_SignInit and the first C_Sign, as the comment above the
    // test requires.
    EXPECT_EQ(names_of(calls),
              (std::vector<std::string>{"C_Login", "C_SignInit", "C_Login", "C_Sign", "C_Sign", "C_CloseSession"}));
    // The module records a PIN as the hex of its bytes, so the expected value is built the same
    // way.
    const std::string pin = hex_of(Bytes(signing_pin.begin(), signing_pin.end()));
    ASSERT_EQ(calls.size(), 6u);
    // calls[0] is the user login of set-up; calls[2] is the context-specific login for the
    // signature.
    EXPECT_EQ(calls[0].field("user"), std::to_string(CKU_USER));
    EXPECT_EQ(calls[2].field("user"), std::to_string(CKU_CONTEXT_SPECIFIC));
    EXPECT_EQ(calls[2].field("pin"), pin);
    EXPECT_EQ(calls[2].rv, CKR_OK);
    // No C_Logout appears anywhere in the module's record. The worker's own session therefore
    // stays logged in as the user, which C_GetSessionInfo on that session confirms.
    EXPECT_TRUE(token.module.calls("C_Logout").empty());
    CK_SESSION_INFO info{};
    ASSERT_EQ(w.pkcs11->call(&CK_FUNCTION_LIST::C_GetSessionInfo, w.session, &info), CKR_OK);
    EXPECT_EQ(info.state, CKS_RW_USER_FUNCTIONS);

    // Without that login the token refuses to sign: the PIN kept from the token here
    // shows that SoftHSM2 asks for it.
    token.module.fail("C_Login", CKR_OK, 2);
    token.module.clear_record();
    token.h.run("genCSR");
    EXPECT_EQ(token.h.messages()[0], "opFailed");
    EXPECT_NE(token.log.messages().find("Signing on the token: C_Sign failed: pkcs11: 0x101: CKR_USER_NOT_LOGGED_IN"),
              std::string::npos)
        << token.log.messages();
}

// On a PIN-pad reader the key that asks for authentication before each use gets a null
// PIN too, and the wizard is told right before the module waits for the keypad.
TEST(TokenSigner, OnAPinPadReaderTheKeysOwnLoginWaitsForTheKeypad)
{
    // protected_path makes the module behave as a PIN-pad reader, and the key it makes asks for
    // authentication before each use.
    SoftHsmStore store;
    store.init_token("token", signing_pin);
    TestModule module;
    module.protected_path(signing_pin).private_key_attribute(CKA_ALWAYS_AUTHENTICATE, {0x01});
    WorkerHarness h({test_module_path});
    // The empty PIN given here is not what the login uses. The worker announces pinPadLogin before
    // the login and then reports success.
    ASSERT_EQ(h.open_token("token", ""), (std::vector<std::string>{"pinPadLogin", "loginSuccess"}));
    h.run("keygen", {"ECDSA", "P-256", "s"});
    ASSERT_EQ(h.messages(), std::vector<std::string>{"keysGenerated"});
    module.clear_record();

    h.run("genCSR");
    // pinPadLogin comes once more, for the key's own login, ahead of csrGenerated.
    EXPECT_EQ(h.messages(), (std::vector<std::string>{"pinPadLogin", "csrGenerated"}));
    EXPECT_NE(openssl_req(h.worker.pkcs10, {"-verify", "-noout"}).output.find("verify OK"), std::string::npos);
    std::vector<RecordedCall> logins = module.calls("C_Login");
    ASSERT_EQ(logins.size(), 2u);
    EXPECT_EQ(logins[1].field("user"), std::to_string(CKU_CONTEXT_SPECIFIC));
    EXPECT_EQ(logins[1].field("pin"), "null");
    EXPECT_EQ(logins[1].rv, CKR_OK);
    // Both logins pass a length of 0: the user login of open_token and the context-specific one.
    for (const RecordedCall& login : logins)
        EXPECT_EQ(login.field("length"), "0");
}

// Two key pairs on different curves are signed for in turn. Neither set-up may fetch the function
// list or initialize or finalize the module, and each genCSR opens one signer session.
TEST(TokenSigner, WorksThroughTheWorkersModuleWithoutLoadingInitializingOrFinalizingIt)
{
    SigningToken token;
    for (const char* curve : {"P-256", "P-384"}) {
        token.generate("ECDSA", curve);
        token.h.run("genCSR");
        ASSERT_EQ(token.h.messages(), std::vector<std::string>{"csrGenerated"});
        for (const char* function : {"C_GetFunctionList", "C_Initialize", "C_Finalize"})
            EXPECT_TRUE(token.module.calls(function).empty()) << function;
        EXPECT_EQ(signer_sessions(token.module).size(), 1u);
    }

    // After "restart" the worker's module is let go, and with it the signer's: nothing
    // reaches the token until the next session.
    token.h.run("restart");
    token.module.clear_record();
    token.h.run("genCSR");
    EXPECT_EQ(token.h.messages(), op_failed("3", "Αποτυχία δημιουργίας αιτήματος πιστοποιητικού",
                                            "Απέτυχε η δημιουργία του αιτήματος πιστοποιητικού."));
    EXPECT_NE(token.log.messages().find("Token signer set-up: C_GetTokenInfo on slot " +
                                        std::to_string(token.h.worker.slot) +
                                        " failed: pkcs11: 0x190: CKR_CRYPTOKI_NOT_INITIALIZED\n"),
              std::string::npos);
    // The record holds no call at all after the failed attempt.
    EXPECT_TRUE(token.module.calls().empty());

    // Opening a session and logging in brings the module back. A new key pair is then made, and
    // genCSR succeeds again.
    token.h.run("openSession", {"0"});
    token.h.run("QSCDLogin", {signing_pin});
    ASSERT_EQ(token.h.messages(), (std::vector<std::string>{"sessionOpened", "loginSuccess"}));
    token.generate("ECDSA", "P-256");
    token.h.run("genCSR");
    ASSERT_EQ(token.h.messages(), std::vector<std::string>{"csrGenerated"});
}

// The token stores the point of the pair's public key bare, as some modules do: the
// key pair is made by the worker, then its public key object is replaced by one that
// holds the bare point, the rest unchanged.
TEST(TokenSigner, APointStoredBareIsFoundBySearchingAgain)
{
    SigningToken token;
    token.generate("ECDSA", "P-256");
    PKCS11Worker& w = token.h.worker;
    const ModuleContext& module = *w.pkcs11;
    {
        // Finds the public key the worker made by its class and id, and destroys it. The only
        // public key object left with that id will then be the bare one created below.
        AttributeTemplate match;
        match.add_ulong(CKA_CLASS, CKO_PUBLIC_KEY).add_bytes(CKA_ID, w.key_id);
        ObjectSearch search(module, w.session, match);
        std::optional<CK_OBJECT_HANDLE> object = search.first();
        ASSERT_TRUE(object);
        // The search is finished before the session is used for the destroy.
        ASSERT_EQ(search.finish(), CKR_OK);
        ASSERT_EQ(module.call(&CK_FUNCTION_LIST::C_DestroyObject, w.session, *object), CKR_OK);
    }
    const Bytes point = encoded_point(w.pubkey.get());
    ASSERT_EQ(point.size(), 65u);
    const std::uint8_t p256[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
    // CKA_EC_POINT holds the 65-byte point with nothing around it. CKA_EC_PARAMS has the same
    // bytes the PublicKeyMatch test expects for P-256.
    AttributeTemplate bare;
    bare.add_ulong(CKA_CLASS, CKO_PUBLIC_KEY)
        .add_ulong(CKA_KEY_TYPE, CKK_EC)
        .add_bool(CKA_TOKEN, true)
        .add_bool(CKA_VERIFY, true)
        .add_bytes(CKA_ID, w.key_id)
        .add_bytes(CKA_EC_PARAMS, p256)
        .add_bytes(CKA_EC_POINT, point);
    CK_OBJECT_HANDLE created = CK_INVALID_HANDLE;
    ASSERT_EQ(module.call(&CK_FUNCTION_LIST::C_CreateObject, w.session, bare.data(), bare.count(), &created), CKR_OK);

    token.module.clear_record();
    token.h.run("genCSR");
    ASSERT_EQ(token.h.messages(), std::vector<std::string>{"csrGenerated"});
    // openssl req -verify exits with 0 even when the signature is wrong: read its verdict.
    EXPECT_NE(openssl_req(w.pkcs10, {"-verify", "-noout"}).output.find("verify OK"), std::string::npos);

    std::vector<RecordedCall> searches = token.module.calls("C_FindObjectsInit");
    std::vector<RecordedCall> finds = token.module.calls("C_FindObjects");
    ASSERT_EQ(searches.size(), 3u);
    ASSERT_EQ(finds.size(), 3u);
    // The wrapped form is the two-byte header followed by the point, built the way ec_point_der is
    // for P-256 in the PublicKeyMatch test. The first search puts it in the last attribute of its
    // template and finds nothing.
    Bytes wrapped{0x04, 0x41};
    wrapped.insert(wrapped.end(), point.begin(), point.end());
    EXPECT_EQ(searches[0].attributes("template").back().value, wrapped);
    EXPECT_EQ(finds[0].field("count"), "0");
    // The second search retries with the bare point and finds the one object.
    EXPECT_EQ(searches[1].attributes("template").back().value, point);
    EXPECT_EQ(finds[1].field("count"), "1");
    // The third search matches by CKA_ID, the second attribute of its template.
    EXPECT_EQ(searches[2].attributes("template")[1].value, w.key_id);
}

// Set-up is called directly here. A digest whose length is wrong for its algorithm is refused
// before any C_SignInit; a digest of the right length gives a signature that verifies under the
// public key.
TEST(TokenSigner, SignsDigestsOfTheRightLengthUntilClosedOnce)
{
    SigningToken token;
    token.generate("ECDSA", "P-256");
    const EVP_PKEY* key = token.h.worker.pubkey.get();
    {
        // set_up is given the chosen token, the PIN and the key whose pair it must find on the
        // token; the Outcome converts to true on success.
        Outcome<TokenSignerPtr> signer = TokenSigner::set_up(chosen(token.h.worker), Secret(signing_pin), key);
        ASSERT_TRUE(signer) << signer.error();
        TokenSigner& s = **signer;
        // The signer hands back the very key pointer it was given.
        EXPECT_EQ(s.public_key(), key);

        struct Case {
            std::size_t length;
            DigestAlgorithm algorithm;
            const char* error;  // empty: signed
        };
        const Case cases[] = {
            {31, DigestAlgorithm::sha256, "Signing on the token: a SHA-256 digest has 32 bytes, not 31"},
            {33, DigestAlgorithm::sha256, "Signing on the token: a SHA-256 digest has 32 bytes, not 33"},
            {32, DigestAlgorithm::sha384, "Signing on the token: a SHA-384 digest has 48 bytes, not 32"},
            {0, DigestAlgorithm::sha512, "Signing on the token: a SHA-512 digest has 64 bytes, not 0"},
            {32, DigestAlgorithm::sha256, ""},
            {64, DigestAlgorithm::sha512, ""},
        };
        for (const Case& c : cases) {
            // The content is random because only the length is checked before signing. For the
            // zero-length case RAND_bytes is asked for 0 bytes.
            Bytes digest(c.length);
            RAND_bytes(digest.data(), static_cast<int>(digest.size()));
            token.module.clear_record();
            Outcome<Bytes> signature = s.sign(digest, c.algorithm);
            // A non-empty error text marks a case that must be refused.
            if (*c.error) {
                ASSERT_FALSE(signature);
                EXPECT_EQ(signature.error(), c.error);
                // The length check comes before the token is touched, so no C_SignInit is
                // recorded.
                EXPECT_TRUE(token.module.calls("C_SignInit").empty());
            } else {
                ASSERT_TRUE(signature) << signature.error();
                // verifies checks the returned DER signature against the same digest with OpenSSL.
                EXPECT_TRUE(verifies(key, digest, *signature)) << c.length;
            }
        }

        token.module.clear_record();
        // After close, sign fails with a message of its own. The second close must not reach the
        // token again.
        s.close();
        Outcome<Bytes> after = s.sign(Bytes(32), DigestAlgorithm::sha256);
        ASSERT_FALSE(after);
        EXPECT_EQ(after.error(), "Signing on the token: the token signer is closed");
        s.close();
    }
    // One C_CloseSession: close() twice, then the owner going.
    EXPECT_EQ(token.module.functions(), std::vector<std::string>{"C_CloseSession"});
}

// Each case stops set-up at a different step, and the number of searches shows how far it got.
// Cases that stop before any search open no session and log in nowhere; cases that fail at the
// search close the one session they opened.
TEST(TokenSigner, SetUpFailuresLeaveNoSessionOpen)
{
    SigningToken token;
    token.generate("ECDSA", "P-256");
    const EVP_PKEY* on_token = token.h.worker.pubkey.get();
    // Keys of types the signer refuses (Ed25519 and secp256k1), and keys of accepted types that
    // are not on the token.
    EvpPkeyPtr ed25519(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    EvpPkeyPtr k1 = ec_key("secp256k1");
    EvpPkeyPtr elsewhere_ec = ec_key("P-256");
    EvpPkeyPtr elsewhere_rsa(EVP_RSA_gen(2048));

    const PKCS11Worker& w = token.h.worker;
    const std::string slot = std::to_string(w.slot);
    struct Case {
        ChosenToken token;
        const EVP_PKEY* key;
        std::string error;
        std::size_t searches;  // C_FindObjectsInit calls made
    };
    // Changing the label or the serial by a single character is enough for the token to count as
    // another one. A P-256 key not on the token takes two searches, first with the wrapped point
    // and then with the bare one; an RSA key takes one.
    const Case cases[] = {
        {chosen(w), nullptr, "Token signer set-up: there is no public key to sign for", 0},
        {chosen(w), ed25519.get(), "Token signer set-up: a key of type ED25519 cannot be signed for", 0},
        {chosen(w), k1.get(), "Token signer set-up: a key on the curve secp256k1 cannot be signed for", 0},
        {ChosenToken{nullptr, w.slot, w.label, w.token_serial, {}}, on_token,
         "Token signer set-up: no session with a token was opened", 0},
        {ChosenToken{w.pkcs11, w.slot, "toke", w.token_serial, {}}, on_token,
         "Token signer set-up: the token in slot " + slot + " is no longer the chosen one", 0},
        {ChosenToken{w.pkcs11, w.slot, w.label, w.token_serial + " ", {}}, on_token,
         "Token signer set-up: the token in slot " + slot + " is no longer the chosen one", 0},
        {chosen(w), elsewhere_ec.get(),
         "Token signer set-up: public key search: no public key object matches the key pair", 2},
        {chosen(w), elsewhere_rsa.get(),
         "Token signer set-up: public key search: no public key object matches the key pair", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        token.module.clear_record();
        Outcome<TokenSignerPtr> signer = TokenSigner::set_up(c.token, Secret(signing_pin), c.key);
        ASSERT_FALSE(signer);
        EXPECT_EQ(signer.error(), c.error);
        EXPECT_EQ(token.module.calls("C_FindObjectsInit").size(), c.searches);
        // Every session the signer opened is closed again, whichever step failed.
        EXPECT_EQ(closed_sessions(token.module), signer_sessions(token.module));
        EXPECT_EQ(signer_sessions(token.module).size(), c.searches > 0 ? 1u : 0u);
        // Only set-ups that reach the search log in, and then exactly once.
        EXPECT_EQ(token.module.calls("C_Login").size(), c.searches > 0 ? 1u : 0u);
    }
}

// For each curve the values hold the curve's encoded parameters, the point with 0x04 as its first
// byte, and its DER form, which is the header followed by the point. For RSA they hold the
// exponent and the 256-byte modulus of a 2048-bit key.
TEST(PublicKeyMatch, ValuesOfTheKeysThatCanBeSignedFor)
{
    struct Case {
        const char* curve;
        Bytes parameters;
        std::size_t point_length;
        Bytes der_header;
    };
    const Case cases[] = {
        {"P-224", {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x21}, 57, {0x04, 0x39}},
        {"P-256", {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07}, 65, {0x04, 0x41}},
        {"P-384", {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x22}, 97, {0x04, 0x61}},
        {"P-521", {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x23}, 133, {0x04, 0x81, 0x85}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.curve);
        EvpPkeyPtr key = ec_key(c.curve);
        Outcome<PublicKeyValues> values = public_key_values(key.get());
        ASSERT_TRUE(values) << values.error();
        EXPECT_EQ(values->type, TokenKeyType::ec);
        EXPECT_EQ(values->ec_parameters, c.parameters);
        ASSERT_EQ(values->ec_point.size(), c.point_length);
        EXPECT_EQ(values->ec_point[0], 0x04);
        Bytes der = c.der_header;
        der.insert(der.end(), values->ec_point.begin(), values->ec_point.end());
        EXPECT_EQ(values->ec_point_der, der);
        // ec_point equals what OpenSSL itself reports as the encoded public key.
        EXPECT_EQ(values->ec_point, encoded_point(key.get()));
    }

    EvpPkeyPtr rsa(EVP_RSA_gen(2048));
    Outcome<PublicKeyValues> values = public_key_values(rsa.get());
    ASSERT_TRUE(values) << values.error();
    EXPECT_EQ(values->type, TokenKeyType::rsa);
    // The exponent is the big-endian bytes of 65537, which EVP_RSA_gen uses.
    EXPECT_EQ(values->exponent, (Bytes{0x01, 0x00, 0x01}));
    ASSERT_EQ(values->modulus.size(), 256u);
    // A nonzero first byte shows the modulus carries no leading zero byte.
    EXPECT_NE(values->modulus[0], 0);
}
