// "genCSR" on real SoftHSM2 tokens: requests signed on the token, checked by
// `openssl req`, and the reports when the token signer cannot do its part.

#include "signing_token.h"
#include "worker/pkcs11/module_context.h"
#include "worker/key_pair/identity.h"
#include "worker/x509/openssl_ptr.h"
#include "worker/x509/signature_encoding.h"

#include <openssl/core_names.h>
#include <openssl/pem.h>

#include <filesystem>
#include <map>
#include <set>

namespace {

// Title and text that op_failed carries for every genCSR failure without a more specific reason;
// the failure cases below compare the worker's messages against them.
const std::string failure_title = "Αποτυχία δημιουργίας αιτήματος πιστοποιητικού";
const std::string failure_text = "Απέτυχε η δημιουργία του αιτήματος πιστοποιητικού.";

// Parses a PEM certificate request through a read-only memory BIO; a text that does not parse
// gives an empty pointer, which the caller checks with ASSERT_TRUE before using it.
X509ReqPtr request_of(const std::string& pem)
{
    BioPtr in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return X509ReqPtr(PEM_read_bio_X509_REQ(in.get(), nullptr, nullptr, nullptr));
}

// The digest of the request's certificationRequestInfo, as the token must receive it.
Bytes info_digest(const X509_REQ* request, const EVP_MD* md)
{
    unsigned char* info = nullptr;
    // With info set to null, i2d_re_X509_REQ_tbs allocates the DER of certificationRequestInfo
    // itself; the buffer is released with OPENSSL_free once it has been hashed.
    int length = i2d_re_X509_REQ_tbs(const_cast<X509_REQ*>(request), &info);
    // Sized for the largest digest and cut to what EVP_Digest wrote: 32 bytes for SHA-256 and 48
    // for SHA-384, the input_length of the ECDSA cases.
    Bytes digest(EVP_MAX_MD_SIZE);
    unsigned int size = 0;
    EVP_Digest(info, static_cast<std::size_t>(length), digest.data(), &size, md, nullptr);
    OPENSSL_free(info);
    digest.resize(size);
    return digest;
}

// The raw contents of the request's signature BIT STRING. For RSA this is the token's output as it
// stands; for ECDSA it is the DER form built from the token's output.
Bytes signature_of(const X509_REQ* request)
{
    const ASN1_BIT_STRING* bits = nullptr;
    X509_REQ_get0_signature(request, &bits, nullptr);
    return Bytes(bits->data, bits->data + bits->length);
}

// The key as PEM SubjectPublicKeyInfo, read back out of a memory BIO. This is the same form that
// `openssl req -pubkey` prints, so the two texts can be compared whole.
std::string public_key_pem(const EVP_PKEY* key)
{
    BioPtr out(BIO_new(BIO_s_mem()));
    PEM_write_bio_PUBKEY(out.get(), const_cast<EVP_PKEY*>(key));
    char* data = nullptr;
    long length = BIO_get_mem_data(out.get(), &data);
    return std::string(data, static_cast<std::size_t>(length));
}

// Reads a BIGNUM parameter, which BignumPtr then owns, and writes it as minimal big-endian bytes
// with no leading zeros. This is the form of CKA_MODULUS in the search template; a 2048-bit
// modulus gives 256 bytes.
Bytes big_endian(const EVP_PKEY* key, const char* parameter)
{
    BIGNUM* number = nullptr;
    EVP_PKEY_get_bn_param(key, parameter, &number);
    BignumPtr owned(number);
    Bytes bytes(static_cast<std::size_t>(BN_num_bytes(number)));
    BN_bn2bin(number, bytes.data());
    return bytes;
}

// Two calls: the first, with no buffer, gives the length and the second fills the buffer. For
// P-256 the point is 65 bytes: the 0x04 prefix, then 32 bytes of x and 32 of y.
Bytes uncompressed_point(const EVP_PKEY* key)
{
    std::size_t length = 0;
    EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0, &length);
    Bytes point(length);
    EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point.data(), length, &length);
    return point;
}

