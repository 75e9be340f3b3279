#include "ui/wizard/keygen.h"

// The first page: the token search, the token list and "Εκκίνηση".

#include "protocol/names.h"
#include "ui/wizard/page_layout.h"
#include "ui/wizard/token_list_box.h"

#include <QComboBox>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>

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
    show_hint(QStringLiteral("Συνδέστε την ΕΔΔΥ στον υπολογιστή και πατήστε «Ανανέωση»."));
}

void Keygen::pkcs11LibOnly32Bit()
{
    set_status(QStringLiteral("Δεν βρέθηκαν οδηγοί 64-bit για ΕΔΔΥ"));
    show_hint(QStringLiteral("Το λογισμικό της ΕΔΔΥ είναι εγκατεστημένο μόνο σε έκδοση 32-bit. "
                             "Εγκαταστήστε την έκδοση 64-bit του λογισμικού της ΕΔΔΥ και πατήστε «Ανανέωση»."));
}

void Keygen::show_hint(const QString& text)
{
    // What to do about it, in the token list's row, which is empty on this page; the
    // next search empties it again.
    if (layout->itemAtPosition(tokens_row, 0))
        return;
    auto* hint = new QLabel(text, w);
    hint->setWordWrap(true);
    layout->addWidget(hint, tokens_row, 0);
}
