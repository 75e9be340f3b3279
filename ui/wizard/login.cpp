#include "ui/wizard/keygen.h"

// The login: the PIN asked for and sent.

#include "protocol/names.h"
#include "ui/widgets/dialogs.h"
#include "ui/widgets/secret_input.h"
#include "ui/wizard/page_layout.h"
#include "worker/log.h"

#include <QGridLayout>
#include <QLabel>
#include <QProgressBar>

void Keygen::login()
{
    // The token locked its PIN at the last wrong one: no PIN is asked. Opening the
    // session again reports the locked token, or asks if it was unlocked meanwhile.
    if (pin_state == pin_status::locked) {
        start();
        return;
    }
    remove_widget_at_position(action_row);
    auto* busy = new QProgressBar(w);
    busy->setRange(0, 0);
    busy->setAccessibleName(label->text());
    layout->addWidget(busy, action_row, 0);

    // The PIN is typed on the reader; the worker tells when it waits for it.
    if (pin_pad) {
        send({command::QSCDLogin, std::string()});
        return;
    }
    QString prompt = QStringLiteral("Παρακαλώ εισάγετε το pin της ΕΔΔΥ");
    if (pin_state == pin_status::countLow)
        prompt += QStringLiteral("\nΠροσοχή: έχει δοθεί λανθασμένο PIN· η ΕΔΔΥ κλειδώνει μετά από λίγες "
                                 "ακόμη λανθασμένες προσπάθειες.");
    else if (pin_state == pin_status::finalTry)
        prompt += QStringLiteral("\nΠροσοχή: αυτή είναι η τελευταία προσπάθεια· με λανθασμένο PIN η ΕΔΔΥ "
                                 "θα κλειδώσει.");
    std::optional<Secret> pin = ask_secret(w, QStringLiteral("PIN"), prompt, QLineEdit::Password);
    if (!pin) {
        logging::line("User aborted the login");
        restart();
        return;
    }
    send({command::QSCDLogin});
    send_secret(*pin);
}
