/*
 * Tests build_request, which builds a certificate request for a key and signs it through a
 * caller-supplied signer callback, along with the PEM and printable-string helpers it relies on.
 * token_like_signer signs with a software key in the form a token would and records what it
 * received and returned in a SignerLog; build wraps build_request with that signer. Each request
 * is written as PEM into a temporary folder and checked by the openssl command-line tool through
 * run, and line_after and element pick single fields out of asn1parse listings. Further tests
 * cover kept trailing zero bytes, uncompressed EC points, refused keys, signer failures and the
 * PEM line layout.
 */
#include "worker/x509/request_builder.h"

#include "fixtures/pki/test_pki.h"
#include "fixtures/test_support.h"
#include "worker/x509/pem_text.h"
#include "worker/x509/signature_encoding.h"

#include <openssl/core_names.h>
#include <openssl/pem.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <sys/wait.h>

namespace {

// Key ID passed to most builds; the subject tests expect it as the common name 001a2b3c4d5e6f70,
// so its leading zero byte must appear as the hex digits 00.
const Bytes key_id{0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e, 0x6f, 0x70};

// What a signer was asked and what the "token" under it saw.
struct SignerLog {
    // Number of signer invocations; a successful build is expected to call the signer exactly
    // once.
    int calls = 0;
    // The digest as the signer received it, before any DigestInfo wrapping.
    Bytes digest;
    DigestAlgorithm algorithm = DigestAlgorithm::sha256;
    Bytes token_input;   // DigestInfo for RSA, the digest for ECDSA
    Bytes token_output;  // PKCS#1 v1.5 signature, or r||s
};

// r||s with halves as wide as the curve's coordinates, as a token answers CKM_ECDSA.
Bytes raw_ecdsa(EVP_PKEY* key, const Bytes& der)
{
    // Parses the DER ECDSA-Sig that raw_sign returns so that r and s can be taken out.
    const unsigned char* p = der.data();
    EcdsaSigPtr signature(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
    const BIGNUM* r = nullptr;
    const BIGNUM* s = nullptr;
    ECDSA_SIG_get0(signature.get(), &r, &s);
    // Half width in bytes, rounded up: P-256 gives (256+7)/8 = 32 and P-521 gives (521+7)/8 = 66,
    // so its r||s is 132 bytes, the size the case table expects.
    int width = (EVP_PKEY_get_bits(key) + 7) / 8;
    Bytes raw(2 * static_cast<std::size_t>(width));
    // BN_bn2binpad left-pads with zeros, so a small r or s still fills its half and the split
    // point stays at width.
    BN_bn2binpad(r, raw.data(), width);
    BN_bn2binpad(s, raw.data() + width, width);
    return raw;
}

// Signs with a software key the way the token signer does with a key on the
// token: a raw PKCS#1 v1.5 signature over the DigestInfo, or raw ECDSA over the
// digest turned into DER.
RequestSigner token_like_signer(EVP_PKEY* key, SignerLog& log)
{
    // The lambda captures log by reference and key as a plain pointer, so both must outlive the
    // returned signer.
    return [key, &log](const Bytes& digest, DigestAlgorithm algorithm) -> Outcome<Bytes> {
        ++log.calls;
        log.digest = digest;
        log.algorithm = algorithm;
        if (EVP_PKEY_is_a(key, "RSA")) {
            // For SHA-256 the DigestInfo is 19 header bytes plus the 32-byte digest, giving the 51
            // bytes the RSA case expects.
            log.token_input = digest_info(algorithm, digest);
            log.token_output = test_pki::raw_sign(key, log.token_input);
            // The RSA branch returns the raw PKCS#1 v1.5 signature unchanged, because that is
            // already the form the request carries.
            return log.token_output;
        }
        log.token_input = digest;
        log.token_output = raw_ecdsa(key, test_pki::raw_sign(key, digest));
        // The ECDSA branch returns DER rebuilt from r||s, so every ECDSA build exercises
        // ecdsa_signature_der the same way a token signature would.
        return ecdsa_signature_der(log.token_output);
    };
}

struct CommandResult {
    int status;
    std::string output;
};

// Runs a shell command and collects stdout and stderr together; status is -1 if popen fails or the
// process did not exit normally.
CommandResult run(const std::string& command)
{
    CommandResult result{-1, ""};
    // Appending 2>&1 puts openssl's error messages into output, where the failure messages below
    // can show them.
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe)
        return result;
    char buffer[4096];
    // Reads until fread returns 0, at end of output or on a read error.
    while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe))
        result.output.append(buffer, n);
    int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// Writes the PEM text into the folder and gives the file's path.
