/*
 * Tests the reading of PKCS#7 certificate bundles. bundle_certificates gives the stored
 * certificates in their order, extract_bundle_certificates picks the end entity and the CA
 * certificate out of them, and names_equal decides issuer matches on a fixed set of nine attribute
 * types. The fixture builds a root, CA and end-entity chain once for the suite, and the tests only
 * read it; other tests issue certificates of their own. Hand-built DER helpers supply the
 * malformed and unusual bundles, and the last test checks that PKCS11Worker::extract_certs
 * replaces the worker's certificates on each call.
 */
#include "worker/x509/certificate_bundle.h"

#include "fixtures/pki/test_pki.h"
#include "worker/x509/certificate_name.h"
#include "worker/pkcs11worker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>

using test_pki::Encoding;
using test_pki::make_name;
using test_pki::NameEntry;

namespace {

// a is taken by value, so the left operand is a copy and neither argument changes. Chains such as
// x + y + z build one new buffer.
Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// 1.2.840.113549.1.7.<n>: 1 data, 2 signedData, 3 envelopedData, 6 encryptedData.
Bytes pkcs7_type(std::uint8_t n)
{
    return {0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, n};
}

Bytes content_info(std::uint8_t type, const Bytes& content)
{
    // A ContentInfo is a SEQUENCE of the content type followed by the content inside one more
    // tagged element.
    return test_pki::der_tlv(0x30, pkcs7_type(type) + test_pki::der_tlv(0xa0, content));
}

// A SignedData without signers whose certificates field holds the given elements.
Bytes signed_data(const Bytes& certificate_elements)
{
    using test_pki::der_tlv;
    // The fields follow SignedData order: version, digest algorithms, a content info of type data,
    // the certificates in their tagged field, and signer infos. The digest algorithm and signer
    // info sets are both empty.
    Bytes body = Bytes{0x02, 0x01, 0x01} + der_tlv(0x31, {}) + der_tlv(0x30, pkcs7_type(1)) +
                 der_tlv(0xa0, certificate_elements) + der_tlv(0x31, {});
    return content_info(2, der_tlv(0x30, body));
}

// EncryptedData of RFC 2315 with an AES-128-CBC EncryptedContentInfo.
Bytes encrypted_data()
{
    using test_pki::der_tlv;
    Bytes aes128_cbc{0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x01, 0x02};
    // The algorithm identifier carries a 16-byte parameter, and the content is 32 constant bytes.
    // Nothing decrypts them; only the structure is read.
    Bytes algorithm = der_tlv(0x30, aes128_cbc + der_tlv(0x04, Bytes(16, 0x24)));
    Bytes encrypted_content = der_tlv(0x30, pkcs7_type(1) + algorithm + der_tlv(0x80, Bytes(32, 0x5a)));
    return content_info(6, der_tlv(0x30, Bytes{0x02, 0x01, 0x00} + encrypted_content));
}

std::string name_text(const X509* certificate)
{
    // A missing certificate prints as (none), so expected and actual can be compared as text even
    // when one of them is null.
    if (!certificate)
        return "(none)";
    // X509_NAME_oneline writes no more than the buffer's size, so a longer name is cut short.
    char text[256];
    X509_NAME_oneline(X509_get_subject_name(certificate), text, sizeof text);
    return text;
}

bool same(const X509* a, const X509* b)
{
    // Two nulls do not count as the same, so a missing certificate never matches anything.
    return a && b && X509_cmp(a, b) == 0;
}

class CertificateBundle : public ::testing::Test {
protected:
    // The chain is built once before the suite's first test and freed after its last one.
    static void SetUpTestSuite() { chain_ = new test_pki::Chain(test_pki::make_chain()); }
    static void TearDownTestSuite()
    {
        delete chain_;
        chain_ = nullptr;
    }
    static const X509* root() { return chain_->root.certificate.get(); }
    static const X509* ca() { return chain_->ca.certificate.get(); }
    static const X509* end_entity() { return chain_->end_entity.certificate.get(); }
    static inline test_pki::Chain* chain_ = nullptr;
};

}

