#include "worker/pkcs11worker.h"

#include "protocol/names.h"
#include "worker/pkcs11/attribute_reader.h"
#include "worker/pkcs11/attribute_template.h"
#include "worker/x509/certificate_bundle.h"
#include "worker/x509/certificate_der.h"
#include "worker/x509/issued_certificate.h"
#include "worker/base/control_escape.h"
#include "worker/key_pair/identity.h"
#include "worker/log.h"
#include "worker/pkcs11/module_context.h"
#include "worker/pkcs11/object_search.h"
#include "worker/pkcs11/pkcs11_error.h"
#include "worker/key_pair/private_key_match.h"

namespace {

constexpr int icon_critical = 3;
constexpr const char* import_failure_title = "Αποτυχία εισαγωγής πιστοποιητικού";
constexpr const char* import_failure_text = "Απέτυχε η εισαγωγή του πιστοποιητικού στην ΕΔΔΥ.";
constexpr const char* load_failure_title = "Αποτυχία φόρτωσης πιστοποιητικών";
constexpr const char* search_failure_title = "Αποτυχία αναζήτησης ιδιωτικού κλειδιού";
constexpr const char* unsupported_key_text =
    "Δεν υποστηρίζεται ο αλγόριθμος δημοσίου κλειδιού του κλειδιού του πιστοποιητικού.";
constexpr const char* key_not_found_text = "Δεν βρέθηκε το ιδιωτικό κλειδί για το πιστοποιητικό στην ΕΔΔΥ.";

constexpr const char* no_end_entity = "the bundle holds no end-entity certificate";
constexpr const char* no_ca_certificate = "the bundle holds no CA certificate";

// The first object that matches, if any. The answers of C_FindObjectsInit and
// C_FindObjectsFinal are not looked at: a search that could not start finds nothing.
std::optional<CK_OBJECT_HANDLE> first_object(const ModuleContext& module, CK_SESSION_HANDLE session,
                                             AttributeTemplate& match)
{
    return ObjectSearch(module, session, match).first();
}

// The new object's handle is not kept: the object is found again by its attributes.
std::optional<std::string> create_object(const ModuleContext& module, CK_SESSION_HANDLE session,
                                         AttributeTemplate& object)
{
    CK_OBJECT_HANDLE created = CK_INVALID_HANDLE;
    CK_RV rv = module.call(&CK_FUNCTION_LIST::C_CreateObject, session, object.data(), object.count(), &created);
    if (rv != CKR_OK)
        return pkcs11_error_text(rv);
    return std::nullopt;
}

}

void PKCS11Worker::import_certs()
{
    logging::line("Extracting the CA and end entity certificates");
    std::optional<std::string> error = extract_certs();
    // Only the pair is of use on the token: half a chain is not stored at all.
    if (!error && !cert)
        error = no_end_entity;
    if (!error && !ca_cert)
        error = no_ca_certificate;
    // Checked before anything on the token is created or destroyed.
    if (!error)
        error = issued_certificate_problem(cert.get(), ca_cert.get(), pubkey.get());
    if (!error) {
        logging::line("Importing the end entity certificate");
        error = import_cert();
    }
    if (!error) {
        logging::line("Importing the CA certificate");
        error = import_ca_cert();
    }
    if (error) {
        logging::line("Certificate import failed");
        logging::line(*error);
        report_failure(icon_critical, import_failure_title, import_failure_text);
        return;
    }
    note_pair(PairStanding::settled);
    logging::line("All certificates have been successfully imported");
    send_message(message::certsImported);
}

std::optional<std::string> PKCS11Worker::extract_certs()
{
    // Cleared first, so that neither ever holds a certificate of an earlier bundle.
    cert.reset();
    ca_cert.reset();
    Outcome<BundleCertificates> extracted = extract_bundle_certificates(certs);
    if (!extracted)
        return extracted.error();
    cert = std::move(extracted->cert);
    ca_cert = std::move(extracted->ca_cert);
    return std::nullopt;
}

