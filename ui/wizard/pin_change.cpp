#include "ui/wizard/keygen.h"

// A PIN that must be changed before first use: the new PIN asked for twice.

#include "protocol/names.h"
#include "ui/widgets/dialogs.h"
#include "ui/widgets/secret_input.h"
#include "worker/log.h"

namespace {

// Why the two entries cannot be the token's new PIN, or nothing.
QString new_pin_problem(const Secret& first, const Secret& second, std::uint64_t shortest, std::uint64_t longest)
{
    if (!(first == second))
        return QStringLiteral("Τα δύο νέα PIN δεν ταυτίζονται.");
    // The token counts the bytes of the PIN, which for digits and Latin letters are
    // its characters.
    const std::uint64_t length = first.reveal().size();
    if (longest > 0 && (length < shortest || length > longest))
        return QStringLiteral("Το νέο PIN πρέπει να έχει από %1 έως %2 χαρακτήρες.").arg(shortest).arg(longest);
    if (length < shortest)
        return QStringLiteral("Το νέο PIN πρέπει να έχει τουλάχιστον %1 χαρακτήρες.").arg(shortest);
    return QString();
}

}

void Keygen::change_pin()
{
    // On a PIN-pad reader the old and the new PIN are typed on the keypad.
    if (pin_pad) {
        send({command::changePIN, std::string()});
        return;
    }
    QString told = QStringLiteral("Το PIN της ΕΔΔΥ πρέπει να αλλάξει πριν από την πρώτη χρήση.");
    for (;;) {
        std::optional<Secret> first =
            ask_secret(w, QStringLiteral("Νέο PIN"), told + QStringLiteral("\nΠαρακαλώ εισάγετε το νέο PIN της ΕΔΔΥ"),
                       QLineEdit::Password);
        std::optional<Secret> second;
        if (first)
            second = ask_secret(w, QStringLiteral("Νέο PIN"), QStringLiteral("Παρακαλώ εισάγετε ξανά το νέο PIN της ΕΔΔΥ"),
                                QLineEdit::Password);
        if (!first || !second) {
            logging::line("User aborted the PIN change");
            restart();
            return;
        }
        told = new_pin_problem(*first, *second, new_pin_shortest, new_pin_longest);
        if (told.isEmpty()) {
            send({command::changePIN});
            send_secret(*first);
            return;
        }
    }
}
