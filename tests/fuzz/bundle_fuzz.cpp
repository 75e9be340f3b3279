// The certificate bundle as the CA service's answer carries it: the text is
// decoded from base64 twice, the PKCS#7 bytes are taken apart, the certificates
// are sorted into CA and end entity by comparing names. The first byte chooses
// where the input enters: as the service's text, or as the PKCS#7 bytes.

#include "worker/x509/bundle_decoding.h"
#include "worker/x509/certificate_bundle.h"
#include "worker/x509/certificate_name.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

void sort_bundle(std::span<const std::uint8_t> bundle)
{
    Outcome<std::vector<X509Ptr>> all = bundle_certificates(bundle);
    Outcome<BundleCertificates> sorted = extract_bundle_certificates(bundle);
    // Sorting fails exactly when taking the certificates out fails.
    check(all.ok() == sorted.ok());
    if (!all)
        return;
    for (const X509Ptr& a : *all) {
        check(names_equal(X509_get_subject_name(a.get()), X509_get_subject_name(a.get())));
        self_signed(a.get());
        for (const X509Ptr& b : *all) {
            const bool equal = names_equal(X509_get_subject_name(a.get()), X509_get_issuer_name(b.get()));
            // The comparison is symmetric.
            check(equal == names_equal(X509_get_issuer_name(b.get()), X509_get_subject_name(a.get())));
        }
    }
    // No self-signed certificate is ever taken as the CA or the end entity.
    if (sorted->cert)
        check(!self_signed(sorted->cert.get()));
    if (sorted->ca_cert)
        check(!self_signed(sorted->ca_cert.get()));
}

}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::span<const std::uint8_t> rest(data + 1, size - 1);
    if (data[0] & 1) {
        sort_bundle(rest);
    } else {
        const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
        const std::vector<std::uint8_t> inner = base64_decode_prefix(text);
        check(inner.size() <= text.size() / 4 * 3);
        sort_bundle(decode_bundle_text(text));
    }
    return 0;
}
