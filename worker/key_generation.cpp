#include "worker/pkcs11worker.h"

#include "protocol/names.h"
#include "worker/pkcs11/attribute_reader.h"
#include "worker/pkcs11/attribute_writer.h"
#include "worker/pkcs11/attribute_template.h"
#include "worker/x509/ec_curves.h"
#include "worker/failure_details.h"
#include "worker/key_pair/identity.h"
#include "worker/key_pair/checks.h"
#include "worker/key_pair/removal.h"
#include "worker/pair_standing.h"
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

// What one "keygen" asks for, once its texts are understood.
struct KeyRequest {
    bool rsa = false;
    CK_ULONG modulus_bits = 0;
    const EcCurve* curve = nullptr;  // ECDSA: null for a curve name not known
    CK_MECHANISM_TYPE generation = 0;
    CK_MECHANISM_TYPE signing = 0;
};

// The full form asks for everything the pair should be; the lean form, for modules
// that refuse the full one, names only what the key needs and the capabilities chosen,
// leaving the rest to the module's defaults (which are then checked and withdrawn).
enum class TemplateForm { full, lean };

void fill_templates(const KeyRequest& key, Capabilities chosen, TemplateForm form, const std::string& label,
                    const Bytes& id, AttributeTemplate& public_template, AttributeTemplate& private_template)
{
    auto capability = [&](AttributeTemplate& t, CK_ATTRIBUTE_TYPE type, bool value) {
        if (form == TemplateForm::full || value)
            t.add_bool(type, value);
    };
    public_template.add_ulong(CKA_CLASS, CKO_PUBLIC_KEY).add_bool(CKA_PRIVATE, false).add_bool(CKA_TOKEN, true);
    capability(public_template, CKA_ENCRYPT, chosen.encrypt);
    capability(public_template, CKA_VERIFY, chosen.sign);
    capability(public_template, CKA_WRAP, chosen.wrap);
    // Verify-recover is an RSA operation; strict modules refuse it on EC keys, and some
    // (a TPM) on any key.
    if (form == TemplateForm::full && key.rsa)
        public_template.add_bool(CKA_VERIFY_RECOVER, true);
    public_template.add_text(CKA_LABEL, label).add_bytes(CKA_ID, id);
    if (key.rsa) {
        public_template.add_ulong(CKA_KEY_TYPE, CKK_RSA)
            .add_ulong(CKA_MODULUS_BITS, key.modulus_bits)
            .add_bytes(CKA_PUBLIC_EXPONENT, rsa_exponent_bytes);
    } else {
        // An unknown curve goes out as empty parameters, which the module refuses.
        public_template.add_ulong(CKA_KEY_TYPE, CKK_EC)
            .add_bytes(CKA_EC_PARAMS, key.curve ? key.curve->der_parameters : std::span<const std::uint8_t>{});
    }

    private_template.add_ulong(CKA_CLASS, CKO_PRIVATE_KEY).add_bool(CKA_PRIVATE, true).add_bool(CKA_TOKEN, true);
    capability(private_template, CKA_DECRYPT, chosen.encrypt);
    // The private key signs its own request in any case (see sign_only_for_request).
    private_template.add_bool(CKA_SIGN, true);
    capability(private_template, CKA_UNWRAP, chosen.wrap);
    // A signature key must never leave the token, whatever the module's defaults.
    private_template.add_text(CKA_LABEL, label)
        .add_bytes(CKA_ID, id)
        .add_bool(CKA_SENSITIVE, true)
        .add_bool(CKA_EXTRACTABLE, false);
}

