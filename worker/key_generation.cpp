#include "worker/pkcs11worker.h"

#include "protocol/names.h"
#include "worker/pkcs11/attribute_reader.h"
#include "worker/pkcs11/attribute_writer.h"
#include "worker/pkcs11/attribute_template.h"
#include "worker/x509/ec_curves.h"
#include "worker/key_identity.h"
#include "worker/log.h"
#include "worker/pkcs11/module_context.h"
#include "worker/pkcs11/object_search.h"
#include "worker/pkcs11/pkcs11_error.h"
#include "worker/x509/public_key.h"

#include <array>
#include <charconv>

namespace {

constexpr int icon_critical = 3;
constexpr const char* failure_title = "Αποτυχία δημιουργίας κλειδιών";
constexpr const char* general_failure_text = "Απέτυχε η δημιουργία των κλειδιών.";

// Every RSA pair asks for the exponent 65537; the token is not asked which it used.
constexpr std::uint8_t rsa_exponent_bytes[] = {0x01, 0x00, 0x01};
constexpr unsigned long rsa_exponent = 65537;

// The modulus length in bits; 0 when the text is not a decimal number, so that the
// module refuses the template.
CK_ULONG modulus_bits_of(const std::string& text)
{
    CK_ULONG bits = 0;
    const char* end = text.data() + text.size();
    auto [stop, error] = std::from_chars(text.data(), end, bits, 10);
    return error == std::errc() && stop == end ? bits : 0;
}

struct Capabilities {
    bool sign;
    bool encrypt;
    bool wrap;
};

// Each letter counts wherever it stands; any other character is ignored.
Capabilities capabilities_of(const std::string& letters)
{
    auto has = [&](char letter) { return letters.find(letter) != std::string::npos; };
    return Capabilities{has('s'), has('e'), has('w')};
}

// The public key of the new pair, read back through its handle: null, with a
// description in `problem`, when the token's answer gives no usable key.
EvpPkeyPtr read_rsa_public_key(const ModuleContext& module, CK_SESSION_HANDLE session,
                               CK_OBJECT_HANDLE object, std::string& problem)
{
    AttributeValues read = read_attributes(module, session, object, {CKA_MODULUS});
    if (read.rv != CKR_OK) {
        problem = pkcs11_error_text(read.rv);
        return nullptr;
    }
    EvpPkeyPtr key = rsa_public_key(read.values[0], rsa_exponent);
    if (!key)
        problem = "CKA_MODULUS holds no RSA modulus";
    return key;
}

EvpPkeyPtr read_ec_public_key(const ModuleContext& module, CK_SESSION_HANDLE session,
                              CK_OBJECT_HANDLE object, const EcCurve& curve, std::string& problem)
{
    AttributeValues read = read_attributes(module, session, object, {CKA_EC_POINT});
    if (read.rv != CKR_OK) {
        problem = pkcs11_error_text(read.rv);
        return nullptr;
    }
    std::optional<Bytes> point = ec_point_of_attribute(curve, read.values[0]);
    EvpPkeyPtr key = point ? ec_public_key(curve, *point) : nullptr;
    if (!key)
        problem = "CKA_EC_POINT holds no uncompressed point of " + std::string(curve.name);
    return key;
}

}

