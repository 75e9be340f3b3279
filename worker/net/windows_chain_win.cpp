#include "worker/net/windows_chain.h"

#define CERT_CHAIN_PARA_HAS_EXTRA_FIELDS
#include <windows.h>
#include <wincrypt.h>

#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cstdio>
#include <memory>

namespace {

struct StoreClose {
    void operator()(void* store) const { CertCloseStore(store, 0); }
};
using Store = std::unique_ptr<void, StoreClose>;

struct ContextFree {
    void operator()(const CERT_CONTEXT* context) const { CertFreeCertificateContext(context); }
};
using Certificate = std::unique_ptr<const CERT_CONTEXT, ContextFree>;

struct ChainFree {
    void operator()(const CERT_CHAIN_CONTEXT* chain) const { CertFreeCertificateChain(chain); }
};
using Chain = std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainFree>;

// Revocation that could not be checked: no answer, no reachable list, no responder.
constexpr DWORD revocation_unknown = CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION;
// Flags of the chain that no SSL policy looks at.
constexpr DWORD ignored_status = CERT_TRUST_IS_NOT_TIME_NESTED;
// The SSL policy's check that leaves revocation aside (wininet.h's name for it).
constexpr DWORD policy_ignores_revocation = 0x00000080;

std::string status_name(HRESULT error)
{
    struct Name {
        HRESULT code;
        const char* name;
    };
    static const Name names[] = {
        {static_cast<HRESULT>(CERT_E_UNTRUSTEDROOT), "CERT_E_UNTRUSTEDROOT"},
        {static_cast<HRESULT>(CERT_E_CHAINING), "CERT_E_CHAINING"},
        {static_cast<HRESULT>(CERT_E_EXPIRED), "CERT_E_EXPIRED"},
        {static_cast<HRESULT>(CERT_E_CN_NO_MATCH), "CERT_E_CN_NO_MATCH"},
        {static_cast<HRESULT>(CERT_E_WRONG_USAGE), "CERT_E_WRONG_USAGE"},
        {static_cast<HRESULT>(CERT_E_REVOKED), "CERT_E_REVOKED"},
        {static_cast<HRESULT>(CERT_E_UNTRUSTEDTESTROOT), "CERT_E_UNTRUSTEDTESTROOT"},
        {static_cast<HRESULT>(CERT_E_ROLE), "CERT_E_ROLE"},
        {static_cast<HRESULT>(CERT_E_INVALID_NAME), "CERT_E_INVALID_NAME"},
        {static_cast<HRESULT>(CERT_E_INVALID_POLICY), "CERT_E_INVALID_POLICY"},
        {static_cast<HRESULT>(TRUST_E_CERT_SIGNATURE), "TRUST_E_CERT_SIGNATURE"},
        {static_cast<HRESULT>(TRUST_E_BASIC_CONSTRAINTS), "TRUST_E_BASIC_CONSTRAINTS"},
        {static_cast<HRESULT>(TRUST_E_EXPLICIT_DISTRUST), "TRUST_E_EXPLICIT_DISTRUST"},
        {CRYPT_E_REVOKED, "CRYPT_E_REVOKED"},
    };
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(error));
    for (const Name& n : names)
        if (n.code == error)
            return std::string(n.name) + " (" + code + ")";
    return code;
}

// The chain's own status flags, for a refusal that the engine marked on the chain.
struct Refusal {
    long verify_result;
    HRESULT error;
};

Refusal refusal_of_status(DWORD status)
{
    if (status & CERT_TRUST_IS_REVOKED)
        return {X509_V_ERR_CERT_REVOKED, CRYPT_E_REVOKED};
    if (status & CERT_TRUST_IS_EXPLICIT_DISTRUST)
        return {X509_V_ERR_CERT_REJECTED, static_cast<HRESULT>(TRUST_E_EXPLICIT_DISTRUST)};
    if (status & CERT_TRUST_IS_NOT_TIME_VALID)
        return {X509_V_ERR_CERT_HAS_EXPIRED, static_cast<HRESULT>(CERT_E_EXPIRED)};
    if (status & CERT_TRUST_IS_PARTIAL_CHAIN)
        return {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, static_cast<HRESULT>(CERT_E_CHAINING)};
    if (status & CERT_TRUST_IS_UNTRUSTED_ROOT)
        return {X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN, static_cast<HRESULT>(CERT_E_UNTRUSTEDROOT)};
    if (status & CERT_TRUST_IS_NOT_SIGNATURE_VALID)
        return {X509_V_ERR_CERT_SIGNATURE_FAILURE, static_cast<HRESULT>(TRUST_E_CERT_SIGNATURE)};
    if (status & CERT_TRUST_IS_NOT_VALID_FOR_USAGE)
        return {X509_V_ERR_INVALID_PURPOSE, static_cast<HRESULT>(CERT_E_WRONG_USAGE)};
    return {X509_V_ERR_APPLICATION_VERIFICATION, static_cast<HRESULT>(CERT_E_CHAINING)};
}

long verify_result_of_policy(HRESULT error)
{
    switch (error) {
    case CERT_E_CN_NO_MATCH:
        return X509_V_ERR_HOSTNAME_MISMATCH;
    case CERT_E_UNTRUSTEDROOT:
    case CERT_E_UNTRUSTEDTESTROOT:
        return X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN;
    case CERT_E_CHAINING:
        return X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY;
    case CERT_E_EXPIRED:
        return X509_V_ERR_CERT_HAS_EXPIRED;
    case CERT_E_REVOKED:
    case CRYPT_E_REVOKED:
        return X509_V_ERR_CERT_REVOKED;
    case TRUST_E_EXPLICIT_DISTRUST:
        return X509_V_ERR_CERT_REJECTED;
    case CERT_E_WRONG_USAGE:
        return X509_V_ERR_INVALID_PURPOSE;
    default:
        return X509_V_ERR_APPLICATION_VERIFICATION;
    }
}

