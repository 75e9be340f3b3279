/*
 * Accepts text only when OpenSSL reads one certificate from it with nothing but blank space before
 * and after it. The certificate is then re-encoded through der_encoding and pem_text, so the
 * returned text is built from its DER alone and not from the incoming characters.
 */
#include "worker/x509/certificate_pem.h"

#include "worker/x509/der_encoding.h"
#include "worker/x509/openssl_ptr.h"
#include "worker/x509/pem_text.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cctype>
#include <limits>

std::optional<std::string> certificate_pem_of(std::string_view text)
{
    // BIO_new_mem_buf takes an int length, so longer text is refused rather than cut short.
    if (text.empty() || text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        return std::nullopt;
    BioPtr in(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    if (!in)
        return std::nullopt;
    X509Ptr certificate(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
    ERR_clear_error();
    if (!certificate)
        return std::nullopt;

    // Whatever follows the certificate must be blank space.
    char* rest = nullptr;
    // On a read-only memory BIO this is the part the PEM reader left unread, which is what follows
    // the END line.
    long rest_length = BIO_get_mem_data(in.get(), &rest);
    if (rest_length > 0 && !std::all_of(rest, rest + rest_length, [](char c) {
            return std::isspace(static_cast<unsigned char>(c)) != 0;
        }))
        return std::nullopt;
    // Before it, PEM readers skip any text: only blank space is allowed there too.
    std::size_t begin = text.find("-----BEGIN");
    if (!std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(begin),
                     [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }))
        return std::nullopt;

    Bytes der = der_encoding(i2d_X509, certificate.get());
    if (der.empty())
        return std::nullopt;
    return pem_text("CERTIFICATE", der);
}