void PKCS11Worker::gen_keys(const std::string& key_type, const std::string& key_param,
                            const std::string& capabilities)
{
    logging::line("Starting key generation");

    std::array<std::uint8_t, key_id_length> id{};
    if (!random_source(id)) {
        // No key pair without a random ID; the old ID must not be reused either.
        key_id.clear();
        key_label.clear();
        logging::line("Key generation failed");
        logging::line("The secure random source gave no key ID");
        report_failure(icon_critical, failure_title, general_failure_text);
        return;
    }
    key_id.assign(id.begin(), id.end());
    key_label = key_label_of(id);

    const Capabilities allowed = capabilities_of(capabilities);
    // The private key signs its own request in any case (see sign_only_for_request).
    sign_only_for_request = !allowed.sign;
    AttributeTemplate public_template;
    public_template.add_ulong(CKA_CLASS, CKO_PUBLIC_KEY)
        .add_bool(CKA_PRIVATE, false)
        .add_bool(CKA_TOKEN, true)
        .add_bool(CKA_ENCRYPT, allowed.encrypt)
        .add_bool(CKA_VERIFY, allowed.sign)
        .add_bool(CKA_WRAP, allowed.wrap)
        .add_bool(CKA_VERIFY_RECOVER, true)
        .add_text(CKA_LABEL, key_label)
        .add_bytes(CKA_ID, key_id);
    AttributeTemplate private_template;
    private_template.add_ulong(CKA_CLASS, CKO_PRIVATE_KEY)
        .add_bool(CKA_PRIVATE, true)
        .add_bool(CKA_TOKEN, true)
        .add_bool(CKA_DECRYPT, allowed.encrypt)
        .add_bool(CKA_SIGN, true)
        .add_bool(CKA_UNWRAP, allowed.wrap)
        .add_text(CKA_LABEL, key_label)
        .add_bytes(CKA_ID, key_id);

    CK_MECHANISM mechanism{};
    const EcCurve* curve = nullptr;
    if (key_type == "RSA") {
        public_template.add_ulong(CKA_KEY_TYPE, CKK_RSA)
            .add_ulong(CKA_MODULUS_BITS, modulus_bits_of(key_param))
            .add_bytes(CKA_PUBLIC_EXPONENT, rsa_exponent_bytes);
        mechanism.mechanism = CKM_RSA_PKCS_KEY_PAIR_GEN;
    } else if (key_type == "ECDSA") {
        // An unknown curve goes out as empty parameters, which the module refuses.
        curve = ec_curve_by_name(key_param);
        public_template.add_ulong(CKA_KEY_TYPE, CKK_EC)
            .add_bytes(CKA_EC_PARAMS, curve ? curve->der_parameters : std::span<const std::uint8_t>{});
        mechanism.mechanism = CKM_EC_KEY_PAIR_GEN;
    } else {
        report_failure(icon_critical, failure_title, "Άγνωστος αλγόριθμος.");
        return;
    }

    logging::write("Generating keys", key_type, "Label", key_label, "ID", hex_text(key_id));
    const ModuleContext& module = context_or_none(pkcs11);
    CK_OBJECT_HANDLE public_key = CK_INVALID_HANDLE;
    CK_OBJECT_HANDLE private_key = CK_INVALID_HANDLE;
    CK_RV rv = module.call(&CK_FUNCTION_LIST::C_GenerateKeyPair, session, &mechanism,
                           public_template.data(), public_template.count(), private_template.data(),
                           private_template.count(), &public_key, &private_key);
    if (rv != CKR_OK) {
        logging::line("Key generation failed");
        logging::line(pkcs11_error_text(rv));
        report_failure(icon_critical, failure_title,
                       rv == CKR_DEVICE_MEMORY ? "Η μνήμη της ΕΔΔΥ έχει εξαντληθεί!" : general_failure_text);
        return;
    }

    // The pair now exists on the token; a public key that cannot be read back still
    // fails the step, since no request could be built for it.
    std::string problem = "the module generated a key on no known curve";
    EvpPkeyPtr key;
    if (key_type == "RSA")
        key = read_rsa_public_key(module, session, public_key, problem);
    else if (curve)
        key = read_ec_public_key(module, session, public_key, *curve, problem);
    if (!key) {
        logging::line("Public key read-back failed");
        logging::line(problem);
        report_failure(icon_critical, failure_title, general_failure_text);
        return;
    }
    pubkey = std::move(key);
    logging::line("Key generation succeeded");
    send_message(message::keysGenerated);
}

std::optional<std::string> PKCS11Worker::withdraw_signing()
{
    // The worker's own session: only a read-write session may change a token object.
    const ModuleContext& module = context_or_none(pkcs11);
    AttributeTemplate match;
    match.add_ulong(CKA_CLASS, CKO_PRIVATE_KEY).add_bytes(CKA_ID, key_id);
    ObjectSearch search(module, session, match);
    std::optional<CK_OBJECT_HANDLE> private_key = search.first();
    search.finish();
    if (!private_key)
        return "no private key has the ID " + hex_text(key_id);
    AttributeTemplate no_signing;
    no_signing.add_bool(CKA_SIGN, false);
    if (CK_RV rv = write_attributes(module, session, *private_key, no_signing); rv != CKR_OK)
        return "C_SetAttributeValue of CKA_SIGN failed: " + pkcs11_error_text(rv);
    return std::nullopt;
}
