#include "worker/x509/signature_encoding.h"

#include "worker/x509/openssl_ptr.h"

#include <openssl/x509.h>

#include <gtest/gtest.h>

namespace {

Bytes from_hex(const std::string& hex)
{
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// The DigestInfo as OpenSSL's own encoder writes it: SEQUENCE { AlgorithmIdentifier
// with a NULL parameter, OCTET STRING digest }.
Bytes openssl_digest_info(DigestAlgorithm algorithm, const Bytes& digest)
{
    std::unique_ptr<X509_SIG, OpenSSLFree<X509_SIG_free>> sig(X509_SIG_new());
    X509_ALGOR* algor = nullptr;
    ASN1_OCTET_STRING* value = nullptr;
    X509_SIG_getm(sig.get(), &algor, &value);
    X509_ALGOR_set0(algor, OBJ_nid2obj(EVP_MD_get_type(digest_md(algorithm))), V_ASN1_NULL, nullptr);
    ASN1_OCTET_STRING_set(value, digest.data(), static_cast<int>(digest.size()));
    Bytes der(static_cast<std::size_t>(i2d_X509_SIG(sig.get(), nullptr)));
    unsigned char* out = der.data();
    i2d_X509_SIG(sig.get(), &out);
    return der;
}

}

TEST(SignatureEncoding, DigestInfoMatchesOpenSSLsEncodingForEachDigest)
{
    for (DigestAlgorithm algorithm : {DigestAlgorithm::sha256, DigestAlgorithm::sha384, DigestAlgorithm::sha512}) {
        Bytes digest(digest_length(algorithm));
        for (std::size_t i = 0; i < digest.size(); ++i)
            digest[i] = static_cast<std::uint8_t>(0xa0 + i);
        Bytes info = digest_info(algorithm, digest);
        EXPECT_EQ(info, openssl_digest_info(algorithm, digest)) << digest_name(algorithm);
        EXPECT_EQ(info.size(), 19 + digest.size()) << digest_name(algorithm);
    }
    // The SHA-256 form that an RSA token receives: 51 bytes.
    EXPECT_EQ(digest_info(DigestAlgorithm::sha256, Bytes(32, 0x11)).size(), 51u);
}

TEST(SignatureEncoding, RawEcdsaSignaturesBecomeMinimalDerIntegers)
{
    struct Case {
        const char* raw;
        const char* der;
    };
    const Case cases[] = {
        // r with the top bit set gains a leading zero; s loses its leading zeros
        {"80000001" "00007fff", "300b" "020500" "80000001" "02027fff"},
        // leading zero bytes of r are dropped, down to a top byte below 0x80
        {"0000017f" "7fffffff", "300a" "0202017f" "02047fffffff"},
        // a zero byte that is needed because the next byte has its top bit set stays
        {"00ff0000" "00000001", "3009" "020400ff0000" "020101"},
        // a zero half is the INTEGER 0
        {"00000000" "12345678", "3009" "020100" "020412345678"},
        // one byte each
        {"ff" "01", "3007" "020200ff" "020101"},
    };
    for (const Case& c : cases) {
        Outcome<Bytes> der = ecdsa_signature_der(from_hex(c.raw));
        ASSERT_TRUE(der.ok()) << c.raw << ": " << der.error();
        EXPECT_EQ(*der, from_hex(c.der)) << c.raw;
    }
}

TEST(SignatureEncoding, RawEcdsaSignaturesThatCannotBeSplitAreRefused)
{
    for (std::size_t length : {0u, 1u, 63u, 97u}) {
        Outcome<Bytes> der = ecdsa_signature_der(Bytes(length, 0x42));
        ASSERT_FALSE(der.ok()) << length;
        EXPECT_EQ(der.error(), "an ECDSA signature of " + std::to_string(length) +
                                   " bytes cannot be split into r and s");
    }
}