// Asks the module for the state of the worker's own session. A failing call is reported with
// EXPECT rather than ASSERT, so the test goes on and compares whatever state came back.
CK_STATE session_state(const PKCS11Worker& worker)
{
    CK_SESSION_INFO info{};
    EXPECT_EQ(worker.pkcs11->call(&CK_FUNCTION_LIST::C_GetSessionInfo, worker.session, &info), CKR_OK);
    return info.state;
}

// What the log holds from the last "Generating CSR" on.
std::string log_of_last_request(const LogCapture& log)
{
    const std::string text = log.messages();
    // rfind takes the last "Generating CSR" line, so in the looping tests the log of earlier
    // rounds is left out; if there is no such line the result is empty.
    std::size_t start = text.rfind("Generating CSR\n");
    return start == std::string::npos ? "" : text.substr(start);
}

}

TEST(GenCsr, RequestsForEachKindOfKeyAreSignedOnTheTokenAndAcceptedByOpenSsl)
{
    // One key type per case. mechanism is the CKM value the signer must use: 0x1 is CKM_RSA_PKCS
    // and 0x1041 is CKM_ECDSA. input_length is the size of the data given to C_Sign: for RSA that
    // is 51, a 19-byte SHA-256 DigestInfo prefix plus the 32-byte digest. For ECDSA it is the bare
    // digest.
    struct Case {
        const char* type;
        const char* parameter;
        const char* signature_algorithm;
        const char* key_text;
        const EVP_MD* md;
        const char* mechanism;
        std::size_t input_length;
        std::size_t signature_length;  // as the token gives it
    };
    const Case cases[] = {
        {"RSA", "2048", "sha256WithRSAEncryption", "Public-Key: (2048 bit)", EVP_sha256(), "0x1", 51, 256},
        {"ECDSA", "P-256", "ecdsa-with-SHA256", "NIST CURVE: P-256", EVP_sha256(), "0x1041", 32, 64},
        {"ECDSA", "P-384", "ecdsa-with-SHA384", "NIST CURVE: P-384", EVP_sha384(), "0x1041", 48, 96},
    };
    // A single token and worker serve all three cases. w is a reference into the harness, so it
    // sees the key ID, the public key and the request that each run leaves behind.
    SigningToken token;
    const PKCS11Worker& w = token.h.worker;
    // The serial number goes into the subject's serialNumber, so the test needs it to be known.
    ASSERT_FALSE(w.token_serial.empty());
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.parameter);
        // Each case makes a fresh pair first, so genCSR signs for the newest key.
        token.generate(c.type, c.parameter);
        token.h.run("genCSR");
        ASSERT_EQ(token.h.messages(), std::vector<std::string>{"csrGenerated"});
        const std::string& pem = w.pkcs10;
        // The log must hold the header and the PEM and nothing after it: no error line and no PIN.
        EXPECT_EQ(log_of_last_request(token.log), "Generating CSR\n" + pem + "\n");

        // The peer tool's view: a valid self-signature, the subject, the algorithm, the key.
        ProgramResult verify = openssl_req(pem, {"-verify", "-noout"});
        // The exit status alone does not prove the signature is valid, so the "verify OK" verdict
        // in the output is checked as well.
        EXPECT_EQ(verify.status, 0) << verify.output;
        EXPECT_NE(verify.output.find("verify OK"), std::string::npos) << verify.output;
        ProgramResult text = openssl_req(pem, {"-text", "-noout"});
        ASSERT_EQ(text.status, 0) << text.output;
        // The CN is the key ID in hex and the serialNumber is the token's serial. The trailing
        // newline makes sure no further RDN follows.
        EXPECT_NE(text.output.find("Subject: CN = " + hex_text(w.key_id) + ", serialNumber = " + w.token_serial + "\n"),
                  std::string::npos)
            << text.output;
        EXPECT_NE(text.output.find(std::string("Signature Algorithm: ") + c.signature_algorithm), std::string::npos)
            << text.output;
        EXPECT_NE(text.output.find(c.key_text), std::string::npos) << text.output;
        ProgramResult key = openssl_req(pem, {"-pubkey", "-noout"});
        // The key in the request must be the public key that the worker read back from the token.
        EXPECT_EQ(key.output, public_key_pem(w.pubkey.get()));

        // The token signer's own read-only session: the login finds the application
        // logged in already, and the session is closed as the operation's last call.
        std::vector<std::string> opened = signer_sessions(token.module);
        // Exactly one session opened for signing, and the same list is closed.
        ASSERT_EQ(opened.size(), 1u);
        const std::string session = opened[0];
        EXPECT_EQ(closed_sessions(token.module), opened);
        std::vector<RecordedCall> calls = token.module.calls();
        EXPECT_EQ(calls.back().function, "C_CloseSession");
        EXPECT_EQ(calls.back().field("session"), session);
        // No C_Logout: login state is shared by all of the application's sessions on a token, so a
        // logout would also end the worker's login. No C_Finalize either, since the worker still
        // uses the module.
        EXPECT_TRUE(token.module.calls("C_Logout").empty());
        EXPECT_TRUE(token.module.calls("C_Finalize").empty());

        std::vector<RecordedCall> on_session = calls_on(token.module, session);
        ASSERT_GE(on_session.size(), 2u);
        EXPECT_EQ(on_session[0].function, "C_OpenSession");
        // The session is opened on the worker's chosen slot, with no application pointer and no
        // notify callback.
        EXPECT_EQ(on_session[0].field("slot"), std::to_string(w.slot));
        EXPECT_EQ(on_session[0].field("application"), "null");
        EXPECT_EQ(on_session[0].field("notify"), "null");
        EXPECT_EQ(on_session[1].function, "C_Login");
        // User type 1 is CKU_USER. The PIN is sent to the module as its hex bytes.
        EXPECT_EQ(on_session[1].field("user"), "1");
        EXPECT_EQ(on_session[1].field("pin"), hex_of(Bytes(signing_pin.begin(), signing_pin.end())));
        // The worker's session is already logged in, so the signer's login gets
        // CKR_USER_ALREADY_LOGGED_IN and the signer must treat that as success.
        EXPECT_EQ(on_session[1].rv, CKR_USER_ALREADY_LOGGED_IN);

        // Found by the public key's own values, then the private key by the pair's ID.
        std::vector<RecordedCall> searches = token.module.calls("C_FindObjectsInit");
        // Exactly two searches: the first finds the public key, the second the private key.
        ASSERT_EQ(searches.size(), 2u);
        std::vector<RecordedAttribute> match = searches[0].attributes("template");
        ASSERT_EQ(match.size(), 4u);
        // Template order: class, key type, then the two values that pin the key down.
        EXPECT_EQ(match[0].value, ulong_bytes(CKO_PUBLIC_KEY));
        if (std::string(c.type) == "RSA") {
            EXPECT_EQ(match[1].value, ulong_bytes(CKK_RSA));
            EXPECT_EQ(match[2].type, CKA_MODULUS);
            EXPECT_EQ(match[2].value, big_endian(w.pubkey.get(), OSSL_PKEY_PARAM_RSA_N));
            EXPECT_EQ(match[3].type, CKA_PUBLIC_EXPONENT);
            // The public exponent is 65537, as minimal big-endian bytes.
            EXPECT_EQ(match[3].value, (Bytes{0x01, 0x00, 0x01}));
        } else {
            EXPECT_EQ(match[1].value, ulong_bytes(CKK_EC));
            EXPECT_EQ(match[2].type, CKA_EC_PARAMS);
            EXPECT_EQ(match[3].type, CKA_EC_POINT);
            // CKA_EC_POINT is matched in DER form: OCTET STRING tag 0x04, a one-byte length, then
            // the point. For P-256 the length is 32*2+1 = 65 and for P-384 it is 48*2+1 = 97, both
            // short enough for one byte.
            Bytes wrapped{0x04, static_cast<std::uint8_t>(c.input_length * 2 + 1)};
            Bytes point = uncompressed_point(w.pubkey.get());
            wrapped.insert(wrapped.end(), point.begin(), point.end());
            EXPECT_EQ(match[3].value, wrapped);
        }
        // The private key is found by class and by the CKA_ID read from the public key, which must
        // equal the worker's key ID.
        std::vector<RecordedAttribute> private_match = searches[1].attributes("template");
        ASSERT_EQ(private_match.size(), 2u);
        EXPECT_EQ(private_match[0].value, ulong_bytes(CKO_PRIVATE_KEY));
        EXPECT_EQ(private_match[1].type, CKA_ID);
        EXPECT_EQ(private_match[1].value, w.key_id);

        // The token receives the digest alone (behind a DigestInfo for RSA).
        X509ReqPtr request = request_of(pem);
        ASSERT_TRUE(request);
        // The digest is recomputed from the parsed request. Only the RSA case is wrapped, and it
        // uses SHA-256, hence the fixed algorithm.
        Bytes input = info_digest(request.get(), c.md);
        if (std::string(c.type) == "RSA")
            input = digest_info(DigestAlgorithm::sha256, input);
        std::vector<RecordedCall> init = token.module.calls("C_SignInit");
        ASSERT_EQ(init.size(), 1u);
        EXPECT_EQ(init[0].field("session"), session);
        EXPECT_EQ(init[0].field("mechanism"), c.mechanism);
        EXPECT_EQ(init[0].field("parameter"), "null");
        std::vector<RecordedCall> sign = token.module.calls("C_Sign");
        // Two C_Sign calls: the first, with a null signature buffer, asks for the length; the
        // second fills the buffer. Both carry the same data and report signature_length, for
        // example 256 for RSA 2048 and 64 for P-256.
        ASSERT_EQ(sign.size(), 2u);
        EXPECT_EQ(sign[0].field("signature"), "null");
        for (const RecordedCall& call : sign) {
            EXPECT_EQ(call.field("data"), hex_of(input));
            EXPECT_EQ(call.field("length"), std::to_string(c.signature_length));
        }
        // Checked after the data comparison, so that a wrong input shows up first as a hex
        // mismatch.
        ASSERT_EQ(input.size(), c.input_length);
        // The signature bytes from the second C_Sign, the one that filled the buffer.
        const Bytes produced = bytes_of_hex(sign[1].field("signature"));
        if (std::string(c.type) == "RSA") {
            EXPECT_EQ(signature_of(request.get()), produced);
        } else {
            // The token gives ECDSA as r followed by s; the request holds the DER SEQUENCE of two
            // INTEGERs built from them, so the conversion must succeed and match.
            Outcome<Bytes> der = ecdsa_signature_der(produced);
            ASSERT_TRUE(der);
            EXPECT_EQ(signature_of(request.get()), *der);
        }

        // The worker's own session is still logged in: the next round's "keygen" uses it.
        EXPECT_EQ(session_state(w), CKS_RW_USER_FUNCTIONS);
    }
    // Across all three rounds the PIN never appears in the log.
    EXPECT_EQ(token.log.messages().find(signing_pin), std::string::npos);
}

