// Connection set-up to the CA service as the Windows client makes it, under wine: a
// fresh client per exchange, so that each one opens its own connection and makes a
// whole TLS handshake (with the system's verdict on the server's chain inside it),
// then the version query.
//   handshake_bench HOST:PORT RUNS ROOT
// ROOT, a PEM file, is first added to the machine's Root store of the bench's own wine
// prefix. Prints one line per run: "handshake SECONDS STATUS"; STATUS is the HTTP
// status, or 0 when the exchange failed (its description goes to standard error).

#include "worker/net/https_client.h"

#include <winsock2.h>
#include <windows.h>
#include <wincrypt.h>

#include <fstream>
#include <iterator>
#include <vector>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: handshake_bench HOST:PORT RUNS ROOT\n");
        return 2;
    }
    std::ifstream in(argv[3], std::ios::binary);
    const std::string pem{std::istreambuf_iterator<char>(in), {}};
    DWORD size = 0;
    CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, nullptr, &size,
                         nullptr, nullptr);
    std::vector<BYTE> der(size);
    HCERTSTORE root = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
    if (!size || !root
        || !CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, der.data(),
                                 &size, nullptr, nullptr)
        || !CertAddEncodedCertificateToStore(root, X509_ASN_ENCODING, der.data(), size, CERT_STORE_ADD_REPLACE_EXISTING,
                                             nullptr)) {
        std::fprintf(stderr, "handshake_bench: the root could not be added\n");
        return 1;
    }
    CertCloseStore(root, 0);
    const std::string url = std::string("https://") + argv[1] + "/ca/v1/version?APIKey=bench";
    const int runs = std::atoi(argv[2]);
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        HttpsClient client;
        const HttpsResult result = client.get(url);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        if (result.transport_error)
            std::fprintf(stderr, "%s\n", result.transport_error->c_str());
        std::printf("handshake %.4f %ld\n", took.count(), result.transport_error ? 0L : result.status);
    }
    return 0;
}
