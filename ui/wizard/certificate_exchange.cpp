/*
 * Sends the request on by one of two network exchanges: the CA service's issue, which asks for a
 * username and an enrollment code, or the legacy RA's submission, which asks for an authorization
 * code. A cancelled dialog logs the abort and rebuilds the first page. Otherwise Cancel is
 * offered, the command is queued, and the code follows as its next argument.
 */
#include "ui/wizard/keygen.h"

// The request sent on: issued by the CA service, or submitted to the legacy RA.

#include "protocol/names.h"
#include "ui/widgets/dialogs.h"
#include "ui/widgets/secret_input.h"
#include "ui/wizard/page_layout.h"
#include "worker/log.h"

void Keygen::issue_cert()
{
    set_status(QStringLiteral("Έκδοση πιστοποιητικού..."));
    std::optional<QString> username =
        ask_text(w, QStringLiteral("Username"),
                 QStringLiteral("Παρακαλώ εισάγετε το username του χρήστη"), QLineEdit::Normal);
    std::optional<Secret> code;
    if (username)
        code = ask_secret(w, QStringLiteral("Enrollment code"),
                          QStringLiteral("Παρακαλώ εισάγετε το enrollment code του χρήστη"),
                          QLineEdit::Password);
    if (!username || !code) {
        logging::line("User aborted CSR submission");
        restart();
        return;
    }
    // Offered before the command is queued, as offer requires; the button takes column 1 of the
    // action row.
    exchange_cancel.offer(w, layout, action_row, 1, worker);
    send({command::issueCertificate, username->toStdString()});
    send_secret(*code);
}

void Keygen::submit_csr()
{
    set_status(QStringLiteral("Υποβολή αιτήματος πιστοποιητικού..."));
    std::optional<Secret> code =
        ask_secret(w, QStringLiteral("Authorization Code"),
                   QStringLiteral("Παρακαλώ εισαγάγετε το authorization code του αιτήματος"),
                   QLineEdit::Normal);
    if (!code) {
        logging::line("User aborted CSR submission");
        restart();
        return;
    }
    exchange_cancel.offer(w, layout, action_row, 1, worker);
    send({command::submitCSR});
    send_secret(*code);
}