// All six orders of the three certificates are tried, in DER and in BER. The stored list keeps the
// bundle's order, and sorting finds the end entity and the CA in every order.
TEST_F(CertificateBundle, ChainInEveryOrderGivesTheEndEntityAndTheCa)
{
    for (Encoding encoding : {Encoding::der, Encoding::ber}) {
        std::array<const X509*, 3> order{end_entity(), ca(), root()};
        // next_permutation starts from the sorted order (here of pointer values), so the loop
        // visits each of the six orders once.
        std::sort(order.begin(), order.end());
        do {
            std::string trace = name_text(order[0]) + " | " + name_text(order[1]) + " | " + name_text(order[2]) +
                                (encoding == Encoding::ber ? " (BER)" : " (DER)");
            Bytes bundle = test_pki::signed_data_bundle({order.begin(), order.end()}, encoding);
            // The BER form really is BER: the outer SEQUENCE has an indefinite length.
            ASSERT_EQ(bundle[1] == 0x80, encoding == Encoding::ber) << trace;

            Outcome<std::vector<X509Ptr>> stored = bundle_certificates(bundle);
            ASSERT_TRUE(stored.ok()) << trace << ": " << stored.error();
            ASSERT_EQ(stored->size(), 3u) << trace;
            for (std::size_t i = 0; i < 3; ++i)
                EXPECT_TRUE(same((*stored)[i].get(), order[i])) << trace;

            Outcome<BundleCertificates> sorted = extract_bundle_certificates(bundle);
            ASSERT_TRUE(sorted.ok()) << trace << ": " << sorted.error();
            EXPECT_TRUE(same(sorted->cert.get(), end_entity())) << trace << ": " << name_text(sorted->cert.get());
            EXPECT_TRUE(same(sorted->ca_cert.get(), ca())) << trace << ": " << name_text(sorted->ca_cert.get());
        } while (std::next_permutation(order.begin(), order.end()));
    }
}

