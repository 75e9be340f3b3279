#include "ui/keygen.h"

#include "protocol/names.h"
#include "ui/dialogs.h"
#include "ui/grid_cells.h"
#include "ui/secret_input.h"
#include "ui/token_list_box.h"
#include "worker/log.h"

#include <QComboBox>
#include <QGridLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

#include <algorithm>

namespace {

constexpr int status_row = 0;
constexpr int tokens_row = 1;
constexpr int action_row = 2;
constexpr int copyright_row = 3;

const char* const copyright_text = "© 2026 ZELKAR";

QProgressBar* busy_bar(QGridLayout* layout)
{
    QLayoutItem* item = layout->itemAtPosition(action_row, 0);
    return item ? qobject_cast<QProgressBar*>(item->widget()) : nullptr;
}

}

void Keygen::send(std::initializer_list<std::string> strings)
{
    if (strings.size() > 0)
        gate.sent(*strings.begin());
    outbox->push_command(strings);
}

void Keygen::send_secret(const Secret& secret)
{
    outbox->push(secret);
}

std::int64_t Keygen::further_keys() const
{
    // The spin box offers 0 to 99; a store edited by hand may hold anything, and a
    // negative count would never end the run.
    return std::clamp<std::int64_t>(additional_keys, 0, 99);
}

void Keygen::set_status(const QString& text)
{
    label->setText(text);
    // A screen reader names the busy bar by what is under way.
    if (QProgressBar* busy = busy_bar(layout))
        busy->setAccessibleName(text);
}

void Keygen::remove_widget_at_position(int row)
{
    remove_grid_cell(layout, row, 0);
}

void Keygen::gen_ui()
{
    label = new QLabel(QStringLiteral("Αναζήτηση οδηγών ΕΔΔΥ..."), w);
    layout->addWidget(label, status_row, 0);
    // The focused widget of the page before may be gone; the keyboard stays on the page.
    add_refresh_button()->setFocus();
    run_started = false;

    layout->addWidget(new QLabel(QString::fromUtf8(copyright_text), w), copyright_row, 0);

    // A search that fails is tried again from a fresh page: entries that it listed
    // before it failed would otherwise be listed twice.
    lastOp = &Keygen::restart;
    send({command::findPKCS11Lib});
}

QPushButton* Keygen::add_refresh_button()
{
    auto* refresh = new QPushButton(QStringLiteral("Ανανέωση"), w);
    QObject::connect(refresh, &QPushButton::clicked, w, [this] { restart(); });
    layout->addWidget(refresh, action_row, 0);
    return refresh;
}

void Keygen::QSCDFound(const QString& token_label, const QString& manufacturer,
                       const QString& model, const QString& serial)
{
    if (!tokens) {
        set_status(QStringLiteral("Παρακαλώ επιλέξτε ΕΔΔΥ:"));
        tokens = new_token_list_box(w);
        // A token that came after the page said none was found takes the row of
        // whatever the page showed there.
        remove_widget_at_position(tokens_row);
        token_serials.clear();
        layout->addWidget(tokens, tokens_row, 0);
        remove_widget_at_position(action_row);
        auto* start_button = new QPushButton(QStringLiteral("Εκκίνηση"), w);
        // One press, one run: the button stays disabled until the page is rebuilt, so
        // a double click cannot open a second session and a second PIN dialog.
        QObject::connect(start_button, &QPushButton::clicked, w, [this, start_button] {
            start_button->setEnabled(false);
            start();
        });
        // A token picked by the user after the chosen one went (QSCDRemoved).
        QObject::connect(tokens, qOverload<int>(&QComboBox::activated), start_button,
                         [this, start_button](int entry) { start_button->setEnabled(!run_started && entry >= 0); });
        layout->addWidget(start_button, action_row, 0);
        // A new page, after a run too, starts with the keyboard on the token list
        // (the focus waits there while another window is active).
        tokens->setFocus();
    }
    add_token_entry(tokens, QStringLiteral("ΕΔΔΥ: ") + token_label +
                                QStringLiteral(", Κατασκευαστής: ") + manufacturer +
                                QStringLiteral(", Μοντέλο: ") + model +
                                QStringLiteral(", Σειριακός αριθμός: ") + serial,
                    listed_tokens);
    token_serials.insert(listed_tokens++, serial);
}

void Keygen::QSCDRemoved(int index)
{
    // A run under way keeps the list as it was when it began.
    if (run_started || !tokens)
        return;
    // The box keeps its current entry when another one goes; when the chosen token
    // goes, nothing is chosen and "Εκκίνηση" waits until the user picks a token.
    if (remove_token_entry(tokens, index)) {
        if (QLayoutItem* action = layout->itemAtPosition(action_row, 0))
            if (auto* start_button = qobject_cast<QPushButton*>(action->widget()))
                start_button->setEnabled(false);
    }
    if (tokens->count() > 0)
        return;
    // The last token went: the page is back where no token is listed.
    remove_widget_at_position(tokens_row);
    tokens = nullptr;
    remove_widget_at_position(action_row);
    add_refresh_button();
    QSCDNotFound();
}

