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

}

void Keygen::send(std::initializer_list<std::string> strings)
{
    if (strings.size() > 0)
        gate.sent(*strings.begin());
    for (const std::string& s : strings)
        outbox->push(s);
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
}

void Keygen::remove_widget_at_position(int row)
{
    remove_grid_cell(layout, row, 0);
}

void Keygen::gen_ui()
{
    label = new QLabel(QStringLiteral("Αναζήτηση οδηγών ΕΔΔΥ..."), w);
    layout->addWidget(label, status_row, 0);

    auto* refresh = new QPushButton(QStringLiteral("Ανανέωση"), w);
    QObject::connect(refresh, &QPushButton::clicked, w, [this] { restart(); });
    layout->addWidget(refresh, action_row, 0);

    layout->addWidget(new QLabel(QString::fromUtf8(copyright_text), w), copyright_row, 0);

    send({command::findPKCS11Lib});
}

void Keygen::QSCDFound(const QString& token_label, const QString& manufacturer,
                       const QString& model, const QString& serial)
{
    if (!tokens) {
        set_status(QStringLiteral("Παρακαλώ επιλέξτε ΕΔΔΥ:"));
        tokens = new_token_list_box(w);
        layout->addWidget(tokens, tokens_row, 0);
        remove_widget_at_position(action_row);
        auto* start_button = new QPushButton(QStringLiteral("Εκκίνηση"), w);
        // One press, one run: the button stays disabled until the page is rebuilt, so
        // a double click cannot open a second session and a second PIN dialog.
        QObject::connect(start_button, &QPushButton::clicked, w, [this, start_button] {
            start_button->setEnabled(false);
            start();
        });
        layout->addWidget(start_button, action_row, 0);
    }
    add_token_entry(tokens, QStringLiteral("ΕΔΔΥ: ") + token_label +
                                QStringLiteral(", Κατασκευαστής: ") + manufacturer +
                                QStringLiteral(", Μοντέλο: ") + model +
                                QStringLiteral(", Σειριακός αριθμός: ") + serial);
}

void Keygen::start()
{
    // Retry can bring a late failure back here after the page was rebuilt without a
    // token list; there is no token to choose then.
    if (!tokens)
        return;
    lastOp = &Keygen::start;
    generatedCSRs = 0;
    pin_state = pin_status::unrestricted;
    set_status(QStringLiteral("Σύνδεση στην ΕΔΔΥ..."));
    send({command::openSession, std::to_string(tokens->currentIndex())});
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
    layout->addWidget(busy, action_row, 0);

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
    send({command::submitCSR});
    send_secret(*code);
}

void Keygen::restart()
{
    send({command::restart});
    // Whatever the worker still answers to the ended run comes before this marker's
    // answer and is dropped.
    gate.new_run();
    send({command::newRun});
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
    send({command::findQSCD});
}

void Keygen::pkcs11LibsNotFound()
{
    set_status(QStringLiteral("Δεν βρέθηκαν οδηγοί για ΕΔΔΥ"));
}

void Keygen::QSCDNotFound()
{
    set_status(QStringLiteral("Δεν βρέθηκε συσκευή ΕΔΔΥ"));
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