TEST_F(CertificateBundle, IncompleteChainsFillWhatTheRuleGives)
{
    // The root issues one end entity directly. A CA named only by DC attributes issues another.
    test_pki::Identity direct = test_pki::issue(make_name({{"CN", "Issued by the root"}}).get(), &chain_->root);
    // A CA whose name holds none of the compared attribute types, and an end entity
    // it issued: that issuer name compares equal to an empty name.
    test_pki::IssueOptions ca_options;
    ca_options.ca = true;
    test_pki::Identity dc_ca =
        test_pki::issue(make_name({{"DC", "example"}, {"DC", "ca"}}).get(), &chain_->root, ca_options);
    test_pki::Identity dc_issued = test_pki::issue(make_name({{"CN", "Issued by DC CA"}}).get(), &dc_ca);
    // A null cert or ca_cert in a case means that field of the result must be empty.
    struct Case {
        const char* name;
        std::vector<const X509*> stored;
        const X509* cert;
        const X509* ca_cert;
    };
    const Case cases[] = {
        // Without a root nothing is issued by it; the last certificate wins.
        {"end entity, CA", {end_entity(), ca()}, ca(), nullptr},
        {"CA, end entity", {ca(), end_entity()}, end_entity(), nullptr},
        {"DC-named CA, its end entity", {dc_ca.certificate.get(), dc_issued.certificate.get()},
         dc_issued.certificate.get(), nullptr},
        {"end entity of a DC-named CA, the CA", {dc_issued.certificate.get(), dc_ca.certificate.get()},
         dc_ca.certificate.get(), nullptr},
        // An end entity issued by the root itself is taken for the CA certificate.
        {"end entity, root", {direct.certificate.get(), root()}, nullptr, direct.certificate.get()},
        {"root, end entity", {root(), direct.certificate.get()}, nullptr, direct.certificate.get()},
        {"root only", {root()}, nullptr, nullptr},
        {"no certificates", {}, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        Outcome<BundleCertificates> sorted = extract_bundle_certificates(test_pki::signed_data_bundle(c.stored));
        ASSERT_TRUE(sorted.ok()) << c.name << ": " << sorted.error();
        EXPECT_EQ(name_text(sorted->cert.get()), name_text(c.cert)) << c.name;
        EXPECT_EQ(name_text(sorted->ca_cert.get()), name_text(c.ca_cert)) << c.name;
        // Two names could coincide, so when a certificate is expected it must also be the same
        // certificate.
        EXPECT_TRUE(!c.cert || same(sorted->cert.get(), c.cert)) << c.name;
        EXPECT_TRUE(!c.ca_cert || same(sorted->ca_cert.get(), c.ca_cert)) << c.name;
    }
}

// The issuing CA is made with issuer names that differ from the root's own name in chosen ways.
// Only a difference in one of the nine compared types keeps it from being taken as issued by the
// root, and that decides whether it lands in ca_cert or in cert.
TEST_F(CertificateBundle, IssuerIsMatchedToTheRootByTheNineAttributeTypesOnly)
{
    test_pki::IssueOptions ca_options;
    ca_options.ca = true;
    test_pki::Identity root = test_pki::issue(
        make_name({{"CN", "Mail Root"}, {"O", "Org"}, {"emailAddress", "root@example.org"}, {"DC", "example"}}).get(),
        nullptr, ca_options);
    struct Case {
        const char* name;
        std::vector<NameEntry> issuer;
        bool ca;
    };
    const Case cases[] = {
        {"without the e-mail address and domain component", {{"CN", "Mail Root"}, {"O", "Org"}}, true},
        {"other e-mail address", {{"O", "Org"}, {"emailAddress", "x@y"}, {"CN", "Mail Root"}}, true},
        {"different organization", {{"CN", "Mail Root"}, {"O", "Org 2"}}, false},
        {"extra organizational unit", {{"CN", "Mail Root"}, {"O", "Org"}, {"OU", "Unit"}}, false},
    };
    for (const Case& c : cases) {
        X509NamePtr issuer_name = make_name(c.issuer);
        // Each case sets the issuer name written into the issuing CA's certificate.
        ca_options.issuer_name = issuer_name.get();
        test_pki::Identity issuing_ca = test_pki::issue(make_name({{"CN", "Mail CA"}}).get(), &root, ca_options);
        Outcome<BundleCertificates> sorted = extract_bundle_certificates(
            test_pki::signed_data_bundle({root.certificate.get(), issuing_ca.certificate.get()}));
        ASSERT_TRUE(sorted.ok()) << c.name << ": " << sorted.error();
        EXPECT_TRUE(same((c.ca ? sorted->ca_cert : sorted->cert).get(), issuing_ca.certificate.get())) << c.name;
        // The other field stays empty, so the root itself is never returned.
        EXPECT_FALSE((c.ca ? sorted->cert : sorted->ca_cert)) << c.name;
    }
}

// Each pair is compared both ways. The string type does not matter but case does; a repeated CN or
// serialNumber counts only by its last value, while repeated O values count in order. An empty CN
// is no CN, yet an empty O is a value; the order of RDNs of different types does not matter, and
// types outside the nine are ignored.
TEST(CertificateName, ComparisonTable)
{
    struct Case {
        const char* name;
        std::vector<NameEntry> a;
        std::vector<NameEntry> b;
        bool equal;
    };
    const Case cases[] = {
        {"same text, PrintableString and UTF8String", {{"CN", "Alpha", V_ASN1_PRINTABLESTRING}}, {{"CN", "Alpha"}}, true},
        {"same text, BMPString and UTF8String", {{"O", "Ωμέγα", V_ASN1_BMPSTRING}}, {{"O", "Ωμέγα"}}, true},
        {"same text, IA5String and T61String", {{"L", "Athens", V_ASN1_IA5STRING}}, {{"L", "Athens", V_ASN1_T61STRING}}, true},
        {"case differs", {{"CN", "alpha"}}, {{"CN", "Alpha"}}, false},
        {"two common names, the last counts", {{"CN", "first"}, {"CN", "second"}}, {{"CN", "second"}}, true},
        {"two common names, the first does not count", {{"CN", "first"}, {"CN", "second"}}, {{"CN", "first"}}, false},
        {"two serial numbers, the last counts", {{"serialNumber", "1"}, {"serialNumber", "2"}}, {{"serialNumber", "2"}}, true},
        {"organizations in another order", {{"O", "a"}, {"O", "b"}}, {{"O", "b"}, {"O", "a"}}, false},
        {"one organization more", {{"O", "a"}, {"O", "b"}}, {{"O", "a"}}, false},
        {"an empty organization is a value", {{"O", ""}}, {}, false},
        {"an empty common name is no common name", {{"CN", ""}}, {}, true},
        {"RDNs of different types in another order", {{"C", "GR"}, {"ST", "Attica"}, {"CN", "x"}}, {{"CN", "x"}, {"ST", "Attica"}, {"C", "GR"}}, true},
        {"each of the nine types counts",
         {{"C", "GR"}, {"ST", "s"}, {"L", "l"}, {"street", "st"}, {"postalCode", "1"}, {"O", "o"}, {"OU", "u"}, {"CN", "c"}, {"serialNumber", "n"}},
         {{"C", "GR"}, {"ST", "s"}, {"L", "l"}, {"street", "st"}, {"postalCode", "2"}, {"O", "o"}, {"OU", "u"}, {"CN", "c"}, {"serialNumber", "n"}},
         false},
        {"street address counts", {{"street", "Odos 1"}}, {{"street", "Odos 2"}}, false},
        {"other types do not count", {{"CN", "x"}, {"emailAddress", "a@b"}, {"title", "t"}}, {{"CN", "x"}, {"DC", "d"}}, true},
    };
    for (const Case& c : cases) {
        X509NamePtr a = make_name(c.a);
        X509NamePtr b = make_name(c.b);
        EXPECT_EQ(names_equal(a.get(), b.get()), c.equal) << c.name;
        EXPECT_EQ(names_equal(b.get(), a.get()), c.equal) << c.name;
    }
}

TEST_F(CertificateBundle, BundlesThatAreNoSignedDataOrAreBrokenFail)
{
    // The left-over cases append bytes to a sound bundle, so the count in the message is exactly
    // what was appended, in DER and in BER alike.
    Bytes der = test_pki::signed_data_bundle({end_entity(), ca(), root()});
    Bytes ber = test_pki::signed_data_bundle({end_entity(), ca(), root()}, Encoding::ber);
    struct Case {
        const char* name;
        Bytes bundle;
        std::string error;  // the error text starts with this
    };
    const Case cases[] = {
        {"empty", {}, "the certificate bundle is empty"},
        {"one byte left over", der + Bytes{0x00}, "the certificate bundle has 1 bytes left over after its ContentInfo"},
        {"a second element behind", der + Bytes{0x30, 0x00}, "the certificate bundle has 2 bytes left over after its ContentInfo"},
        {"BER with bytes left over", ber + Bytes{0x00, 0x00}, "the certificate bundle has 2 bytes left over after its ContentInfo"},
        {"cut short", Bytes(der.begin(), der.end() - 1), "the certificate bundle is not a PKCS#7 ContentInfo"},
        {"not DER at all", Bytes{'h', 'e', 'l', 'l', 'o'}, "the certificate bundle is not a PKCS#7 ContentInfo"},
        {"data content type", test_pki::data_bundle("hello"), "the certificate bundle's content type pkcs7-data is not supported"},
        {"certificate that does not parse", signed_data(test_pki::der_tlv(0x30, {0x02, 0x01, 0x05})),
         "certificate 1 of the bundle cannot be parsed"},
        {"second certificate that does not parse",
         signed_data(test_pki::der_of(ca()) + test_pki::der_tlv(0x30, {0x02, 0x01, 0x05})),
         "certificate 2 of the bundle cannot be parsed"},
        {"broken envelopedData", content_info(3, test_pki::der_tlv(0x30, {0x02, 0x01, 0x00})),
         "the bundle's envelopedData cannot be decoded"},
        {"envelopedData without content", test_pki::der_tlv(0x30, pkcs7_type(3)), "the bundle's envelopedData cannot be decoded"},
        {"broken encryptedData", content_info(6, test_pki::der_tlv(0x30, {0x02, 0x01, 0x00})),
         "the bundle's encryptedData cannot be decoded"},
    };
    for (const Case& c : cases) {
        Outcome<std::vector<X509Ptr>> stored = bundle_certificates(c.bundle);
        ASSERT_FALSE(stored.ok()) << c.name;
        // Only the start of the error is compared, so any detail after it is free.
        EXPECT_EQ(stored.error().substr(0, c.error.size()), c.error) << c.name << ": " << stored.error();
        EXPECT_FALSE(extract_bundle_certificates(c.bundle).ok()) << c.name;
    }
}

// Content types that carry no certificates, and SignedData whose content or certificates field is
// missing or does not decode, give an empty list rather than an error.
TEST_F(CertificateBundle, BundlesWithoutCertificatesGiveNoneWithoutFailing)
{
    struct Case {
        const char* name;
        Bytes bundle;
    };
    const Case cases[] = {
        {"envelopedData", test_pki::enveloped_data_bundle()},
        {"encryptedData", encrypted_data()},
        {"SignedData whose body does not decode", content_info(2, test_pki::der_tlv(0x30, {0x02, 0x01, 0x01}))},
        {"SignedData whose body is no SEQUENCE", content_info(2, test_pki::der_tlv(0x04, {0x01}))},
        {"SignedData without content", test_pki::der_tlv(0x30, pkcs7_type(2))},
        {"SignedData without certificates field", test_pki::signed_data_bundle({})},
    };
    for (const Case& c : cases) {
        Outcome<std::vector<X509Ptr>> stored = bundle_certificates(c.bundle);
        ASSERT_TRUE(stored.ok()) << c.name << ": " << stored.error();
        EXPECT_TRUE(stored->empty()) << c.name;
    }
    // The hand-made SignedData above is sound: with a real certificate it yields it.
    Outcome<std::vector<X509Ptr>> stored = bundle_certificates(signed_data(test_pki::der_of(ca())));
    ASSERT_TRUE(stored.ok()) << stored.error();
    ASSERT_EQ(stored->size(), 1u);
    EXPECT_TRUE(same(stored->front().get(), ca()));
}

// extract_certs returns nullopt on success and an error text otherwise. Stored as root, CA, end
// entity, the bundle still yields the end entity and the CA.
TEST_F(CertificateBundle, ExtractCertsReplacesTheWorkersCertificates)
{
    PKCS11Worker worker;
    worker.certs = test_pki::signed_data_bundle({root(), ca(), end_entity()});
    EXPECT_EQ(worker.extract_certs(), std::nullopt);
    EXPECT_TRUE(same(worker.cert.get(), end_entity()));
    EXPECT_TRUE(same(worker.ca_cert.get(), ca()));

    // Neither keeps a certificate of the earlier bundle, with or without a failure.
    worker.certs = test_pki::enveloped_data_bundle();
    // envelopedData reads without failure but holds no certificates, so both fields end up empty.
    EXPECT_EQ(worker.extract_certs(), std::nullopt);
    EXPECT_FALSE(worker.cert);
    EXPECT_FALSE(worker.ca_cert);

    worker.certs = test_pki::signed_data_bundle({root(), ca(), end_entity()});
    ASSERT_EQ(worker.extract_certs(), std::nullopt);
    worker.certs.clear();
    // An empty bundle fails, and the fields the previous call filled are cleared all the same.
    EXPECT_EQ(worker.extract_certs(), "the certificate bundle is empty");
    EXPECT_FALSE(worker.cert);
    EXPECT_FALSE(worker.ca_cert);
}
