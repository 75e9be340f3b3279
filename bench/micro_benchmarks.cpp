// Micro-benchmarks of the worker's CPU-bound steps, with keys, certificates and
// bundles made at start with OpenSSL: the request built and signed by a software
// key as the token would sign it, the CA service's bundle decoded from its text,
// and the JSON answers of the CA service read. Also one look of the first page's
// token watch, which the worker makes once a second while the page shows: its CPU
// time per call, divided by that second, is the idle cost of a shown token list.

#include "fixtures/pki/test_pki.h"
#include "protocol/channel.h"
#include "worker/net/ca_messages.h"
#include "worker/pkcs11worker.h"
#include "worker/x509/bundle_decoding.h"
#include "worker/x509/certificate_bundle.h"
#include "worker/x509/pem_text.h"
#include "worker/x509/request_builder.h"
#include "worker/x509/signature_encoding.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace {

const Bytes key_id{0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e, 0x6f, 0x70};

// Signs as the token signer does: PKCS#1 v1.5 over the DigestInfo for RSA (OpenSSL's
// default RSA padding), ECDSA over the digest for EC keys, already in DER.
RequestSigner software_signer(EVP_PKEY* key)
{
    return [key](const Bytes& digest, DigestAlgorithm algorithm) -> Outcome<Bytes> {
        if (EVP_PKEY_is_a(key, "RSA"))
            return test_pki::raw_sign(key, digest_info(algorithm, digest));
        return test_pki::raw_sign(key, digest);
    };
}

void request_building(benchmark::State& state, EvpPkeyPtr (*make)())
{
    EvpPkeyPtr key = make();
    RequestSigner sign = software_signer(key.get());
    for (auto _ : state) {
        Outcome<X509ReqPtr> request = build_request(key.get(), key_id, "0123456789abcdef", sign);
        if (!request)
            state.SkipWithError(request.error().c_str());
        benchmark::DoNotOptimize(request_pem(request->get()));
    }
}
BENCHMARK_CAPTURE(request_building, ec_p256, [] { return test_pki::make_ec_key("P-256"); })
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(request_building, rsa_2048, [] { return test_pki::make_rsa_key(2048); })
    ->Unit(benchmark::kMicrosecond);

std::string base64(const Bytes& bytes)
{
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(),
                                 static_cast<int>(bytes.size()));
    text.resize(static_cast<std::size_t>(length));
    return text;
}

std::string pem_of(const X509* certificate)
{
    BioPtr out(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(out.get(), const_cast<X509*>(certificate));
    char* data = nullptr;
    long length = BIO_get_mem_data(out.get(), &data);
    return std::string(data, static_cast<std::size_t>(length));
}

// The service's answer: the end entity, its CA and the root, in base64 twice.
struct IssuedAnswer {
    std::string certificate_pem;
    std::string pkcs7_text;
    std::string body;
};

const IssuedAnswer& issued_answer()
{
    static const IssuedAnswer answer = [] {
        test_pki::Chain chain = test_pki::make_chain();
        Bytes bundle = test_pki::signed_data_bundle(
            {chain.end_entity.certificate.get(), chain.ca.certificate.get(), chain.root.certificate.get()});
        IssuedAnswer a;
        a.certificate_pem = pem_of(chain.end_entity.certificate.get());
        const std::string once = base64(bundle);
        a.pkcs7_text = base64(Bytes(once.begin(), once.end()));
        std::string escaped_pem;
        for (char c : a.certificate_pem)
            escaped_pem += c == '\n' ? std::string("\\n") : std::string(1, c);
        a.body = R"({"Success": true, "Certificate": ")" + escaped_pem + R"(", "Pkcs7": ")" + a.pkcs7_text +
                 R"(", "Error": ""})";
        return a;
    }();
    return answer;
}

void bundle_decoding(benchmark::State& state)
{
    const std::string& text = issued_answer().pkcs7_text;
    for (auto _ : state) {
        std::vector<std::uint8_t> bundle = decode_bundle_text(text);
        Outcome<BundleCertificates> certificates = extract_bundle_certificates(bundle);
        if (!certificates || !certificates->cert || !certificates->ca_cert)
            state.SkipWithError("the bundle gave no certificate and CA certificate");
        benchmark::DoNotOptimize(certificates);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(bundle_decoding)->Unit(benchmark::kMicrosecond);

void issue_answer_reading(benchmark::State& state)
{
    const std::string& body = issued_answer().body;
    for (auto _ : state) {
        IssueResponse response = read_issue_response(body);
        if (!response.success || response.pkcs7.empty())
            state.SkipWithError("the answer did not read");
        benchmark::DoNotOptimize(response);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(issue_answer_reading)->Unit(benchmark::kMicrosecond);

void version_answer_reading(benchmark::State& state)
{
    const std::string body =
        R"({"Success":true,"Api":"1.4.2","Ca":"CN=Test Root CA,O=ormelid tests","Error":"","Messages":[]})";
    for (auto _ : state) {
        VersionResponse response = read_version_response(body);
        if (!response.success)
            state.SkipWithError("the answer did not read");
        benchmark::DoNotOptimize(response);
    }
}
BENCHMARK(version_answer_reading)->Unit(benchmark::kMicrosecond);

// The tokens of the store that SOFTHSM2_CONF names, listed first as the page does.
void token_watch_look(benchmark::State& state, const char* module)
{
    PKCS11Worker worker;
    // Room for every message: nobody reads them here.
    worker.slave = SendEnd(std::make_shared<Channel>(1024));
    worker.pkcs11libs = {module};
    worker.find_qscd();
    for (auto _ : state)
        worker.refresh_tokens();
    worker.stop_watching_tokens();
}
BENCHMARK_CAPTURE(token_watch_look, softhsm2, ORMELID_SOFTHSM_MODULE)->Unit(benchmark::kMicrosecond);
// The build's own module: p11-kit's proxy on Linux, which tells no slot events.
BENCHMARK_CAPTURE(token_watch_look, program_module, ORMELID_PKCS11_MODULE)->Unit(benchmark::kMicrosecond);

}

BENCHMARK_MAIN();