// The answers by which a module refuses a template rather than the key itself. A TPM's
// module answers a capability it would set otherwise with CKR_GENERAL_ERROR; one more
// try costs a device that is really failing nothing but a second refusal.
bool refuses_template(CK_RV rv)
{
    return rv == CKR_ATTRIBUTE_TYPE_INVALID || rv == CKR_ATTRIBUTE_VALUE_INVALID || rv == CKR_TEMPLATE_INCONSISTENT ||
           rv == CKR_GENERAL_ERROR;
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
    // The run's previous pair (its request sent to the legacy RA, say) stays.
    end_run_pair(false);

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

    const Capabilities chosen = capabilities_of(capabilities);
    sign_only_for_request = !chosen.sign;
    KeyRequest key;
    std::string key_name;
    if (key_type == "RSA") {
        key.rsa = true;
        key.modulus_bits = modulus_bits_of(key_param);
        key.generation = CKM_RSA_PKCS_KEY_PAIR_GEN;
        key.signing = CKM_RSA_PKCS;
        key_name = "RSA των " + std::to_string(key.modulus_bits) + " bits";
    } else if (key_type == "ECDSA") {
        key.curve = ec_curve_by_name(key_param);
        key.generation = CKM_EC_KEY_PAIR_GEN;
        key.signing = CKM_ECDSA;
        key_name = "ECDSA στην καμπύλη " + key_param;
    } else {
        report_failure(icon_critical, failure_title, "Άγνωστος αλγόριθμος.");
        return;
    }

    const ModuleContext& module = context_or_none(pkcs11);
    // A size or curve that is no size at all goes to the module as it is, which
    // refuses it; only real keys are compared with what the token offers.
    const CK_ULONG key_size = key.rsa ? key.modulus_bits : key.curve ? 8 * key.curve->coordinate_bytes : 0;
    if (key_size != 0) {
        if (std::optional<UnsupportedKey> unsupported =
                unsupported_key(module, slot, key.generation, key.signing, key_size, key_name)) {
            logging::line("Key generation failed");
            logging::line(unsupported->reason);
            report_failure(icon_critical, failure_title, unsupported->text);
            return;
        }
    }

    logging::write("Generating keys", key_type, "Label", key_label, "ID", hex_text(key_id));
    CK_OBJECT_HANDLE public_key = CK_INVALID_HANDLE;
    CK_OBJECT_HANDLE private_key = CK_INVALID_HANDLE;
    auto generate = [&](TemplateForm form) {
        AttributeTemplate public_template;
        AttributeTemplate private_template;
        fill_templates(key, chosen, form, key_label, key_id, public_template, private_template);
        CK_MECHANISM mechanism{key.generation, nullptr, 0};
        return module.call(&CK_FUNCTION_LIST::C_GenerateKeyPair, session, &mechanism, public_template.data(),
                           public_template.count(), private_template.data(), private_template.count(),
                           &public_key, &private_key);
    };
    CK_RV rv = generate(TemplateForm::full);
    if (refuses_template(rv) && key_size != 0) {
        logging::line("The token refused the key template (" + pkcs11_error_text(rv) +
                      "); trying once more with only what the key needs");
        rv = generate(TemplateForm::lean);
    }
    if (rv != CKR_OK) {
        logging::line("Key generation failed");
        logging::line(pkcs11_error_text(rv));
        report_failure(icon_critical, failure_title,
                       rv == CKR_DEVICE_MEMORY ? "Η μνήμη της ΕΔΔΥ έχει εξαντληθεί!" : general_failure_text,
                       token_details("C_GenerateKeyPair", rv));
        return;
    }

    // A pair that no request will be made for goes at once. One that the token would
    // not let go stays in the run's record, so that the run's end tries again, and
    // the user is told that it is still there.
    auto discard_pair = [&] {
        if (log_pair_removal(destroy_pair(module, session, public_key, private_key), key_id))
            return true;
        pair_id = key_id;
        note_pair(PairStanding::unsent);
        return false;
    };
    constexpr const char* still_there = "Το ζεύγος κλειδιών δεν ήταν δυνατό να διαγραφεί και παραμένει στην ΕΔΔΥ.";

    if (std::optional<std::string> exposed = exposed_private_key(module, session, private_key)) {
        logging::line("Key generation failed");
        logging::line(*exposed);
        const bool destroyed = discard_pair();
        report_failure(icon_critical, failure_title,
                       std::string("Η ΕΔΔΥ δεν προστατεύει το νέο ιδιωτικό κλειδί από εξαγωγή. ") +
                           (destroyed ? "Το ζεύγος κλειδιών διαγράφηκε και δεν θα δημιουργηθεί αίτημα για αυτό."
                                      : std::string(still_there) + " Δεν θα δημιουργηθεί αίτημα για αυτό."));
        return;
    }
    if (std::optional<KeptCapability> kept =
            withdraw_unchosen(module, session, public_key, private_key, chosen)) {
        logging::line("Key generation failed");
        logging::line(kept->reason);
        const bool destroyed = discard_pair();
        report_failure(icon_critical, failure_title,
                       "Η ΕΔΔΥ δεν επιτρέπει να αφαιρεθεί η δυνατότητα «" + kept->capability + "» από τα νέα κλειδιά, " +
                           (destroyed ? "και το ζεύγος κλειδιών διαγράφηκε."
                                      : "και το ζεύγος κλειδιών δεν ήταν δυνατό να διαγραφεί και παραμένει στην ΕΔΔΥ.") +
                           " Επιλέξτε τη δυνατότητα στις «Προηγμένες Επιλογές» και δοκιμάστε ξανά.");
        return;
    }

    // The pair now exists on the token; a public key that cannot be read back still
    // fails the step, since no request could be built for it.
    std::string problem = "the module generated a key on no known curve";
    EvpPkeyPtr public_key_read;
    if (key.rsa)
        public_key_read = read_rsa_public_key(module, session, public_key, problem);
    else if (key.curve)
        public_key_read = read_ec_public_key(module, session, public_key, *key.curve, problem);
    if (!public_key_read) {
        logging::line("Public key read-back failed");
        logging::line(problem);
        // No request can be made for a key that cannot be read.
        discard_pair();
        report_failure(icon_critical, failure_title, general_failure_text);
        return;
    }
    pubkey = std::move(public_key_read);
    pair_id = key_id;
    note_pair(PairStanding::unsent);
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