std::string write_pem(const TempDir& dir, const std::string& pem, const std::string& name = "request.pem")
{
    // Each call with the default name overwrites the same file, so successive cases reuse one path
    // inside the folder.
    std::string path = (dir.path() / name).string();
    std::ofstream(path, std::ios::binary) << pem;
    return path;
}

// The line after the first line that contains `marker`, in openssl asn1parse output.
std::string line_after(const std::string& listing, const std::string& marker)
{
    std::istringstream in(listing);
    std::string line;
    while (std::getline(in, line))
        if (line.find(marker) != std::string::npos) {
            std::getline(in, line);
            return line;
        }
    // A missing marker yields this readable text instead of an empty string, so a failed
    // comparison shows what was searched for.
    return "(no line with " + marker + ")";
}

// "TYPE:value" of an asn1parse line such as "  20:d=5  hl=2 l=  16 prim: PRINTABLESTRING   :0011".
std::string element(const std::string& line)
{
    // Example: "prim: PRINTABLESTRING   :0011" leaves rest "PRINTABLESTRING   :0011"; the type is
    // trimmed to "PRINTABLESTRING" and the result is "PRINTABLESTRING:0011". Lines without "prim:
    // " come back whole.
    std::size_t at = line.find("prim: ");
    if (at == std::string::npos)
        return line;
    std::string rest = line.substr(at + 6);
    std::size_t colon = rest.find(':');
    std::string type = rest.substr(0, colon);
    type.erase(type.find_last_not_of(' ') + 1);
    // A primitive with no value, such as "prim: NULL", has no colon and yields just "NULL", which
    // the NULL-parameter check below relies on.
    return type + (colon == std::string::npos ? "" : rest.substr(colon));
}

// On failure it records a non-fatal test failure and returns nullptr, so the caller's ASSERT_TRUE
// ends that case.
X509ReqPtr build(EVP_PKEY* key, const std::string& serial, SignerLog& log, const Bytes& id = key_id)
{
    Outcome<X509ReqPtr> request = build_request(key, id, serial, token_like_signer(key, log));
    if (!request)
        ADD_FAILURE() << "build_request: " << request.error();
    return request ? std::move(*request) : nullptr;
}

}