// Tokens of one batch carry one label. Enrolling the second of two such tokens sends
// its PIN to it alone, signs there and saves the request under its serial number.
TEST(GenCsr, WithTwoTokensOfOneLabelTheChosenOneSignsAndNoOtherGetsThePin)
{
    // A token labelled "twin"; a second one with the same label is added right after.
    SigningToken token(test_module_path, "twin");
    const std::string first_serial = token.h.worker.token_serial;
    const std::string second_pin = "2nd#pin";
    // The second twin gets a PIN of its own, so a login on the wrong token would be seen in the
    // recorded PIN.
    token.store.init_token("twin", second_pin);
    // The harness logged in on the only token there was; now both are found.
    token.h.run("restart");
    // discover returns one row per token, with the label in column 0 and the serial in column 3.
    // The indices are kept as strings because openSession takes its argument as text.
    std::vector<std::string> twins;
    std::vector<std::vector<std::string>> found = token.h.discover();
    for (std::size_t i = 0; i < found.size(); ++i) {
        if (found[i][0] == "twin")
            twins.push_back(std::to_string(i));
    }
    ASSERT_EQ(twins.size(), 2u);
    const PKCS11Worker& w = token.h.worker;
    // The worker's token list has the same order as discover's rows, so one index gives both the
    // slot and the serial.
    const CK_SLOT_ID first = w.tokens[std::stoul(twins[0])].slot;
    const CK_SLOT_ID second = w.tokens[std::stoul(twins[1])].slot;
    const std::string second_serial = found[std::stoul(twins[1])][3];
    // The serials are all that tells the twins apart.
    ASSERT_NE(second_serial, found[std::stoul(twins[0])][3]);
    // The second in slot order is enrolled, whichever of the two SoftHSM2 put there;
    // each token has a PIN of its own.
    const std::string pin = second_serial == first_serial ? signing_pin : second_pin;

    TempDir work;
    // saveCSR writes below the current directory, which is the temporary one for the rest of the
    // test.
    CwdGuard in_work(work.path());
    // Clears the calls of the set-up and restart, so only this enrollment's calls are counted.
    token.module.clear_record();
    token.h.run("openSession", {twins[1]});
    token.h.run("QSCDLogin", {pin});
    ASSERT_EQ(token.h.messages(), (std::vector<std::string>{"sessionOpened", "loginSuccess"}));
    // The worker must now be on the second twin's slot.
    ASSERT_EQ(w.slot, second);
    token.h.run("keygen", {"ECDSA", "P-256", "s"});
    token.h.run("genCSR");
    token.h.run("saveCSR");
    ASSERT_EQ(token.h.messages(), (std::vector<std::string>{"keysGenerated", "csrGenerated", "csrSaved"}));

    // Every session of the enrollment is on the second token's slot, every login there
    // with its own PIN: the first token saw none.
    std::map<std::string, std::string> slot_of_session;
    // Maps each opened session handle to the slot it was opened on.
    for (const RecordedCall& open : token.module.calls("C_OpenSession"))
        slot_of_session[open.field("session")] = open.field("slot");
    // Two sessions: one for the worker, one for the signer.
    EXPECT_EQ(slot_of_session.size(), 2u);  // the worker's and the signer's
    const std::vector<RecordedCall> logins = token.module.calls("C_Login");
    // Two logins: the worker's QSCDLogin and the signer's own; both must go to the second slot
    // with the second twin's PIN.
    EXPECT_EQ(logins.size(), 2u);
    for (const RecordedCall& login : logins) {
        EXPECT_EQ(slot_of_session[login.field("session")], std::to_string(second));
        EXPECT_EQ(login.field("pin"), hex_of(Bytes(pin.begin(), pin.end())));
    }
    for (const auto& [session, slot] : slot_of_session)
        EXPECT_NE(slot, std::to_string(first)) << session;

    // The request is saved at <work dir>/<token serial>/<key ID in hex>.
    const std::filesystem::path saved = work.path() / second_serial / hex_text(w.key_id);
    ASSERT_TRUE(std::filesystem::exists(saved));
    const std::string pem = read_file(saved);
    // The saved file must verify and must carry the second twin's serial in its subject.
    EXPECT_NE(openssl_req(pem, {"-verify", "-noout"}).output.find("verify OK"), std::string::npos);
    EXPECT_NE(openssl_req(pem, {"-subject", "-noout"}).output.find("serialNumber = " + second_serial),
              std::string::npos);
}

