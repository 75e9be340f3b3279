#pragma once
// The local CA service as the Windows tests see it, and the Windows certificate
// stores that decide whether its certificates are trusted. The service
// (ca_service.py) runs beside wine, started by scripts/test-windows, which names it in
// CA_SERVICE_PORT, CA_SERVICE_WRONG_HOST_PORT, CA_SERVICE_UNTRUSTED_PORT and
// CA_SERVICE_ROOT. The tests run in a wine prefix of their own, whose stores they may
// change; OpenSSL is not used here, so that a test can choose when OpenSSL first runs.

// Winsock's header before windows.h, as libcurl's headers, included beside, want it.
#include <winsock2.h>
#include <windows.h>
#include <wincrypt.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace windows_test {

inline std::string setting(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

inline std::string service_host(const char* port_variable)
{
    return "127.0.0.1:" + setting(port_variable);
}

// A file of the build machine, through drive Z:.
inline std::string host_path(std::string path)
{
    for (char& c : path)
        if (c == '/')
            c = '\\';
    return "Z:" + path;
}

// The DER of the first certificate in a PEM file (or of a DER file).
inline std::vector<unsigned char> certificate_der(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    DWORD size = 0;
    if (!CryptStringToBinaryA(text.c_str(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64HEADER, nullptr,
                              &size, nullptr, nullptr))
        return {text.begin(), text.end()};
    std::vector<unsigned char> der(size);
    CryptStringToBinaryA(text.c_str(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64HEADER, der.data(),
                         &size, nullptr, nullptr);
    der.resize(size);
    return der;
}

inline std::vector<unsigned char> service_root_der()
{
    return certificate_der(host_path(setting("CA_SERVICE_ROOT")));
}

// A certificate in one of the machine's system stores ("Root", "Disallowed") while the
// guard lives, unless it was there before. The machine's stores are part of what the
// current user's stores show, and take additions under wine too, whose current
// user's own Root store is rebuilt from the host's bundle.
class SystemStoreCertificate {
public:
    SystemStoreCertificate(const wchar_t* store, std::vector<unsigned char> der) : der_(std::move(der))
    {
        store_ = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, store);
        if (store_ && !holds(store_)
            && CertAddEncodedCertificateToStore(store_, X509_ASN_ENCODING, der_.data(),
                                                static_cast<DWORD>(der_.size()), CERT_STORE_ADD_NEW, &added_))
            commit();
    }
    ~SystemStoreCertificate()
    {
        if (added_ && CertDeleteCertificateFromStore(added_))  // also frees the context
            commit();
        if (store_)
            CertCloseStore(store_, 0);
    }
    SystemStoreCertificate(const SystemStoreCertificate&) = delete;
    SystemStoreCertificate& operator=(const SystemStoreCertificate&) = delete;

    // Whether the current user's view of the store, opened afresh, holds it.
    bool seen(const wchar_t* store) const
    {
        HCERTSTORE view = CertOpenSystemStoreW(0, store);
        const bool found = view && holds(view);
        if (view)
            CertCloseStore(view, 0);
        return found;
    }

private:
    // Into the registry now: other handles, the chain engine's among them, read it there.
    void commit() { CertControlStore(store_, 0, CERT_STORE_CTRL_COMMIT, nullptr); }

    bool holds(HCERTSTORE store) const
    {
        PCCERT_CONTEXT c = nullptr;
        while ((c = CertEnumCertificatesInStore(store, c))) {
            if (std::vector<unsigned char>(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded) == der_) {
                CertFreeCertificateContext(c);
                return true;
            }
        }
        return false;
    }

    std::vector<unsigned char> der_;
    HCERTSTORE store_ = nullptr;
    PCCERT_CONTEXT added_ = nullptr;
};

}
