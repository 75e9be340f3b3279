#pragma once
// Signs request digests with a key pair's private key on the token, through a session
// of its own on the token that the user chose: the worker's module (the very function
// list of its session) and slot. Tokens of one batch often carry one label, so the
// token is never looked for by its label, and the PIN goes to no other token. The
// signer logs in with the PIN and finds the private key through the public key it is
// given. The worker's own session and login are left as they are; the signer never
// logs out and never initializes or finalizes the module.
//
// A signer lives for one request. TokenSignerPtr closes it when it goes, on every way
// out, so close() runs exactly once after the signer's last use.

#include "worker/base/bytes.h"
#include "worker/pkcs11/cryptoki.h"
#include "worker/x509/digest_algorithm.h"
#include "worker/pkcs11/module_context.h"
#include "worker/x509/openssl_ptr.h"
#include "worker/base/outcome.h"
#include "worker/key_pair/public_key_match.h"
#include "worker/base/secret.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

class TokenSigner;

// The token that the user chose, as the worker's session found it.
struct ChosenToken {
    std::shared_ptr<const ModuleContext> module;  // the worker's loaded module
    CK_SLOT_ID slot = 0;
    std::string label;
    std::string serial;
    // Called right before a login whose PIN is typed on the reader's keypad; empty for
    // a token that takes the PIN from the program.
    std::function<void()> before_keypad_login;
};

struct TokenSignerCloser {
    void operator()(TokenSigner* signer) const;
};
using TokenSignerPtr = std::unique_ptr<TokenSigner, TokenSignerCloser>;

class TokenSigner {
public:
    // A signer over the private key of `public_key` on the chosen token. The slot must
    // still hold that token (same label and serial number) before the PIN is sent. On
    // failure no session is left open and the text names the step that failed.
    static Outcome<TokenSignerPtr> set_up(const ChosenToken& token, const Secret& pin,
                                          const EVP_PKEY* public_key);

    TokenSigner(const TokenSigner&) = delete;
    TokenSigner& operator=(const TokenSigner&) = delete;

    // The key it was set up with, the very same object.
    const EVP_PKEY* public_key() const { return public_key_.get(); }

    // The signature over a digest made with `algorithm`: PKCS#1 v1.5 as the token
    // gives it for RSA, a DER Ecdsa-Sig-Value for EC.
    Outcome<Bytes> sign(const Bytes& digest, DigestAlgorithm algorithm);

    // Closes the signer's session; later calls change nothing.
    void close();

private:
    TokenSigner(std::shared_ptr<const ModuleContext> module, const Secret& pin, EvpPkeyPtr public_key,
                TokenKeyType key_type, CK_SESSION_HANDLE session);
    ~TokenSigner() = default;
    friend struct TokenSignerCloser;

    // Steps of the set-up on the open session, under the signer's lock.
    std::optional<std::string> log_in();
    std::optional<std::string> find_key_objects(const PublicKeyValues& key);

    const std::shared_ptr<const ModuleContext> holder_;
    const ModuleContext& module_;
    const Secret pin_;
    std::function<void()> before_keypad_login_;
    const EvpPkeyPtr public_key_;
    const TokenKeyType key_type_;
    std::optional<CK_SESSION_HANDLE> session_;
    CK_OBJECT_HANDLE private_key_ = CK_INVALID_HANDLE;
    bool always_authenticate_ = false;
    std::mutex mutex_;
};
