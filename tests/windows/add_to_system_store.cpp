// Adds a certificate (PEM or DER file) to one of the machine's certificate stores of
// the current wine prefix, for a test that runs a whole program in that prefix:
//   add_to_system_store.exe Root Z:\path\root.pem

#include "system_store.h"

#include <cstdio>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: add_to_system_store STORE FILE\n");
        return 2;
    }
    const std::string name = argv[1];
    const std::wstring store_name(name.begin(), name.end());
    const std::vector<unsigned char> der = windows_test::certificate_der(argv[2]);
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE,
                                     store_name.c_str());
    const bool added = store && !der.empty()
        && CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                            CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
    if (store)
        CertCloseStore(store, 0);
    if (!added) {
        std::fprintf(stderr, "add_to_system_store: %s not added to %s (0x%lx)\n", argv[2], argv[1], GetLastError());
        return 1;
    }
    return 0;
}