std::optional<std::string> PKCS11Worker::import_cert()
{
    if (!cert)
        return std::string(no_end_entity);
    Outcome<CertificateDer> der = certificate_der(cert.get());
    if (!der)
        return der.error();

    const ModuleContext& module = context_or_none(pkcs11);
    // An empty ID names no key pair: searching by it would find, and destroy, any
    // certificate stored without an ID, the CA certificate among them.
    if (!key_id.empty()) {
        AttributeTemplate match;
        match.add_ulong(CKA_CLASS, CKO_CERTIFICATE).add_bytes(CKA_ID, key_id);
        if (std::optional<CK_OBJECT_HANDLE> old = first_object(module, session, match)) {
            logging::line("Found existing certificate on the token. Will replace it.");
            CK_RV rv = module.call(&CK_FUNCTION_LIST::C_DestroyObject, session, *old);
            if (rv != CKR_OK) {
                logging::line("Failed to remove the old certificate");
                return pkcs11_error_text(rv);
            }
        }
    }

    AttributeTemplate object;
    object.add_ulong(CKA_CLASS, CKO_CERTIFICATE)
        .add_bool(CKA_PRIVATE, false)
        .add_text(CKA_LABEL, key_label)
        .add_bool(CKA_TOKEN, true)
        .add_ulong(CKA_CERTIFICATE_TYPE, CKC_X_509)
        .add_bool(CKA_MODIFIABLE, true)
        .add_bytes(CKA_VALUE, der->value)
        .add_bytes(CKA_SUBJECT, der->subject)
        .add_bytes(CKA_ID, key_id);
    return create_object(module, session, object);
}

std::optional<std::string> PKCS11Worker::import_ca_cert()
{
    if (!ca_cert)
        return std::string(no_ca_certificate);
    Outcome<CertificateDer> der = certificate_der(ca_cert.get());
    if (!der)
        return der.error();

    // Any certificate with this subject counts, also one that other software stored.
    const ModuleContext& module = context_or_none(pkcs11);
    AttributeTemplate match;
    match.add_ulong(CKA_CLASS, CKO_CERTIFICATE).add_bytes(CKA_SUBJECT, der->subject);
    if (first_object(module, session, match)) {
        logging::line("Found CA certificate on the token");
        return std::nullopt;
    }

    AttributeTemplate object;
    object.add_ulong(CKA_CLASS, CKO_CERTIFICATE)
        .add_bool(CKA_PRIVATE, false)
        .add_bool(CKA_TOKEN, true)
        .add_ulong(CKA_CERTIFICATE_TYPE, CKC_X_509)
        .add_bool(CKA_MODIFIABLE, true)
        .add_bytes(CKA_VALUE, der->value)
        .add_bytes(CKA_SUBJECT, der->subject);
    return create_object(module, session, object);
}

void PKCS11Worker::find_key_of_cert()
{
    logging::line("Extracting the end entity certificate");
    std::optional<std::string> error = extract_certs();
    if (!error && !cert)
        error = no_end_entity;
    if (error) {
        logging::line("Cert extraction failed");
        logging::line(*error);
        report_failure(icon_critical, load_failure_title, *error);
        return;
    }

    logging::line("Searching for the private key of the certificate");
    std::optional<PrivateKeyMatch> key = private_key_match(X509_get0_pubkey(cert.get()));
    if (!key) {
        logging::line("Unsupported public key algorithm");
        report_failure(icon_critical, search_failure_title, unsupported_key_text);
        return;
    }

    const ModuleContext& module = context_or_none(pkcs11);
    AttributeTemplate match;
    match.add_ulong(CKA_CLASS, CKO_PRIVATE_KEY).add_bytes(key->attribute, key->value);
    std::optional<CK_OBJECT_HANDLE> found = first_object(module, session, match);
    if (!found) {
        logging::line("Private key not found");
        report_failure(icon_critical, search_failure_title, key_not_found_text);
        return;
    }

    // A key whose ID and label cannot be read is of no use for the import; the current
    // key pair stays as it was.
    AttributeValues identity = read_attributes(module, session, *found, {CKA_ID, CKA_LABEL});
    if (identity.rv != CKR_OK) {
        logging::line("Failed to read the ID and label of the private key");
        logging::line(pkcs11_error_text(identity.rv));
        report_failure(icon_critical, search_failure_title, key_not_found_text);
        return;
    }
    key_id = std::move(identity.values[0]);
    key_label.assign(identity.values[1].begin(), identity.values[1].end());
    // The key pair found is the current one now, its public key included: the import
    // that follows checks the certificate against it.
    pubkey.reset(X509_get_pubkey(cert.get()));
    logging::write("Found", key->key_type, "key with Label", escape_controls(key_label), "and ID",
                   hex_text(key_id));
    send_message(message::keyFound);
}