// Keys made without "s": signed for their own request, then no more.
TEST(GenCsr, AKeyMadeWithoutSigningSignsItsRequestAndThenLosesTheCapability)
{
    SigningToken token;
    PKCS11Worker& w = token.h.worker;
    // Each case is keygen letters plus the usage the private key must show once its request is
    // signed.
    struct Case {
        const char* type;
        const char* parameter;
        const char* letters;
        std::set<std::string> usage;  // of the private key in the end, as pkcs11-tool shows it
    };
    // "" leaves nothing, so pkcs11-tool shows "none"; "ew" keeps decrypt and unwrap; "s" keeps
    // sign, and no write is expected for it.
    const Case cases[] = {
        {"ECDSA", "P-256", "", {"none"}},
        {"RSA", "2048", "ew", {"decrypt", "unwrap"}},
        {"ECDSA", "P-384", "s", {"sign"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " \"" + c.letters + "\"");
        token.h.run("keygen", {c.type, c.parameter, c.letters});
        ASSERT_EQ(token.h.messages(), std::vector<std::string>{"keysGenerated"});
        // Cleared after keygen, so only genCSR's calls are looked at.
        token.module.clear_record();
        token.h.run("genCSR");
        ASSERT_EQ(token.h.messages(), std::vector<std::string>{"csrGenerated"});
        EXPECT_NE(openssl_req(w.pkcs10, {"-verify", "-noout"}).output.find("verify OK"), std::string::npos);
        // The objects are listed with the PIN, since private key objects only show up after a
        // login.
        EXPECT_EQ(private_key_usage(token.store.list_objects("token", signing_pin), w.key_label), c.usage);

        std::vector<RecordedCall> changes = token.module.calls("C_SetAttributeValue");
        // When signing was chosen the capability stays, and nothing may be written.
        if (c.usage.count("sign")) {
            EXPECT_TRUE(changes.empty());
            continue;
        }
        // On the worker's read-write session, after the signer's session was closed.
        ASSERT_EQ(changes.size(), 1u);
        EXPECT_EQ(changes[0].field("session"), std::to_string(w.session));
        std::vector<RecordedAttribute> written = changes[0].attributes("template");
        ASSERT_EQ(written.size(), 1u);
        // CKA_SIGN is set to CK_FALSE, the single byte 0x00.
        EXPECT_EQ(written[0].type, CKA_SIGN);
        EXPECT_EQ(written[0].value, (Bytes{0x00}));
        // The write is the last call of genCSR, after the signer's C_CloseSession.
        EXPECT_EQ(token.module.calls().back().function, "C_SetAttributeValue");
    }

    // A token that refuses the change: the user is told, the log says why, and no
    // request is kept; Retry signs again and withdraws the capability then.
    token.h.run("keygen", {"ECDSA", "P-256", "e"});
    // Takes keygen's message so that the next comparison sees only genCSR's answer.
    token.h.messages();
    // An earlier request, used to show that a failed genCSR leaves w.pkcs10 unchanged.
    w.pkcs10 = "the request before";
    // The module answers the withdrawal with CKR_ATTRIBUTE_READ_ONLY.
    token.module.fail("C_SetAttributeValue", CKR_ATTRIBUTE_READ_ONLY);
    token.h.run("genCSR");
    EXPECT_EQ(token.h.messages(),
              op_failed("3", failure_title, "Η ΕΔΔΥ δεν επέτρεψε να αφαιρεθεί η δυνατότητα υπογραφής από το νέο κλειδί."));
    EXPECT_EQ(w.pkcs10, "the request before");
    EXPECT_EQ(log_of_last_request(token.log),
              "Generating CSR\nWithdrawing the signing capability failed\n"
              "C_SetAttributeValue of CKA_SIGN failed: pkcs11: 0x10: CKR_ATTRIBUTE_READ_ONLY\n");
    // The key signed, but signing was not withdrawn: it keeps "decrypt" from "e" and "sign".
    EXPECT_EQ(private_key_usage(token.store.list_objects("token", signing_pin), w.key_label),
              (std::set<std::string>{"decrypt", "sign"}));
    // With the failure rule gone, a second genCSR on the same pair signs again and withdraws
    // signing, leaving only decrypt.
    token.module.reset();
    token.h.run("genCSR");
    ASSERT_EQ(token.h.messages(), std::vector<std::string>{"csrGenerated"});
    EXPECT_NE(openssl_req(w.pkcs10, {"-verify", "-noout"}).output.find("verify OK"), std::string::npos);
    EXPECT_EQ(private_key_usage(token.store.list_objects("token", signing_pin), w.key_label),
              std::set<std::string>{"decrypt"});
}

TEST(GenCsr, AFailureIsReportedTheSessionClosedAndTheRequestKept)
{
    struct Case {
        // rule is the function, the return value in any base that stoul accepts, then optionally
        // which call of that function fails, and for C_Sign the phase of the two-call pattern:
        // "size" for the length query, "value" for the filling call.
        std::vector<std::string> rule;  // function, return value, then call and phase if any
        bool always_authenticate;
        std::string logged;              // with "%s" for the slot
        bool session_opened;
    };
    // The set-up failures come before, or from, C_OpenSession and leave no session to close. Every
    // later failure has a session that must be closed. "C_FindObjects" call 2 is the private key
    // search. "C_GetAttributeValue" call 2 reads CKA_ID and call 3 reads CKA_ALWAYS_AUTHENTICATE.
    // "C_Login" call 2 is the extra login for a key that always needs authentication.
    const Case cases[] = {
        {{"C_GetTokenInfo", "0xE0"}, false,
         "Token signer set-up: C_GetTokenInfo on slot %s failed: pkcs11: 0xE0: CKR_TOKEN_NOT_PRESENT", false},
        {{"C_OpenSession", "0xB1"}, false,
         "Token signer set-up: C_OpenSession on slot %s failed: pkcs11: 0xB1: CKR_SESSION_COUNT", false},
        {{"C_Login", "0xA0"}, false, "Token signer set-up: C_Login failed: pkcs11: 0xA0: CKR_PIN_INCORRECT", true},
        {{"C_Login", "0xA4"}, false, "Token signer set-up: C_Login failed: pkcs11: 0xA4: CKR_PIN_LOCKED", true},
        {{"C_FindObjectsInit", "0x30"}, false,
         "Token signer set-up: public key search: C_FindObjectsInit failed: pkcs11: 0x30: CKR_DEVICE_ERROR", true},
        {{"C_FindObjects", "0x6", "2"}, false,
         "Token signer set-up: private key search: C_FindObjects failed: pkcs11: 0x6: CKR_FUNCTION_FAILED", true},
        {{"C_FindObjectsFinal", "0x5"}, false,
         "Token signer set-up: public key search: C_FindObjectsFinal failed: pkcs11: 0x5: CKR_GENERAL_ERROR", true},
        {{"C_GetAttributeValue", "0x30", "2"}, false,
         "Token signer set-up: reading CKA_ID of the public key failed: pkcs11: 0x30: CKR_DEVICE_ERROR", true},
        {{"C_GetAttributeValue", "0x30", "3"}, false,
         "Token signer set-up: reading CKA_ALWAYS_AUTHENTICATE of the private key failed: pkcs11: 0x30: "
         "CKR_DEVICE_ERROR",
         true},
        {{"C_Login", "0xA0", "2"}, true,
         "Signing on the token: C_Login for the key's use failed: pkcs11: 0xA0: CKR_PIN_INCORRECT", true},
        {{"C_SignInit", "0x70"}, false, "Signing on the token: C_SignInit failed: pkcs11: 0x70: CKR_MECHANISM_INVALID",
         true},
        {{"C_Sign", "0x6", "0", "size"}, false, "Signing on the token: C_Sign failed: pkcs11: 0x6: CKR_FUNCTION_FAILED",
         true},
        {{"C_Sign", "0x150", "0", "value"}, false,
         "Signing on the token: C_Sign failed: pkcs11: 0x150: CKR_BUFFER_TOO_SMALL", true},
    };
    // A single ECDSA pair serves every case, so any difference between cases comes from the
    // failure rule alone.
    SigningToken token;
    token.generate("ECDSA", "P-256");
    PKCS11Worker& w = token.h.worker;
    // A request that every failed run must leave untouched.
    w.pkcs10 = "the request before";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logged);
        // Drops the previous case's rule and attribute answers before setting this case's own.
        token.module.reset();
        // With CKA_ALWAYS_AUTHENTICATE true the signer has to log in again for the key's use,
        // which is the second C_Login that this case fails.
        if (c.always_authenticate)
            token.module.attribute(CKA_ALWAYS_AUTHENTICATE, {0x01});
        // Base 0 lets stoul read "0xE0" as hex. A missing call number is passed as 0 and a missing
        // phase as an empty string.
        token.module.fail(c.rule[0], std::stoul(c.rule[1], nullptr, 0), c.rule.size() > 2 ? std::stoul(c.rule[2]) : 0,
                          c.rule.size() > 3 ? c.rule[3] : "");
        token.module.clear_record();
        token.h.run("genCSR");

        EXPECT_EQ(token.h.messages(), op_failed("3", failure_title, failure_text));
        EXPECT_EQ(w.pkcs10, "the request before");
        std::string logged = c.logged;
        // Puts the worker's slot in place of "%s": with slot 3, "on slot %s failed" becomes "on
        // slot 3 failed".
        if (std::size_t slot = logged.find("%s"); slot != std::string::npos)
            logged.replace(slot, 2, std::to_string(w.slot));
        EXPECT_EQ(log_of_last_request(token.log), "Generating CSR\n" + logged + "\n");
        std::vector<std::string> opened = signer_sessions(token.module);
        // A session exists only when the failure came after C_OpenSession, and every opened
        // session is closed, as the last call.
        EXPECT_EQ(opened.size(), c.session_opened ? 1u : 0u);
        EXPECT_EQ(closed_sessions(token.module), opened);
        if (c.session_opened) {
            EXPECT_EQ(token.module.calls().back().function, "C_CloseSession");
        }
    }
    // None of the thirteen failures writes the PIN to the log.
    EXPECT_EQ(token.log.messages().find(signing_pin), std::string::npos);

    // Another token in the chosen slot, or none opened: the PIN is sent nowhere.
    const std::string serial = w.token_serial;
    // A serial that does not match makes the slot's token look like a different token.
    w.token_serial = "another serial";
    token.module.reset();
    token.module.clear_record();
    token.h.run("genCSR");
    EXPECT_EQ(token.h.messages(), op_failed("3", failure_title, failure_text));
    EXPECT_EQ(log_of_last_request(token.log), "Generating CSR\nToken signer set-up: the token in slot " +
                                                  std::to_string(w.slot) + " is no longer the chosen one\n");
    // Only C_GetTokenInfo reaches the module: no session is opened and no login happens, so the
    // PIN goes nowhere.
    EXPECT_EQ(token.module.functions(), std::vector<std::string>{"C_GetTokenInfo"});
    // Restores the serial so that the retry below finds the chosen token.
    w.token_serial = serial;

    // Retry: the same key pair, and this time the token signs.
    token.module.reset();
    // The retry keeps the same pair: no keygen runs in between.
    token.h.run("genCSR");
    EXPECT_EQ(token.h.messages(), std::vector<std::string>{"csrGenerated"});
    // openssl req -verify exits with 0 even when the signature is wrong: read its verdict.
    EXPECT_NE(openssl_req(w.pkcs10, {"-verify", "-noout"}).output.find("verify OK"), std::string::npos);
    // The signer's failures and its own closing did not log the worker out.
    EXPECT_EQ(session_state(w), CKS_RW_USER_FUNCTIONS);
}

TEST(GenCsr, WithoutAKeyPairNothingReachesTheToken)
{
    SigningToken token;
    // No keygen has run, so the worker has no public key to ask for a request.
    token.h.run("genCSR");
    EXPECT_EQ(token.h.messages(), op_failed("3", failure_title, failure_text));
    // No request was ever made, so pkcs10 stays empty.
    EXPECT_EQ(token.h.worker.pkcs10, "");
    EXPECT_EQ(log_of_last_request(token.log),
              "Generating CSR\nToken signer set-up: there is no public key to sign for\n");
    // Not even C_GetTokenInfo is called: the check for a key comes before any call to the module.
    EXPECT_TRUE(token.module.calls().empty());
}
