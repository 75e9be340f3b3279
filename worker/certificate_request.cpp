#include "worker/pkcs11worker.h"

#include "protocol/names.h"
#include "worker/log.h"
#include "worker/request_file.h"

// The certificate signing request: building it needs the token signer, which is
// not here yet.

void PKCS11Worker::gen_pkcs10() {}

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