TEST(RequestBuilder, RequestsForEachKeyTypeVerifyAndShowTheirAlgorithms)
{
    struct Case {
        const char* name;
        EvpPkeyPtr (*make)();
        const char* signature_algorithm;
        const char* key_text;
        std::size_t digest_size;
        std::size_t token_input_size;
        std::size_t token_output_size;
    };
    // ECDSA tokens receive the bare digest, so token input equals digest size; output is twice the
    // coordinate width, as with P-224's 28-byte halves giving 56. P-224 is paired with SHA-256 and
    // a 32-byte digest.
    const Case cases[] = {
        {"RSA 2048", [] { return test_pki::make_rsa_key(2048); }, "sha256WithRSAEncryption",
         "Public Key Algorithm: rsaEncryption", 32, 51, 256},
        {"P-256", [] { return test_pki::make_ec_key("P-256"); }, "ecdsa-with-SHA256", "NIST CURVE: P-256", 32, 32, 64},
        {"P-384", [] { return test_pki::make_ec_key("P-384"); }, "ecdsa-with-SHA384", "NIST CURVE: P-384", 48, 48, 96},
        {"P-521", [] { return test_pki::make_ec_key("P-521"); }, "ecdsa-with-SHA512", "NIST CURVE: P-521", 64, 64, 132},
        {"P-224", [] { return test_pki::make_ec_key("P-224"); }, "ecdsa-with-SHA256", "NIST CURVE: P-224", 32, 32, 56},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EvpPkeyPtr key = c.make();
        SignerLog log;
        X509ReqPtr request = build(key.get(), "ABC123", log);
        ASSERT_TRUE(request);
        EXPECT_EQ(log.calls, 1);
        EXPECT_EQ(log.digest.size(), c.digest_size);
        EXPECT_EQ(digest_length(log.algorithm), c.digest_size);
        EXPECT_EQ(log.token_input.size(), c.token_input_size);
        EXPECT_EQ(log.token_output.size(), c.token_output_size);

        std::string path = write_pem(dir, request_pem(request.get()));
        // openssl req -verify checks the signature against the public key inside the request
        // itself.
        CommandResult verify = run("openssl req -in " + path + " -verify -noout");
        EXPECT_EQ(verify.status, 0) << verify.output;
        EXPECT_NE(verify.output.find("verify OK"), std::string::npos) << verify.output;

        CommandResult text = run("openssl req -in " + path + " -noout -text");
        EXPECT_EQ(text.status, 0) << text.output;
        EXPECT_NE(text.output.find("Subject: CN = 001a2b3c4d5e6f70, serialNumber = ABC123"), std::string::npos)
            << text.output;
        EXPECT_NE(text.output.find(c.key_text), std::string::npos) << text.output;
        EXPECT_NE(text.output.find(std::string("Signature Algorithm: ") + c.signature_algorithm), std::string::npos)
            << text.output;

        // RSA algorithms carry a NULL parameter, ECDSA ones none: the signature
        // BIT STRING follows the OID directly. A new request has no attributes.
        CommandResult listing = run("openssl asn1parse -in " + path);
        // The match is on the colon-prefixed algorithm name; key OIDs such as :rsaEncryption or
        // :id-ecPublicKey do not contain it, so the first hit is the signature algorithm.
        std::string after_algorithm = line_after(listing.output, std::string(":") + c.signature_algorithm);
        bool rsa = EVP_PKEY_is_a(key.get(), "RSA");
        EXPECT_EQ(element(after_algorithm), rsa ? "NULL" : "BIT STRING") << listing.output;
        // An attributes field [0] of length 0 shows that the request carries no attributes.
        EXPECT_NE(listing.output.find("hl=2 l=   0 cons: cont [ 0 ]"), std::string::npos) << listing.output;
    }
}

TEST(RequestBuilder, SubjectStringTypesFollowThePrintableSet)
{
    struct Case {
        std::string serial;
        const char* serial_type;  // nullptr: no serialNumber
    };
    // The apostrophe, parentheses and the other marks are allowed in PRINTABLESTRING, while
    // underscore, non-ASCII text and @ push the serial to UTF8STRING; an empty serial leaves out
    // the serialNumber attribute.
    const Case cases[] = {
        {"ABC123", "PRINTABLESTRING"},
        {"a b'()+,-./:=?", "PRINTABLESTRING"},
        {"serial_1", "UTF8STRING"},
        {"Σειρά 7", "UTF8STRING"},
        {"x@y", "UTF8STRING"},
        {"", nullptr},
    };
    TempDir dir;
    EvpPkeyPtr key = test_pki::make_ec_key("P-256");
    for (const Case& c : cases) {
        SCOPED_TRACE("serial \"" + c.serial + "\"");
        SignerLog log;
        X509ReqPtr request = build(key.get(), c.serial, log);
        ASSERT_TRUE(request);
        CommandResult listing = run("openssl asn1parse -in " + write_pem(dir, request_pem(request.get())));
        ASSERT_EQ(listing.status, 0) << listing.output;
        // The common name is hex digits only, so it is a PRINTABLESTRING whatever the serial is.
        EXPECT_EQ(element(line_after(listing.output, ":commonName")), "PRINTABLESTRING:001a2b3c4d5e6f70");
        if (c.serial_type)
            EXPECT_EQ(element(line_after(listing.output, ":serialNumber")), std::string(c.serial_type) + ":" + c.serial);
        else
            EXPECT_EQ(listing.output.find("serialNumber"), std::string::npos) << listing.output;
    }
}

