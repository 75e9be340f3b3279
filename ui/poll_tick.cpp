/*
 * Reads the worker's messages one per timer tick and drives the wizard's run. A message name is
 * first judged by the gate, then looked up in a table of reactions. Each reaction reads that
 * message's payload strings in the order the worker sends them and calls the next Keygen step. It
 * stores that step in lastOp, so Retry in the failure dialog repeats the step that failed. Payload
 * left unread would be taken as the next message name, so dropped and cancelled messages have
 * their payload read off too.
 */
#include "ui/poll_tick.h"

#include "protocol/names.h"
#include "ui/dialogs.h"
#include "ui/grid_cells.h"
#include "ui/keygen.h"
#include "worker/log.h"

#include <QDir>
#include <QGridLayout>
#include <QLabel>
#include <QTimer>

#include <chrono>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>

namespace {

// 10'000'000 ns is 10 ms: how long one tick waits for a message name before giving up until the
// next tick.
constexpr auto message_wait = std::chrono::nanoseconds(10'000'000);
constexpr int poll_interval_ms = 100;

// Stops the timer when made and starts it when destroyed, so every return path of poll_tick
// restarts it. While a reaction's modal dialog spins the event loop, no second tick can run.
class TimerRestart {
public:
    explicit TimerRestart(QTimer* timer) : timer_(timer) { timer_->stop(); }
    ~TimerRestart() { timer_->start(poll_interval_ms); }
    TimerRestart(const TimerRestart&) = delete;
    TimerRestart& operator=(const TimerRestart&) = delete;

private:
    QTimer* timer_;
};

// Reads one payload string of the message being handled.
QString take(Keygen& w)
{
    return QString::fromStdString(w.slave.receive());
}

// first_keygen false makes keygen switch between RSA and ECDSA where the token offers both; lastOp
// makes Retry generate again.
void next_key(Keygen& w)
{
    w.lastOp = &Keygen::keygen;
    w.first_keygen = false;
    w.keygen();
}

// With further_keys 0 the run ends after its first request.
void next_key_or_restart(Keygen& w)
{
    if (w.further_keys() != 0)
        next_key(w);
    else
        w.restart();
}

// The first request of a run goes to the CA service, or to the legacy RA, unless csr_only is set;
// every later one is saved. With further_keys 2 and csr_only off, request 1 is issued and requests
// 2 and 3 are saved.
void route_request(Keygen& w)
{
    std::int64_t before = w.generatedCSRs++;
    if (before != 0 || w.csr_only) {
        w.lastOp = &Keygen::save_csr;
        w.save_csr();
    } else if (w.legacy_ra) {
        w.lastOp = &Keygen::submit_csr;
        w.submit_csr();
    } else {
        w.lastOp = &Keygen::issue_cert;
        w.issue_cert();
    }
}

// Where the run's requests went and how many were written, for the box at its end.
QString saved_requests_note(const Keygen& w)
{
    // The worker writes them into a folder named by the token's serial, in the working
    // folder (into the working folder itself for an empty serial).
    const QString folder = QDir::toNativeSeparators(QDir::current().absoluteFilePath(w.run_serial));
    const QString count = w.saved_requests == 1
        ? QStringLiteral("Γράφτηκε 1 αίτημα")
        : QStringLiteral("Γράφτηκαν %1 αιτήματα").arg(w.saved_requests);
    return count + QStringLiteral(" στον φάκελο:\n") + folder;
}

void request_saved(Keygen& w)
{
    ++w.saved_requests;
    // csr_only with further_keys 2: the first save leaves generatedCSRs at 1, which is below 2,
    // and the second save reaches 2, so two are saved. Otherwise the first request was issued, and
    // saves continue until generatedCSRs reaches 3.
    bool complete = (w.csr_only && w.generatedCSRs >= w.further_keys()) ||
                    w.generatedCSRs >= w.further_keys() + 1;
    if (!complete) {
        next_key(w);
        return;
    }
    show_information(w.w, QStringLiteral("Δημιουργία αιτημάτων για μελλοντική χρήση"),
                     QStringLiteral("Η δημιουργία των αιτημάτων για μελλοντική χρήση "
                                    "ολοκληρώθηκε με επιτυχία."),
                     saved_requests_note(w));
    w.restart();
}

// Payload is the icon number, the title and the text, in that order.
void failure_dialog(Keygen& w)
{
    std::string icon_text = w.slave.receive();
    QString title = take(w);
    QString text = take(w);
    bool ok = false;
    // An icon text that is not a decimal number gives 0.
    int icon = QString::fromStdString(icon_text).toInt(&ok, 10);
    if (!ok)
        icon = 0;
    // The details belong to this failure alone.
    QString details = std::exchange(w.failure_details, QString());
    int answer = show_message(w.w, icon, title, text, QMessageBox::Retry | QMessageBox::Cancel, details);
    // With no step recorded, Retry behaves like Cancel.
    if (answer == QMessageBox::Retry && w.lastOp)
        (w.*w.lastOp)();
    else
        w.restart();
}

// The user pressed Cancel during the exchange and it failed: the run ends as after
// the failure dialog's "Άκυρο", without the dialog that nobody needs to read.
void exchange_cancelled(Keygen& w)
{
    // Reads the failure's payload and discards it, so that the next receive gets a message name.
    for (int i = 0; i < MessageGate::payload_of(message::opFailed); ++i)
        w.slave.receive();
    logging::line("User aborted CSR submission");
    w.restart();
}

void replace_about_row(QWidget* about, int row, const QString& text)
{
    auto* grid = static_cast<QGridLayout*>(about->layout());
    // The old label goes first, so each apiVersion answer replaces rows 2 and 3 instead of
    // stacking new labels on them.
    remove_grid_cell(grid, row, 0);
    // The versions are the service's texts: markup in them is shown, never followed.
    auto* label = new QLabel(text, about);
    label->setTextFormat(Qt::PlainText);
    grid->addWidget(label, row, 0);
}

void update_about(Window& window)
{
    QString api = take(*window.w);
    QString ca = take(*window.w);
    replace_about_row(window.about, 2, QStringLiteral("Έκδοση API: ") + api);
    replace_about_row(window.about, 3, QStringLiteral("Έκδοση CA: ") + ca);
}

using Reaction = std::function<void(Window&)>;

const std::unordered_map<std::string, Reaction>& reactions()
{
    // Built once, on first use, and shared by every tick.
    static const std::unordered_map<std::string, Reaction> table{
        {message::pkcs11libsFound, [](Window& win) { win.w->pkcs11LibsFound(); }},
        {message::pkcs11libsNotFound, [](Window& win) { win.w->pkcs11LibsNotFound(); }},
        {message::QSCDFound,
         [](Window& win) {
             Keygen& w = *win.w;
             QString token_label = take(w);
             QString manufacturer = take(w);
             QString model = take(w);
             QString serial = take(w);
             w.QSCDFound(token_label, manufacturer, model, serial);
         }},
        {message::QSCDNotFound, [](Window& win) { win.w->QSCDNotFound(); }},
        {message::QSCDRemoved,
         [](Window& win) {
             bool ok = false;
             // An index that is not a number is ignored; its payload has still been read.
             int index = take(*win.w).toInt(&ok, 10);
             if (ok)
                 win.w->QSCDRemoved(index);
         }},
        {message::pinStatus, [](Window& win) { win.w->pin_state = win.w->slave.receive(); }},
        {message::failureDetails, [](Window& win) { win.w->failure_details = take(*win.w); }},
        {message::sessionOpened,
         [](Window& win) {
             win.w->lastOp = &Keygen::login;
             win.w->login();
         }},
        {message::pinPad, [](Window& win) { win.w->pin_pad = true; }},
        {message::pinPadLogin, [](Window& win) { win.w->show_pin_pad_note(); }},
        {message::pinChangeRequired,
         [](Window& win) {
             Keygen& w = *win.w;
             // Text that is no number counts as 0: no bound.
             w.new_pin_shortest = take(w).toULongLong();
             w.new_pin_longest = take(w).toULongLong();
             w.lastOp = &Keygen::change_pin;
             w.change_pin();
         }},
        {message::loginSuccess,
         [](Window& win) {
             win.w->lastOp = &Keygen::keygen;
             win.w->first_keygen = true;
             win.w->keygen();
         }},
        {message::keysGenerated,
         [](Window& win) {
             // Retry after a failed request rebuilds it for the same key pair.
             win.w->lastOp = &Keygen::gen_csr;
             win.w->gen_csr();
         }},
        {message::csrGenerated, [](Window& win) { route_request(*win.w); }},
        {message::csrSaved, [](Window& win) { request_saved(*win.w); }},
        {message::CSRsubmitted,
         [](Window& win) {
             show_information(win.w->w, QStringLiteral("Υποβολή αιτήματος πιστοποιητικού"),
                              QStringLiteral("Η υποβολή του CSR ολοκληρώθηκε με επιτυχία."));
             next_key_or_restart(*win.w);
         }},
        {message::certificateReceived,
         [](Window& win) {
             win.w->lastOp = &Keygen::import_cert;
             win.w->import_cert();
         }},
        {message::certsImported,
         [](Window& win) {
             show_information(win.w->w, QStringLiteral("Εισαγωγή πιστοποιητικού"),
                              QStringLiteral("Η εισαγωγή του πιστοποιητικού ολοκληρώθηκε με "
                                             "επιτυχία."));
             next_key_or_restart(*win.w);
         }},
        {message::apiVersion, update_about},
        {message::apiVersionFail,
         [](Window& win) {
             QString title = take(*win.w);
             QString text = take(*win.w);
             show_message(win.w->w, QMessageBox::Warning, title, text, QMessageBox::Ok);
         }},
        {message::opFailed, [](Window& win) { failure_dialog(*win.w); }},
    };
    return table;
}

}

