/*
 * Each tick stops the poll timer and waits up to 10 ms for one message name from the worker. The
 * wizard's gate then decides whether the tick ends there, drops the message or takes it. A taken
 * name closes any open PIN-pad note if it belongs to the wizard and is checked for a cancelled
 * exchange. It is then looked up in a static table of reactions, which read the message's further
 * parts with take() and call the matching Keygen step. Reactions set lastOp before starting a
 * step, so the failure dialog's Retry can call that step again, and the timer restarts only when
 * the tick's guard is destroyed.
 */
#include "ui/wizard/poll_tick.h"

#include "protocol/names.h"
#include "ui/widgets/dialogs.h"
#include "ui/widgets/grid_cells.h"
#include "ui/wizard/keygen.h"
#include "ui/wizard/saved_requests.h"
#include "worker/log.h"

#include <QGridLayout>
#include <QLabel>
#include <QTimer>

#include <chrono>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>

namespace {

// 10'000'000 ns is 10 ms: the longest one tick blocks on the worker's channel waiting for a
// message name.
constexpr auto message_wait = std::chrono::nanoseconds(10'000'000);
constexpr int poll_interval_ms = 100;

// Stops the timer when built and starts it again when destroyed, so the restart also happens on
// each early return of poll_tick; copying is deleted because two guards would start the timer
// twice.
class TimerRestart {
public:
    explicit TimerRestart(QTimer* timer) : timer_(timer) { timer_->stop(); }
    ~TimerRestart() { timer_->start(poll_interval_ms); }
    TimerRestart(const TimerRestart&) = delete;
    TimerRestart& operator=(const TimerRestart&) = delete;

private:
    QTimer* timer_;
};

// Each part of a message after its name comes from its own receive(), so the order of take() calls
// in a reaction follows the order in which the worker sends the parts.
QString take(Keygen& w)
{
    return QString::fromStdString(w.slave.receive());
}

// Starts another key pair with first_keygen cleared, unlike the loginSuccess reaction, which sets
// it.
void next_key(Keygen& w)
{
    w.lastOp = &Keygen::keygen;
    w.first_keygen = false;
    w.keygen();
}

// When further_keys() gives 0 the run ends with restart(); any other value starts another key.
void next_key_or_restart(Keygen& w)
{
    if (w.further_keys() != 0)
        next_key(w);
    else
        w.restart();
}

void route_request(Keygen& w)
{
    // The post-increment yields the count before this request, so only a run's first request
    // outside csr_only mode goes to a service; for example, with csr_only false the first CSR goes
    // to submit_csr or issue_cert, and the second onward to save_csr.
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

void request_saved(Keygen& w)
{
    ++w.saved_requests;
    // With further_keys() at 2, a csr_only run is complete after 2 generated requests and any
    // other run after 3, because that run's first request went to the service and was not saved.
    bool complete = (w.csr_only && w.generatedCSRs >= w.further_keys()) ||
                    w.generatedCSRs >= w.further_keys() + 1;
    if (!complete) {
        next_key(w);
        return;
    }
    show_saved_requests(w);
    w.restart();
}

void failure_dialog(Keygen& w)
{
    // opFailed carries three parts in this order: icon number, title and text; an icon text that
    // is not a decimal number becomes 0.
    std::string icon_text = w.slave.receive();
    QString title = take(w);
    QString text = take(w);
    bool ok = false;
    int icon = QString::fromStdString(icon_text).toInt(&ok, 10);
    if (!ok)
        icon = 0;
    // The details belong to this failure alone.
    QString details = std::exchange(w.failure_details, QString());
    int answer = show_message(w.w, icon, title, text, QMessageBox::Retry | QMessageBox::Cancel, details);
    // Retry calls the step recorded in lastOp again; on Cancel, or with no lastOp, the run
    // restarts.
    if (answer == QMessageBox::Retry && w.lastOp)
        (w.*w.lastOp)();
    else
        w.restart();
}

// The user pressed Cancel during the exchange and it failed: the run ends as after
// the failure dialog's "Άκυρο", without the dialog that nobody needs to read.
void exchange_cancelled(Keygen& w)
{
    // Reads and discards as many parts as payload_of gives for opFailed, so none of them is taken
    // as the next tick's message name.
    for (int i = 0; i < MessageGate::payload_of(message::opFailed); ++i)
        w.slave.receive();
    logging::line("User aborted CSR submission");
    w.restart();
}

void replace_about_row(QWidget* about, int row, const QString& text)
{
    // The old cell is removed before the new label goes into the same row and column.
    auto* grid = static_cast<QGridLayout*>(about->layout());
    remove_grid_cell(grid, row, 0);
    // The versions are the service's texts: markup in them is shown, never followed.
    auto* label = new QLabel(text, about);
    label->setTextFormat(Qt::PlainText);
    grid->addWidget(label, row, 0);
}

// What a reaction works on: the wizard, and the About window for the version query.
struct Tick {
    Keygen* w;
    QWidget* about;
};

void update_about(Tick& tick)
{
    QString api = take(*tick.w);
    QString ca = take(*tick.w);
    // Rows 2 and 3 of the About window's grid hold the two versions; the worker sends the API
    // version first.
    replace_about_row(tick.about, 2, QStringLiteral("Έκδοση API: ") + api);
    replace_about_row(tick.about, 3, QStringLiteral("Έκδοση CA: ") + ca);
}

using Reaction = std::function<void(Tick&)>;

const std::unordered_map<std::string, Reaction>& reactions()
{
    // Built once, on the first call, and keyed by message name.
    static const std::unordered_map<std::string, Reaction> table{
        {message::pkcs11libsFound, [](Tick& win) { win.w->pkcs11LibsFound(); }},
        {message::pkcs11libsNotFound, [](Tick& win) { win.w->pkcs11LibsNotFound(); }},
        {message::QSCDFound,
         [](Tick& win) {
             Keygen& w = *win.w;
             // QSCDFound carries four parts in this order: label, manufacturer, model, serial.
             QString token_label = take(w);
             QString manufacturer = take(w);
             QString model = take(w);
             QString serial = take(w);
             w.QSCDFound(token_label, manufacturer, model, serial);
         }},
        {message::QSCDNotFound, [](Tick& win) { win.w->QSCDNotFound(); }},
        {message::pkcs11libOnly32Bit, [](Tick& win) { win.w->pkcs11LibOnly32Bit(); }},
        {message::QSCDRemoved,
         [](Tick& win) {
             bool ok = false;
             int index = take(*win.w).toInt(&ok, 10);
             // A removal whose index text is not a decimal number is ignored.
             if (ok)
                 win.w->QSCDRemoved(index);
         }},
        {message::pinStatus, [](Tick& win) { win.w->pin_state = win.w->slave.receive(); }},
        {message::failureDetails, [](Tick& win) { win.w->failure_details = take(*win.w); }},
        {message::sessionOpened,
         [](Tick& win) {
             // A new session goes straight to login, which becomes the step that Retry repeats.
             win.w->lastOp = &Keygen::login;
             win.w->login();
         }},
        {message::pinPad, [](Tick& win) { win.w->pin_pad = true; }},
        {message::pinPadLogin, [](Tick& win) { win.w->show_pin_pad_note(); }},
        {message::pinChangeRequired,
         [](Tick& win) {
             Keygen& w = *win.w;
             // Text that is no number counts as 0: no bound.
             w.new_pin_shortest = take(w).toULongLong();
             w.new_pin_longest = take(w).toULongLong();
             w.lastOp = &Keygen::change_pin;
             w.change_pin();
         }},
        {message::loginSuccess,
         [](Tick& win) {
             win.w->lastOp = &Keygen::keygen;
             win.w->first_keygen = true;
             win.w->keygen();
         }},
        {message::keysGenerated,
         [](Tick& win) {
             // Retry after a failed request rebuilds it for the same key pair.
             win.w->lastOp = &Keygen::gen_csr;
             win.w->gen_csr();
         }},
        {message::csrGenerated, [](Tick& win) { route_request(*win.w); }},
        {message::csrSaved, [](Tick& win) { request_saved(*win.w); }},
        {message::CSRsubmitted,
         [](Tick& win) {
             show_information(win.w->w, QStringLiteral("Υποβολή αιτήματος πιστοποιητικού"),
                              QStringLiteral("Η υποβολή του CSR ολοκληρώθηκε με επιτυχία."));
             next_key_or_restart(*win.w);
         }},
        {message::certificateReceived,
         [](Tick& win) {
             win.w->lastOp = &Keygen::import_cert;
             win.w->import_cert();
         }},
        {message::certsImported,
         [](Tick& win) {
             show_information(win.w->w, QStringLiteral("Εισαγωγή πιστοποιητικού"),
                              QStringLiteral("Η εισαγωγή του πιστοποιητικού ολοκληρώθηκε με "
                                             "επιτυχία."));
             next_key_or_restart(*win.w);
         }},
        {message::apiVersion, update_about},
        {message::apiVersionFail,
         [](Tick& win) {
             QString title = take(*win.w);
             QString text = take(*win.w);
             show_message(win.w->w, QMessageBox::Warning, title, text, QMessageBox::Ok);
         }},
        {message::opFailed, [](Tick& win) { failure_dialog(*win.w); }},
    };
    return table;
}

}

void poll_tick(Keygen& keygen, QTimer* timer, QWidget* about)
{
    Tick tick{&keygen, about};
    TimerRestart restart_last(timer);
    // An empty result means no name arrived within message_wait; the tick ends and the guard
    // restarts the timer.
    std::optional<std::string> name = tick.w->slave.receive_for(message_wait);
    if (!name)
        return;
    MessageGate::Verdict verdict = tick.w->gate.judge(*name);
    // With run_ready the tick ends without reading anything more; any other verdict except take
    // hands the name and verdict to drop_message.
    if (verdict == MessageGate::Verdict::run_ready)
        return;
    if (verdict != MessageGate::Verdict::take) {
        drop_message(tick.w->slave, *name, verdict);
        return;
    }
    // The worker's next message after "pinPadLogin" tells that it waits no more.
    if (MessageGate::belongs_to_wizard(*name))
        tick.w->close_pin_pad_note();
    Keygen& w = *tick.w;
    // An exchange counts as cancelled only when exchange_cancel answers this name, the user has
    // answered, and the message is opFailed; any other message still goes on to its reaction.
    if (w.exchange_cancel.answers(*name) && w.exchange_cancel.answered() && *name == message::opFailed) {
        exchange_cancelled(w);
        return;
    }
    auto reaction = reactions().find(*name);
    // An unknown name is only logged.
    if (reaction == reactions().end()) {
        logging::write("Unknown message", *name);
        return;
    }
    reaction->second(tick);
}
