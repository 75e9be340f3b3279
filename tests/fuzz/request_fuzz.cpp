// The certificate request for arbitrary public keys, curves, key IDs and token
// serial numbers, with arbitrary signatures, and its PEM text. Whatever the
// input, the request handed on verifies against its own public key, reads back
// from its PEM text as the same bytes, and carries the subject it was asked for;
// or it is refused. A key that the builder can sign for, with a signer that
// signs honestly, always gives a request.

#include "fuzz_input.h"

#include "worker/base/hex_text.h"
#include "worker/x509/public_key.h"
#include "worker/x509/request_builder.h"
#include "worker/x509/signature_encoding.h"

#include <openssl/core_names.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

// Well-formed UTF-8: no stray continuation byte, no overlong form, no surrogate,
// nothing above U+10FFFF.
bool valid_utf8(const std::string& text)
{
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
        const unsigned char lead = byte(i);
        std::size_t length = lead < 0x80 ? 1 : lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                           : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
        if (length == 0 || i + length > text.size())
            return false;
        unsigned long code = length == 1 ? lead : lead & (0x7F >> length);
        for (std::size_t k = 1; k < length; ++k) {
            if ((byte(i + k) & 0xC0) != 0x80)
                return false;
            code = code << 6 | (byte(i + k) & 0x3F);
        }
        if ((length == 3 && code < 0x800) || (length == 4 && (code < 0x10000 || code > 0x10FFFF)) ||
            (code >= 0xD800 && code <= 0xDFFF))
            return false;
        i += length;
    }
    return true;
}

using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, OpenSSLFree<EVP_PKEY_CTX_free>>;

// OpenSSL's names of the groups tried, the builder's curves and others.
constexpr std::array<const char*, 6> groups = {"prime256v1", "secp384r1", "secp224r1",
                                               "secp521r1", "secp256k1", "brainpoolP256r1"};

EvpPkeyPtr generated_key(const char* type, const char* group)
{
    PkeyCtxPtr context(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
    EVP_PKEY* key = nullptr;
    check(context && EVP_PKEY_keygen_init(context.get()) > 0);
    if (group)
        check(EVP_PKEY_CTX_set_group_name(context.get(), group) > 0);
    else
        check(EVP_PKEY_CTX_set_rsa_keygen_bits(context.get(), 1024) > 0);
    check(EVP_PKEY_generate(context.get(), &key) > 0);
    return EvpPkeyPtr(key);
}

// Private keys made once, for the honest signer: one RSA key and one per group.
struct Keys {
    EvpPkeyPtr rsa = generated_key("RSA", nullptr);
    std::array<EvpPkeyPtr, groups.size()> ec;
    Keys()
    {
        for (std::size_t i = 0; i < groups.size(); ++i)
            ec[i] = generated_key("EC", groups[i]);
    }
};

const Keys& keys()
{
    static const Keys instance;
    return instance;
}

// A public key only, as the builder gets it from the token.
EvpPkeyPtr public_half(const EVP_PKEY* key)
{
    unsigned char* der = nullptr;
    const int length = i2d_PUBKEY(const_cast<EVP_PKEY*>(key), &der);
    check(length > 0);
    const unsigned char* in = der;
    EvpPkeyPtr copy(d2i_PUBKEY(nullptr, &in, length));
    OPENSSL_free(der);
    check(copy != nullptr);
    return copy;
}

Outcome<Bytes> honest_signature(const EVP_PKEY* key, const Bytes& digest, DigestAlgorithm algorithm)
{
    PkeyCtxPtr context(EVP_PKEY_CTX_new(const_cast<EVP_PKEY*>(key), nullptr));
    check(context && EVP_PKEY_sign_init(context.get()) > 0);
    if (EVP_PKEY_is_a(key, "RSA")) {
        check(EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) > 0);
        check(EVP_PKEY_CTX_set_signature_md(context.get(), digest_md(algorithm)) > 0);
    }
    std::size_t length = 0;
    check(EVP_PKEY_sign(context.get(), nullptr, &length, digest.data(), digest.size()) > 0);
    Bytes signature(length);
    check(EVP_PKEY_sign(context.get(), signature.data(), &length, digest.data(), digest.size()) > 0);
    signature.resize(length);
    return signature;
}

EvpPkeyPtr ec_key_of_point(const char* group, const Bytes& point)
{
    // The builder's own curves take the point as the token's CKA_EC_POINT holds it.
    for (const char* name : {"P-256", "P-384"}) {
        const EcCurve* known = ec_curve_by_name(name);
        if (known->openssl_group == group) {
            const auto bare = ec_point_of_attribute(*known, point);
            return bare ? ec_public_key(*known, *bare) : nullptr;
        }
    }
    return ec_public_key(EcCurve{"", group, {}, 0}, point);
}

