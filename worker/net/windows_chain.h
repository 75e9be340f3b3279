#pragma once
// Windows' chain engine's verdict on the certificates that a TLS server sent: the
// chain that Windows builds from them (fetching a missing intermediate from the
// address the certificate names, checking revocation of every certificate but the
// root) and its SSL policy for the host name. Used by trust_store_win.cpp only.

#include "worker/base/bytes.h"

#include <chrono>
#include <string>
#include <vector>

struct ChainVerdict {
    bool trusted = false;
    // The refusal as OpenSSL's verification code (X509_V_ERR_...), so that it
    // travels through the handshake as any refusal does; one that has no code of its
    // own is X509_V_ERR_APPLICATION_VERIFICATION.
    long verify_result = 0;
    // Windows' own words for the refusal: the status name and its code.
    std::string reason;
    // Revocation could not be checked (offline, no answer): let through, and said.
    bool revocation_unchecked = false;
    // The chain that Windows built, the server's certificate first, the root last.
    std::vector<Bytes> chain;
};

// `certificates`: the server's certificate first, then whatever else it sent.
// `host`: the name the client asked for (UTF-8), or empty when it asked for an
// address, whose check is then the client's own. Online look-ups end within `budget`.
ChainVerdict windows_chain_verdict(const std::vector<Bytes>& certificates, const std::string& host,
                                   std::chrono::milliseconds budget);