TEST(RequestBuilder, PrintableSetIsExactlyLettersDigitsAndTheMarks)
{
    std::string printable;
    // Checks each ASCII character except NUL one at a time, so the expected string must list the
    // accepted set exactly and in code order.
    for (int c = 1; c < 0x80; ++c)
        if (printable_string(std::string(1, static_cast<char>(c))))
            printable.push_back(static_cast<char>(c));
    EXPECT_EQ(printable, " '()+,-./0123456789:=?ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
    EXPECT_TRUE(printable_string(""));
    // A multibyte UTF-8 sequence makes the whole string non-printable even after valid ASCII.
    EXPECT_FALSE(printable_string("ABC\xce\xa3"));
}

TEST(RequestBuilder, TrailingZeroBytesOfTheSignatureAreKept)
{
    // A PKCS#1 v1.5 signature ends in a zero byte for about one digest in 256; try
    // key IDs until one does. Dropped zero bytes would fail the check of the request.
    EvpPkeyPtr key = test_pki::make_rsa_key(2048);
    // Each try has roughly a 1 in 256 chance of ending in zero, so 5000 tries all missing has a
    // probability near (255/256)^5000, about e^-19.5.
    for (std::uint32_t i = 0; i < 5000; ++i) {
        // The counter fills the last four bytes big-endian; a different key ID changes the
        // subject, and with it the digest and the signature.
        Bytes id{0, 0, 0, 0, static_cast<std::uint8_t>(i >> 24), static_cast<std::uint8_t>(i >> 16),
                 static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)};
        SignerLog log;
        Outcome<X509ReqPtr> request = build_request(key.get(), id, "T1", token_like_signer(key.get(), log));
        ASSERT_TRUE(request.ok()) << request.error();
        if (log.token_output.back() != 0)
            continue;
        const ASN1_BIT_STRING* signature = nullptr;
        X509_REQ_get0_signature(request->get(), &signature, nullptr);
        // A shortened BIT STRING would report fewer than 256 bytes here and would also fail
        // verification inside build_request.
        ASSERT_EQ(ASN1_STRING_length(signature), 256);
        EXPECT_EQ(Bytes(ASN1_STRING_get0_data(signature), ASN1_STRING_get0_data(signature) + 256), log.token_output);
        return;
    }
    FAIL() << "no signature ending in a zero byte came up";
}

TEST(RequestBuilder, EcKeysGoIntoTheRequestUncompressedWithTheirNamedCurve)
{
    EvpPkeyPtr key = test_pki::make_ec_key("P-256");
    // Switches the caller's key to compressed point output, so the request must not rely on the
    // key's own encoding.
    ASSERT_EQ(EVP_PKEY_set_utf8_string_param(key.get(), OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                                             OSSL_PKEY_EC_POINT_CONVERSION_FORMAT_COMPRESSED),
              1);
    // 59 bytes is the SubjectPublicKeyInfo with a 33-byte compressed point.
    ASSERT_EQ(i2d_PUBKEY(key.get(), nullptr), 59);  // the key alone encodes compressed

    SignerLog log;
    X509ReqPtr request = build(key.get(), "ABC123", log);
    ASSERT_TRUE(request);
    const unsigned char* point = nullptr;
    int length = 0;
    X509_ALGOR* algorithm = nullptr;
    ASSERT_EQ(X509_PUBKEY_get0_param(nullptr, &point, &length, &algorithm, X509_REQ_get_X509_PUBKEY(request.get())), 1);
    // 65 bytes is one 0x04 prefix byte plus two 32-byte coordinates, the uncompressed form.
    ASSERT_EQ(length, 65);
    EXPECT_EQ(point[0], 0x04);
    const void* parameter = nullptr;
    int parameter_type = 0;
    X509_ALGOR_get0(nullptr, &parameter_type, &parameter, algorithm);
    // The algorithm parameter must be an OID naming the curve, not explicit curve parameters.
    ASSERT_EQ(parameter_type, V_ASN1_OBJECT);
    EXPECT_EQ(OBJ_obj2nid(static_cast<const ASN1_OBJECT*>(parameter)), NID_X9_62_prime256v1);
    // The caller's key keeps its own form.
    EXPECT_EQ(i2d_PUBKEY(key.get(), nullptr), 59);
}