void Keygen::start()
{
    // Retry can bring a late failure back here after the page was rebuilt without a
    // token list; there is no token to choose then.
    if (!tokens || tokens->currentIndex() < 0)
        return;
    run_started = true;
    lastOp = &Keygen::start;
    generatedCSRs = 0;
    saved_requests = 0;
    run_serial = token_serials.value(tokens->currentData().toInt());
    pin_state = pin_status::unrestricted;
    pin_pad = false;
    set_status(QStringLiteral("Σύνδεση στην ΕΔΔΥ..."));
    // The worker's index of the chosen token: entries of tokens taken out are gone
    // from the box, so its position may be less.
    send({command::openSession, std::to_string(tokens->currentData().toInt())});
}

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

void Keygen::show_pin_pad_note()
{
    const QString text = QStringLiteral("Παρακαλώ πληκτρολογήστε το PIN στο πληκτρολόγιο του αναγνώστη της ΕΔΔΥ.");
    set_status(text);
    close_pin_pad_note();
    QString note = text;
    if (pin_state == pin_status::countLow)
        note += QStringLiteral("\nΠροσοχή: έχει δοθεί λανθασμένο PIN· η ΕΔΔΥ κλειδώνει μετά από λίγες "
                               "ακόμη λανθασμένες προσπάθειες.");
    else if (pin_state == pin_status::finalTry)
        note += QStringLiteral("\nΠροσοχή: αυτή είναι η τελευταία προσπάθεια· με λανθασμένο PIN η ΕΔΔΥ "
                               "θα κλειδώσει.");
    // Not modal: the window goes on answering while the worker waits on the reader.
    pin_pad_note = new QMessageBox(QMessageBox::Information, QStringLiteral("PIN"), note, QMessageBox::NoButton, w,
                                   Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint);
    pin_pad_note->setTextFormat(Qt::PlainText);
    pin_pad_note->setWindowModality(Qt::NonModal);
    pin_pad_note->setAttribute(Qt::WA_DeleteOnClose);
    pin_pad_note->show();
}

void Keygen::close_pin_pad_note()
{
    if (pin_pad_note)
        pin_pad_note->close();
    pin_pad_note = nullptr;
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

void Keygen::keygen()
{
    if (first_keygen)
        last_key = default_key;
    else if (last_key == QLatin1String("RSA") && ecdsa)
        last_key = QStringLiteral("ECDSA");
    else if (last_key == QLatin1String("ECDSA") && rsa)
        last_key = QStringLiteral("RSA");

    std::string capabilities;
    if (sign)
        capabilities += 's';
    if (encrypt)
        capabilities += 'e';
    if (wrap)
        capabilities += 'w';

    // A key type that is neither of the two (a store edited by hand) goes out with an
    // empty parameter; the worker refuses the type.
    QString parameter;
    if (last_key == QLatin1String("RSA"))
        parameter = rsa_length;
    else if (last_key == QLatin1String("ECDSA"))
        parameter = ecdsa_curve;

    set_status(QStringLiteral("Δημιουργία κλειδιών στην ΕΔΔΥ..."));
    send({command::keygen, last_key.toStdString(), parameter.toStdString(), capabilities});
}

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

void Keygen::restart()
{
    close_pin_pad_note();
    send({command::restart});
    // Whatever the worker still answers to the ended run comes before this marker's
    // answer and is dropped.
    gate.new_run();
    send({command::newRun});
    failure_details.clear();
    remove_widget_at_position(status_row);
    remove_widget_at_position(tokens_row);
    tokens = nullptr;
    remove_widget_at_position(action_row);
    remove_widget_at_position(copyright_row);
    gen_ui();
}

void Keygen::pkcs11LibsFound()
{
    set_status(QStringLiteral("Αναζήτηση ΕΔΔΥ..."));
    listed_tokens = 0;
    send({command::findQSCD});
}

void Keygen::pkcs11LibsNotFound()
{
    set_status(QStringLiteral("Δεν βρέθηκαν οδηγοί για ΕΔΔΥ"));
}

void Keygen::QSCDNotFound()
{
    set_status(QStringLiteral("Δεν βρέθηκε συσκευή ΕΔΔΥ"));
    // What to do about it, in the token list's row, which is empty on this page; the
    // next search empties it again.
    if (layout->itemAtPosition(tokens_row, 0))
        return;
    auto* hint = new QLabel(QStringLiteral("Συνδέστε την ΕΔΔΥ στον υπολογιστή και πατήστε «Ανανέωση»."), w);
    hint->setWordWrap(true);
    layout->addWidget(hint, tokens_row, 0);
}

void Keygen::gen_csr()
{
    set_status(QStringLiteral("Δημιουργία αιτήματος πιστοποιητικού..."));
    send({command::genCSR});
}

void Keygen::save_csr()
{
    set_status(QStringLiteral("Αποθήκευση αιτήματος πιστοποιητικού για μελλοντική χρήση..."));
    send({command::saveCSR});
}

void Keygen::import_cert()
{
    set_status(QStringLiteral("Εισαγωγή πιστοποιητικού στην ΕΔΔΥ..."));
    send({command::importCertificate});
}