void poll_tick(Window& window)
{
    TimerRestart restart_last(window.timer);
    // Empty when no name arrives within message_wait.
    std::optional<std::string> name = window.w->slave.receive_for(message_wait);
    if (!name)
        return;
    MessageGate::Verdict verdict = window.w->gate.judge(*name);
    // The marker of a new run needs no reaction.
    if (verdict == MessageGate::Verdict::run_ready)
        return;
    if (verdict != MessageGate::Verdict::take) {
        drop_message(window.w->slave, *name, verdict);
        return;
    }
    // The worker's next message after "pinPadLogin" tells that it waits no more.
    if (MessageGate::belongs_to_wizard(*name))
        window.w->close_pin_pad_note();
    Keygen& w = *window.w;
    // answered() runs only for the answer of the exchange being waited for, and it removes the
    // button whether that answer is a success or a failure. A success still reaches its reaction
    // even after Cancel was pressed; only a failure after Cancel skips the dialog.
    if (w.exchange_cancel.answers(*name) && w.exchange_cancel.answered() && *name == message::opFailed) {
        exchange_cancelled(w);
        return;
    }
    auto reaction = reactions().find(*name);
    if (reaction == reactions().end()) {
        // Only the name is logged; any payload of the message is not read here.
        logging::write("Unknown message", *name);
        return;
    }
    reaction->second(window);
}