TEST(RequestBuilder, KeysThatCannotBeSignedForFailWithoutCallingTheSigner)
{
    struct Case {
        const char* name;
        EvpPkeyPtr (*make)();
        const char* error;
    };
    const Case cases[] = {
        {"secp256k1", [] { return test_pki::make_ec_key("secp256k1"); },
         "no signature algorithm for a key on the curve secp256k1"},
        {"brainpoolP256r1", [] { return test_pki::make_ec_key("brainpoolP256r1"); },
         "no signature algorithm for a key on the curve brainpoolP256r1"},
        {"Ed25519", [] { return test_pki::make_key("ED25519"); }, "no signature algorithm for a key of type ED25519"},
    };
    for (const Case& c : cases) {
        EvpPkeyPtr key = c.make();
        int calls = 0;
        // This signer would return 64 bytes of 0x01; calls staying 0 shows that these keys are
        // refused before any signing.
        Outcome<X509ReqPtr> request = build_request(key.get(), key_id, "ABC123", [&](const Bytes&, DigestAlgorithm) {
            ++calls;
            return Outcome<Bytes>(Bytes(64, 1));
        });
        ASSERT_FALSE(request.ok()) << c.name;
        EXPECT_EQ(request.error(), c.error);
        EXPECT_EQ(calls, 0) << c.name;
    }
}

TEST(RequestBuilder, SignaturesThatDoNotVerifyAndSignerFailuresAreErrors)
{
    EvpPkeyPtr key = test_pki::make_ec_key("P-256");
    EvpPkeyPtr other_key = test_pki::make_ec_key("P-256");
    EvpPkeyPtr rsa_key = test_pki::make_rsa_key(2048);
    // Declared before the case table so the signer that captures it by reference stays valid
    // through the loop.
    SignerLog other_log;
    struct Case {
        const char* name;
        EVP_PKEY* key;
        RequestSigner signer;
        const char* error;
    };
    const Case cases[] = {
        {"garbage", key.get(), [](const Bytes&, DigestAlgorithm) { return Outcome<Bytes>(Bytes{0x30, 0x03, 0x01}); },
         "the signature of the certificate request does not verify"},
        {"empty", rsa_key.get(), [](const Bytes&, DigestAlgorithm) { return Outcome<Bytes>(Bytes{}); },
         "the signature of the certificate request does not verify"},
        {"another key's signature", key.get(), token_like_signer(other_key.get(), other_log),
         "the signature of the certificate request does not verify"},
        {"signer failure", key.get(),
         [](const Bytes&, DigestAlgorithm) { return Outcome<Bytes>(Failure{"pkcs11: 0x101: CKR_USER_NOT_LOGGED_IN"}); },
         "pkcs11: 0x101: CKR_USER_NOT_LOGGED_IN"},
    };
    for (const Case& c : cases) {
        Outcome<X509ReqPtr> request = build_request(c.key, key_id, "ABC123", c.signer);
        ASSERT_FALSE(request.ok()) << c.name;
        // Only the prefix is compared, so an error that carries further detail after the expected
        // text still passes.
        EXPECT_EQ(request.error().substr(0, std::string(c.error).size()), c.error) << c.name << ": " << request.error();
    }
}

