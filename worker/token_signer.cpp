#include "worker/token_signer.h"

#include "worker/pkcs11/attribute_reader.h"
#include "worker/pkcs11/attribute_template.h"
#include "worker/base/hex_text.h"
#include "worker/pkcs11/object_search.h"
#include "worker/pkcs11/pkcs11_error.h"
#include "worker/x509/signature_encoding.h"
#include "worker/pkcs11/token_info.h"

#include <vector>

namespace {

Failure set_up_failure(const std::string& text)
{
    return Failure{"Token signer set-up: " + text};
}

Failure signing_failure(const std::string& text)
{
    return Failure{"Signing on the token: " + text};
}

std::string failed(const std::string& what, CK_RV rv)
{
    return what + " failed: " + pkcs11_error_text(rv);
}

// The chosen slot must still hold the chosen token: a token swapped in its place since
// the worker's session was opened gets no PIN.
std::optional<std::string> check_token(const ChosenToken& token)
{
    TokenTexts texts;
    if (CK_RV rv = read_token_texts(*token.module, token.slot, texts); rv != CKR_OK)
        return failed("C_GetTokenInfo on slot " + std::to_string(token.slot), rv);
    if (texts.label != token.label || texts.serial != token.serial)
        return "the token in slot " + std::to_string(token.slot) + " is no longer the chosen one";
    return std::nullopt;
}

// One search asking for a single object: the object, none (nullopt), or a failure.
Outcome<std::optional<CK_OBJECT_HANDLE>> find_one(const ModuleContext& module, CK_SESSION_HANDLE session,
                                                  AttributeTemplate& match)
{
    ObjectSearch search(module, session, match);
    if (search.init_result() != CKR_OK)
        return Failure{failed("C_FindObjectsInit", search.init_result())};
    std::vector<CK_OBJECT_HANDLE> handles;
    CK_ULONG reported = 0;
    if (CK_RV rv = search.find(1, handles, reported); rv != CKR_OK)
        return Failure{failed("C_FindObjects", rv)};
    if (reported > 1)
        return Failure{"C_FindObjects reported " + std::to_string(reported) + " objects where one was asked"};
    if (CK_RV rv = search.finish(); rv != CKR_OK)
        return Failure{failed("C_FindObjectsFinal", rv)};
    if (handles.empty())
        return std::optional<CK_OBJECT_HANDLE>();
    return std::optional<CK_OBJECT_HANDLE>(handles.front());
}

CK_RV log_in_as(const ModuleContext& module, CK_SESSION_HANDLE session, CK_USER_TYPE user, const Secret& pin)
{
    const std::string& text = pin.reveal();
    CK_UTF8CHAR_PTR bytes =
        text.empty() ? nullptr : reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(text.data()));
    return module.call(&CK_FUNCTION_LIST::C_Login, session, user, bytes, static_cast<CK_ULONG>(text.size()));
}

// C_Sign in the two-call form: the length first, then the signature into a buffer of
// that length. The operation begun by C_SignInit stays active across the first call.
CK_RV sign_two_call(const ModuleContext& module, CK_SESSION_HANDLE session, Bytes& input, Bytes& signature)
{
    const CK_ULONG input_length = static_cast<CK_ULONG>(input.size());
    CK_ULONG length = 0;
    CK_RV rv = module.call(&CK_FUNCTION_LIST::C_Sign, session, input.data(), input_length,
                           CK_BYTE_PTR(nullptr), &length);
    if (rv != CKR_OK)
        return rv;
    if (length == CK_UNAVAILABLE_INFORMATION)
        return CKR_GENERAL_ERROR;
    // Room for at least one byte, so that the second call always passes a buffer.
    signature.assign(length > 0 ? length : 1, 0);
    rv = module.call(&CK_FUNCTION_LIST::C_Sign, session, input.data(), input_length, signature.data(),
                     &length);
    if (rv != CKR_OK)
        return rv;
    if (length > signature.size())
        return CKR_GENERAL_ERROR;
    signature.resize(length);
    return CKR_OK;
}

}

void TokenSignerCloser::operator()(TokenSigner* signer) const
{
    signer->close();
    delete signer;
}

TokenSigner::TokenSigner(std::shared_ptr<const ModuleContext> module, const Secret& pin, EvpPkeyPtr public_key,
                         TokenKeyType key_type, CK_SESSION_HANDLE session)
    : holder_(std::move(module)), module_(*holder_), pin_(pin), public_key_(std::move(public_key)),
      key_type_(key_type), session_(session)
{
}

