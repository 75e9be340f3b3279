#include "worker/pkcs11worker.h"

#include "protocol/names.h"
#include "worker/base/control_escape.h"
#include "worker/base/hex_text.h"
#include "worker/failure_details.h"
#include "worker/log.h"
#include "worker/x509/request_builder.h"
#include "worker/request_file.h"
#include "worker/token_signer.h"

#include <filesystem>
#include <system_error>

namespace {

// Without this report the wizard would wait for "csrGenerated" for ever; Retry sends
// "genCSR" again for the same key pair.
constexpr int icon_critical = 3;
constexpr const char* request_failure_title = "Αποτυχία δημιουργίας αιτήματος πιστοποιητικού";
constexpr const char* request_failure_text = "Απέτυχε η δημιουργία του αιτήματος πιστοποιητικού.";
constexpr const char* sign_withdrawal_text =
    "Η ΕΔΔΥ δεν επέτρεψε να αφαιρεθεί η δυνατότητα υπογραφής από το νέο κλειδί.";

// The folder that the requests of a token go into, as the user can find it: the
// working folder itself for an empty serial.
std::string request_folder(const std::string& token_serial)
{
    std::error_code error;
    std::filesystem::path folder = std::filesystem::absolute(token_serial.empty() ? "." : token_serial, error);
    return error ? token_serial : folder.lexically_normal().string();
}

// The request for the current key pair, signed on the token that the user chose. The
// signer is closed when this returns.
Outcome<X509ReqPtr> signed_request(PKCS11Worker& w)
{
    ChosenToken chosen{w.pkcs11, w.slot, w.label, w.token_serial, {}};
    // The user is told to type the PIN on the reader before each use of a key that asks for it.
    if (w.protected_path)
        chosen.before_keypad_login = [&w] { w.send_message(message::pinPadLogin); };
    Outcome<TokenSignerPtr> signer = TokenSigner::set_up(chosen, w.pin, w.pubkey.get());
    if (!signer)
        return Failure{signer.error()};
    TokenSigner& token = **signer;
    return build_request(token.public_key(), w.key_id, w.token_serial,
                         [&token](const Bytes& digest, DigestAlgorithm algorithm) { return token.sign(digest, algorithm); });
}

}

void PKCS11Worker::gen_pkcs10()
{
    logging::line("Generating CSR");
    Outcome<X509ReqPtr> request = signed_request(*this);
    if (!request) {
        // The error may quote the token's label.
        logging::line(escape_controls(request.error()));
        report_failure(icon_critical, request_failure_title, request_failure_text);
        return;
    }
    // A key pair made without signing could sign only its own request; the token must
    // now take the capability back, or the user's choice would not hold. A Retry signs
    // again and tries again.
    if (sign_only_for_request) {
        if (std::optional<std::string> error = withdraw_signing()) {
            logging::line("Withdrawing the signing capability failed");
            logging::line(*error);
            report_failure(icon_critical, request_failure_title, sign_withdrawal_text);
            return;
        }
        sign_only_for_request = false;
    }
    pkcs10 = request_pem(request->get());
    logging::line(pkcs10);
    send_message(message::csrGenerated);
}

void PKCS11Worker::save_csr()
{
    logging::line("Saving CSR");
    if (std::optional<RequestFileFailure> failure = save_request_file(token_serial, key_id, pkcs10)) {
        logging::line("CSR saving failed");
        logging::line(failure->reason);
        if (failure->left_behind) {
            logging::line(*failure->left_behind);
            note_pair(PairStanding::out, "a request file for it that could not be removed is in the folder");
        }
        report_failure(3, "Αποτυχία αποθήκευσης αιτήματος πιστοποιητικού",
                       "Απέτυχε η αποθήκευση του αιτήματος πιστοποιητικού.",
                       save_details(request_folder(token_serial), hex_text(key_id), failure->reason));
        return;
    }
    note_pair(PairStanding::settled);
    send_message(message::csrSaved);
}