TEST(RequestBuilder, PemTextIsOpenSSLsPemWithoutTheFinalLineFeed)
{
    // Lengths are grouped around 48 and 96 because 48 bytes encode to exactly one 64-character
    // base64 line.
    for (std::size_t length : {1u, 2u, 3u, 46u, 47u, 48u, 49u, 95u, 96u, 97u, 300u}) {
        Bytes der(length);
        for (std::size_t i = 0; i < length; ++i)
            der[i] = static_cast<std::uint8_t>(i * 37 + 11);
        BioPtr bio(BIO_new(BIO_s_mem()));
        PEM_write_bio(bio.get(), "CERTIFICATE REQUEST", "", der.data(), static_cast<long>(length));
        char* data = nullptr;
        // BIO_get_mem_data points data at the buffer and returns its length, so the string copies
        // exactly what PEM_write_bio wrote.
        std::string openssl_pem(data, static_cast<std::size_t>(BIO_get_mem_data(bio.get(), &data)));
        // PEM_write_bio always ends with a line feed; removing it gives the form pem_text is
        // expected to produce.
        ASSERT_EQ(openssl_pem.back(), '\n');
        openssl_pem.pop_back();
        EXPECT_EQ(pem_text("CERTIFICATE REQUEST", der), openssl_pem) << length;
    }
}

TEST(RequestBuilder, PemBodyOfWholeLinesEndsWithAFullLineAndTheFooter)
{
    // RSA 2048 requests have a fixed length for a given serial; one of 48 serial
    // lengths in a row gives a base64 body of whole 64-character lines.
    EvpPkeyPtr key = test_pki::make_rsa_key(2048);
    bool whole_lines_seen = false;
    // Each 'S' adds one byte to the DER, and 64 base64 characters hold 48 bytes, so 48 lengths in
    // a row include one whose DER length is a multiple of 48.
    for (std::size_t serial_length = 1; serial_length <= 48; ++serial_length) {
        SignerLog log;
        X509ReqPtr request = build(key.get(), std::string(serial_length, 'S'), log);
        ASSERT_TRUE(request);
        std::string pem = request_pem(request.get());
        const std::string header = "-----BEGIN CERTIFICATE REQUEST-----\n";
        const std::string footer = "\n-----END CERTIFICATE REQUEST-----";
        ASSERT_EQ(pem.substr(0, header.size()), header);
        ASSERT_EQ(pem.substr(pem.size() - footer.size()), footer);
        EXPECT_EQ(pem.find('\r'), std::string::npos);
        EXPECT_EQ(pem.find("\n\n"), std::string::npos);

        std::string body = pem.substr(header.size(), pem.size() - header.size() - footer.size());
        std::istringstream lines(body);
        std::string line, joined;
        std::vector<std::size_t> lengths;
        while (std::getline(lines, line)) {
            lengths.push_back(line.size());
            joined += line;
        }
        for (std::size_t i = 0; i + 1 < lengths.size(); ++i)
            EXPECT_EQ(lengths[i], 64u);
        EXPECT_GE(lengths.back(), 1u);
        EXPECT_LE(lengths.back(), 64u);
        // Sized by the base64 length, which is always more than the decoded length.
        Bytes decoded(joined.size());
        int decoded_length = EVP_DecodeBlock(decoded.data(), reinterpret_cast<const unsigned char*>(joined.data()),
                                             static_cast<int>(joined.size()));
        Bytes der = request_der(request.get());
        // EVP_DecodeBlock counts padding positions as output bytes, so only the first der.size()
        // bytes are compared.
        ASSERT_GE(decoded_length, static_cast<int>(der.size()));
        EXPECT_EQ(Bytes(decoded.begin(), decoded.begin() + static_cast<long>(der.size())), der);

        if (joined.size() % 64 == 0) {
            whole_lines_seen = true;
            EXPECT_EQ(lengths.back(), 64u);
            // Counting 65 characters back from the footer passes over the 64-character last line
            // and lands on the line feed before it, so no short or empty line comes between.
            EXPECT_EQ(pem.substr(pem.size() - footer.size() - 65, 1), "\n");
        }
    }
    EXPECT_TRUE(whole_lines_seen);
}