std::string entry_text(const X509_NAME* name, int position)
{
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, position));
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                       static_cast<std::size_t>(ASN1_STRING_length(value)));
}

void check_request(const X509_REQ* request, const Bytes& key_id, const std::string& serial)
{
    const Bytes der = request_der(request);
    const std::string pem = request_pem(request);

    // The PEM text: header, lines of 64 characters (the last 1 to 64), footer, no
    // line feed at the end, no carriage return, and it reads back as the same bytes.
    const std::string header = "-----BEGIN CERTIFICATE REQUEST-----\n";
    const std::string footer = "\n-----END CERTIFICATE REQUEST-----";
    check(pem.starts_with(header) && pem.ends_with(footer));
    check(pem.find('\r') == std::string::npos);
    const std::string body = pem.substr(header.size(), pem.size() - header.size() - footer.size());
    for (std::size_t at = 0; at <= body.size(); at += 65) {
        const std::size_t end = std::min(body.find('\n', at), body.size());
        check(end - at >= 1 && end - at <= 64);
        check(end == body.size() || end - at == 64);
    }
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    X509ReqPtr read(PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr));
    check(read != nullptr);
    check(request_der(read.get()) == der);

    // It verifies against its own public key.
    EVP_PKEY* key = X509_REQ_get0_pubkey(read.get());
    check(key && X509_REQ_verify(read.get(), key) == 1);

    // The subject it was asked for.
    const X509_NAME* subject = X509_REQ_get_subject_name(read.get());
    check(X509_NAME_entry_count(subject) == (serial.empty() ? 1 : 2));
    check(entry_text(subject, 0) == hex_text(key_id));
    if (!serial.empty())
        check(entry_text(subject, 1) == serial);
}

}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    keys();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzInput input(data, size);
    const std::uint8_t mode = input.byte();
    const std::uint8_t choice = input.byte();
    const Bytes key_id = input.piece();
    const std::string serial = input.text();

    EvpPkeyPtr public_key;
    const EVP_PKEY* signing_key = nullptr;
    Bytes forged;  // the signature an untrustworthy signer returns
    bool ecdsa_raw = false;
    std::size_t flipped_bit = 0;
    switch (mode % 4) {
    case 0: {  // RSA: arbitrary modulus and exponent
        const Bytes modulus = input.long_piece(2);
        const Bytes exponent = input.piece();
        unsigned long e = 0;
        for (std::size_t i = 0; i < exponent.size() && i < sizeof e; ++i)
            e = e << 8 | exponent[i];
        public_key = rsa_public_key(modulus, e);
        forged = input.long_piece(2);
        break;
    }
    case 1: {  // EC: arbitrary point on one of the groups
        const Bytes point = input.piece();
        public_key = ec_key_of_point(groups[choice % groups.size()], point);
        ecdsa_raw = input.byte() & 1;
        forged = input.piece();
        break;
    }
    default: {  // an honest signer, whose signature may be damaged on the way
        const std::size_t which = choice % (groups.size() + 1);
        signing_key = which == groups.size() ? keys().rsa.get() : keys().ec[which].get();
        public_key = public_half(signing_key);
        const std::uint8_t flip = input.byte();
        flipped_bit = mode % 4 == 3 ? flip + 1u : 0;
        break;
    }
    }
    if (!public_key)
        return 0;

    int calls = 0;
    const RequestSigner sign = [&](const Bytes& digest, DigestAlgorithm algorithm) -> Outcome<Bytes> {
        ++calls;
        check(digest.size() == digest_length(algorithm));
        if (!signing_key)
            return ecdsa_raw ? ecdsa_signature_der(forged) : Outcome<Bytes>(forged);
        Outcome<Bytes> signature = honest_signature(signing_key, digest, algorithm);
        if (flipped_bit) {
            const std::size_t bit = (flipped_bit - 1) % (signature->size() * 8);
            (*signature)[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        }
        return signature;
    };

    Outcome<X509ReqPtr> request = build_request(public_key.get(), key_id, serial, sign);
    check(calls <= 1);
    const bool schemed = signature_scheme(public_key.get()).ok();
    // A serial number that is no UTF-8 cannot be written as a UTF8String: the
    // request is refused before anything is signed.
    const bool encodable = valid_utf8(serial);
    if (!encodable)
        check(!request.ok());
    if (signing_key) {
        // An honest signature is never refused, a damaged one always.
        check(request.ok() == (schemed && encodable && !flipped_bit));
        check(calls == (schemed && encodable ? 1 : 0));
    }
    if (request)
        check_request(request->get(), key_id, serial);
    return 0;
}
