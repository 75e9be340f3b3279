#pragma once
// The wizard record `Keygen`: the first page, the run's options and counters, the
// channels to the worker and the step to repeat on Retry.

#include "protocol/channel.h"
#include "ui/wizard/command_outbox.h"
#include "protocol/names.h"
#include "ui/wizard/exchange_cancel.h"
#include "ui/wizard/message_gate.h"
#include "worker/pkcs11worker.h"

#include <QHash>
#include <QMessageBox>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <memory>
#include <string>

class QComboBox;
class QGridLayout;
class QLabel;
class QPushButton;
class QWidget;

class Keygen {
public:
    using Step = void (Keygen::*)();

    QWidget* w = nullptr;
    QGridLayout* layout = nullptr;
    PKCS11Worker worker;
    SendEnd master;    // commands to the worker
    // Every command goes through here: the user interface never waits on the channel.
    std::unique_ptr<CommandOutbox> outbox;
    ReceiveEnd slave;  // messages from the worker
    Step lastOp = nullptr;
    QLabel* label = nullptr;
    QComboBox* tokens = nullptr;
    QString default_key;
    bool first_keygen = false;
    QString last_key;
    QString rsa_length;
    QString ecdsa_curve;
    bool rsa = false;
    bool ecdsa = false;
    std::int64_t additional_keys = 0;
    bool csr_only = false;
    bool sign = false;
    bool encrypt = false;
    bool wrap = false;
    std::int64_t generatedCSRs = 0;
    bool legacy_ra = false;
    // The last "pinStatus" word of this run (protocol/names.h); every run starts unrestricted.
    std::string pin_state = pin_status::unrestricted;
    // The lengths in bytes that the token takes for a new user PIN, from
    // "pinChangeRequired"; a longest of 0 is no bound.
    std::uint64_t new_pin_shortest = 0;
    std::uint64_t new_pin_longest = 0;
    // The chosen token takes its PIN on the reader's keypad ("pinPad"); no PIN dialog.
    bool pin_pad = false;
    // The note that asks for the PIN on the reader, while the worker waits for it.
    QPointer<QMessageBox> pin_pad_note;
    // The "failureDetails" of the failure about to be reported; the failure dialog takes it.
    QString failure_details;
    // The serial number of each listed token, by the worker's index of it, and that of
    // the token of the current run: its requests are saved in a folder of that name.
    QHash<int, QString> token_serials;
    QString run_serial;
    // The requests of the current run written to files so far.
    std::int64_t saved_requests = 0;
    // The messages that the current step waits for.
    MessageGate gate;
    // The Cancel button of the network exchange under way, if any.
    ExchangeCancel exchange_cancel;
    // Tokens listed since the page's "findQSCD": the worker's index of the next one.
    int listed_tokens = 0;
    // "Εκκίνηση" was pressed on this page: tokens taken out no longer change the list.
    bool run_started = false;

    void gen_ui();
    void QSCDFound(const QString& token_label, const QString& manufacturer, const QString& model,
                   const QString& serial);
    // "QSCDRemoved": takes the entry of a token that was taken out off the list.
    void QSCDRemoved(int index);
    void start();
    void login();
    // "pinPadLogin": the status line and a note ask for the PIN on the reader.
    void show_pin_pad_note();
    void close_pin_pad_note();
    // Asks for the new PIN of a token whose PIN must be changed, twice.
    void change_pin();
    void keygen();
    void issue_cert();
    void submit_csr();
    void restart();
    void remove_widget_at_position(int row);
    // The "Ανανέωση" button of a page that lists no token, at row 2.
    QPushButton* add_refresh_button();
    // A word-wrapped line in the token list's row of a page that lists no token.
    void show_hint(const QString& text);

    void pkcs11LibsFound();
    void pkcs11LibsNotFound();
    void QSCDNotFound();
    void pkcs11LibOnly32Bit();
    void gen_csr();
    void save_csr();
    void import_cert();

    // `additional_keys` as the run counts it: within the options window's range.
    std::int64_t further_keys() const;
    void set_status(const QString& text);
    // Sends a command: its name, then each argument as a string of its own.
    void send(std::initializer_list<std::string> strings);
    // Sends a credential as the next argument string of the command just sent.
    void send_secret(const Secret& secret);
};
