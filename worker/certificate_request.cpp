#include "worker/pkcs11worker.h"

#include "protocol/names.h"
#include "worker/base/control_escape.h"
#include "worker/log.h"
#include "worker/x509/request_builder.h"
#include "worker/request_file.h"
#include "worker/token_signer.h"

namespace {

// Without this report the wizard would wait for "csrGenerated" for ever; Retry sends
// "genCSR" again for the same key pair.
constexpr int icon_critical = 3;
constexpr const char* request_failure_title = "Αποτυχία δημιουργίας αιτήματος πιστοποιητικού";
constexpr const char* request_failure_text = "Απέτυχε η δημιουργία του αιτήματος πιστοποιητικού.";

}

void PKCS11Worker::gen_pkcs10()
{
    logging::line("Generating CSR");
    // The signer is closed when it goes out of scope: after the last message.
    Outcome<TokenSignerPtr> signer = TokenSigner::set_up(lib, label, pin, pubkey.get());
    if (!signer) {
        // The error may quote the token's label.
        logging::line(escape_controls(signer.error()));
        report_failure(icon_critical, request_failure_title, request_failure_text);
        return;
    }
    TokenSigner& token = **signer;
    Outcome<X509ReqPtr> request =
        build_request(token.public_key(), key_id, token_serial,
                      [&token](const Bytes& digest, DigestAlgorithm algorithm) { return token.sign(digest, algorithm); });
    if (!request) {
        logging::line(request.error());
        report_failure(icon_critical, request_failure_title, request_failure_text);
        return;
    }
    pkcs10 = request_pem(request->get());
    logging::line(pkcs10);
    send_message(message::csrGenerated);
}

void PKCS11Worker::save_csr()
{
    logging::line("Saving CSR");
    if (std::optional<std::string> error = save_request_file(token_serial, key_id, pkcs10)) {
        logging::line("CSR saving failed");
        logging::line(*error);
        report_failure(3, "Αποτυχία αποθήκευσης αιτήματος πιστοποιητικού",
                       "Απέτυχε η αποθήκευση του αιτήματος πιστοποιητικού.");
        return;
    }
    send_message(message::csrSaved);
}