Outcome<TokenSignerPtr> TokenSigner::set_up(const ChosenToken& token, const Secret& pin,
                                            const EVP_PKEY* public_key)
{
    // A key that no request can be made for needs no session either.
    Outcome<PublicKeyValues> key = public_key_values(public_key);
    if (!key)
        return set_up_failure(key.error());
    if (!token.module)
        return set_up_failure("no session with a token was opened");
    if (std::optional<std::string> error = check_token(token))
        return set_up_failure(*error);

    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    CK_RV rv = token.module->call(&CK_FUNCTION_LIST::C_OpenSession, token.slot, CK_FLAGS(CKF_SERIAL_SESSION),
                                  CK_VOID_PTR(nullptr), CK_NOTIFY(nullptr), &session);
    if (rv != CKR_OK)
        return set_up_failure(failed("C_OpenSession on slot " + std::to_string(token.slot), rv));

    // From here on the session is the signer's: every failure below closes it.
    EVP_PKEY_up_ref(const_cast<EVP_PKEY*>(public_key));
    TokenSignerPtr signer(
        new TokenSigner(token.module, pin, EvpPkeyPtr(const_cast<EVP_PKEY*>(public_key)), key->type, session));
    signer->before_keypad_login_ = token.before_keypad_login;
    {
        std::lock_guard lock(signer->mutex_);
        if (std::optional<std::string> error = signer->log_in())
            return set_up_failure(*error);
        if (std::optional<std::string> error = signer->find_key_objects(*key))
            return set_up_failure(*error);
    }
    return signer;
}

std::optional<std::string> TokenSigner::log_in()
{
    // The worker's session has usually logged the application in already.
    CK_RV rv = log_in_as(module_, *session_, CKU_USER, pin_);
    if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN)
        return failed("C_Login", rv);
    return std::nullopt;
}

std::optional<std::string> TokenSigner::find_key_objects(const PublicKeyValues& key)
{
    AttributeTemplate public_match;
    add_public_key_match(public_match, key);
    Outcome<std::optional<CK_OBJECT_HANDLE>> public_object = find_one(module_, *session_, public_match);
    if (public_object && !*public_object && key.type == TokenKeyType::ec) {
        AttributeTemplate bare_match;
        add_public_key_match(bare_match, key, true);
        public_object = find_one(module_, *session_, bare_match);
    }
    if (!public_object)
        return "public key search: " + public_object.error();
    if (!*public_object)
        return std::string("public key search: no public key object matches the key pair");

    AttributeValues id = read_attributes(module_, *session_, **public_object, {CKA_ID});
    if (id.rv != CKR_OK)
        return failed("reading CKA_ID of the public key", id.rv);

    AttributeTemplate private_match;
    private_match.add_ulong(CKA_CLASS, CKO_PRIVATE_KEY).add_bytes(CKA_ID, id.values[0]);
    Outcome<std::optional<CK_OBJECT_HANDLE>> private_object = find_one(module_, *session_, private_match);
    if (!private_object)
        return "private key search: " + private_object.error();
    if (!*private_object)
        return "private key search: no private key has the ID " + hex_text(id.values[0]);
    private_key_ = **private_object;

    AttributeValues always = read_attributes(module_, *session_, private_key_, {CKA_ALWAYS_AUTHENTICATE});
    // A module that does not know the attribute never asks for authentication before use.
    if (always.rv == CKR_ATTRIBUTE_TYPE_INVALID)
        return std::nullopt;
    if (always.rv != CKR_OK)
        return failed("reading CKA_ALWAYS_AUTHENTICATE of the private key", always.rv);
    always_authenticate_ = !always.values[0].empty() && always.values[0][0] == 1;
    return std::nullopt;
}

Outcome<Bytes> TokenSigner::sign(const Bytes& digest, DigestAlgorithm algorithm)
{
    std::lock_guard lock(mutex_);
    if (!session_)
        return signing_failure("the token signer is closed");

    if (digest.size() != digest_length(algorithm))
        return signing_failure(std::string("a ") + digest_name(algorithm) + " digest has " +
                               std::to_string(digest_length(algorithm)) + " bytes, not " +
                               std::to_string(digest.size()));

    // The raw RSA mechanism pads whatever it gets: the DigestInfo is ours to add.
    CK_MECHANISM mechanism{key_type_ == TokenKeyType::rsa ? CKM_RSA_PKCS : CKM_ECDSA, nullptr, 0};
    Bytes input = key_type_ == TokenKeyType::rsa ? digest_info(algorithm, digest) : digest;
    if (CK_RV rv = module_.call(&CK_FUNCTION_LIST::C_SignInit, *session_, &mechanism, private_key_); rv != CKR_OK)
        return signing_failure(failed("C_SignInit", rv));
    // A key that asks for authentication before each use takes the PIN for this one
    // operation, between its start and the signature. The login of the application,
    // and with it the worker's session, stays as it is.
    if (always_authenticate_) {
        if (before_keypad_login_)
            before_keypad_login_();
        if (CK_RV rv = log_in_as(module_, *session_, CKU_CONTEXT_SPECIFIC, pin_); rv != CKR_OK)
            return signing_failure(failed("C_Login for the key's use", rv));
    }
    Bytes signature;
    if (CK_RV rv = sign_two_call(module_, *session_, input, signature); rv != CKR_OK)
        return signing_failure(failed("C_Sign", rv));

    if (key_type_ == TokenKeyType::rsa)
        return signature;
    Outcome<Bytes> der = ecdsa_signature_der(signature);
    if (!der)
        return signing_failure(der.error());
    return der;
}

void TokenSigner::close()
{
    std::lock_guard lock(mutex_);
    if (!session_)
        return;
    module_.call(&CK_FUNCTION_LIST::C_CloseSession, *session_);
    session_.reset();
}