// Whether a certificate of the chain is in the Disallowed store ("Untrusted
// Certificates": the user's, the machine's and the group policy's). Windows' engine
// marks such a certificate as explicitly distrusted; the store is also looked up here,
// so that the refusal holds with an engine that does not.
bool distrusted(const CERT_SIMPLE_CHAIN& chain)
{
    const Store disallowed(CertOpenSystemStoreW(0, L"Disallowed"));
    if (!disallowed)
        return false;
    for (DWORD i = 0; i < chain.cElement; ++i) {
        const Certificate found(CertFindCertificateInStore(disallowed.get(), X509_ASN_ENCODING, 0, CERT_FIND_EXISTING,
                                                           chain.rgpElement[i]->pCertContext, nullptr));
        if (found)
            return true;
    }
    return false;
}

std::wstring wide(const std::string& text)
{
    if (text.empty())
        return {};
    const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring result(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), length);
    return result;
}

ChainVerdict refused(long verify_result, const std::string& reason)
{
    ChainVerdict verdict;
    verdict.verify_result = verify_result;
    verdict.reason = reason;
    return verdict;
}

}

ChainVerdict windows_chain_verdict(const std::vector<Bytes>& certificates, const std::string& host,
                                   std::chrono::milliseconds budget)
{
    // The server's certificates, in a store of their own that the engine searches for
    // intermediates beside the system's stores.
    const Store sent(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr));
    if (!sent || certificates.empty())
        return refused(X509_V_ERR_APPLICATION_VERIFICATION, "no certificate store could be made");
    const CERT_CONTEXT* added = nullptr;
    for (std::size_t i = 0; i < certificates.size(); ++i) {
        const Bytes& der = certificates[i];
        if (!CertAddEncodedCertificateToStore(sent.get(), X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                              CERT_STORE_ADD_ALWAYS, i == 0 ? &added : nullptr))
            return refused(X509_V_ERR_APPLICATION_VERIFICATION, "Windows cannot read a certificate the server sent");
    }
    const Certificate leaf(added);

    CERT_CHAIN_PARA parameters{};
    parameters.cbSize = sizeof parameters;
    LPSTR server_auth[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
    parameters.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    parameters.RequestedUsage.Usage.cUsageIdentifier = 1;
    parameters.RequestedUsage.Usage.rgpszUsageIdentifier = server_auth;
    // One budget for every look-up together, so the handshake's limit holds.
    parameters.dwUrlRetrievalTimeout = static_cast<DWORD>(std::max<long long>(budget.count(), 1));
    const DWORD flags = CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT | CERT_CHAIN_REVOCATION_ACCUMULATIVE_TIMEOUT;
    const CERT_CHAIN_CONTEXT* built = nullptr;
    if (!CertGetCertificateChain(nullptr, leaf.get(), nullptr, sent.get(), &parameters, flags, nullptr, &built))
        return refused(X509_V_ERR_APPLICATION_VERIFICATION, "Windows could not build the chain: " + status_name(HRESULT_FROM_WIN32(GetLastError())));
    const Chain chain(built);
    if (chain->cChain == 0)
        return refused(X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, "Windows built no chain");
    const CERT_SIMPLE_CHAIN& simple = *chain->rgpChain[0];

    if (distrusted(simple))
        return refused(X509_V_ERR_CERT_REJECTED, "a certificate of the chain is in the Disallowed store");

    ChainVerdict verdict;
    const DWORD status = chain->TrustStatus.dwErrorStatus & ~ignored_status;
    verdict.revocation_unchecked = (status & revocation_unknown) != 0;
    if (const DWORD failures = status & ~revocation_unknown) {
        const Refusal refusal = refusal_of_status(failures);
        return refused(refusal.verify_result, status_name(refusal.error));
    }

    const std::wstring name = wide(host);
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
    ssl.cbSize = sizeof ssl;
    ssl.dwAuthType = AUTHTYPE_SERVER;
    // Revocation is judged above, from the chain's own status. Left to the policy, a
    // revocation that could not be checked may stand in for every check after it,
    // the host name's among them (wine's policy does so, whatever its flags say).
    ssl.fdwChecks = policy_ignores_revocation;
    // Without a name (an address was asked for) the policy checks none.
    ssl.pwszServerName = name.empty() ? nullptr : const_cast<wchar_t*>(name.c_str());
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof policy;
    policy.dwFlags = CERT_CHAIN_POLICY_IGNORE_ALL_REV_UNKNOWN_FLAGS;
    policy.pvExtraPolicyPara = &ssl;
    CERT_CHAIN_POLICY_STATUS outcome{};
    outcome.cbSize = sizeof outcome;
    if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.get(), &policy, &outcome))
        return refused(X509_V_ERR_APPLICATION_VERIFICATION, "Windows could not apply its SSL policy");
    if (const auto error = static_cast<HRESULT>(outcome.dwError); error != 0)
        return refused(verify_result_of_policy(error), status_name(error));

    verdict.trusted = true;
    for (DWORD i = 0; i < simple.cElement; ++i) {
        const CERT_CONTEXT* c = simple.rgpElement[i]->pCertContext;
        verdict.chain.emplace_back(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded);
    }
    return verdict;
}
