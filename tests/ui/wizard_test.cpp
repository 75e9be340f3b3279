// The wizard driven through its messages, with the test playing the worker and
// answering the real dialogs.

#include "fixtures/wizard_harness.h"

#include "ui/startup.h"

#include <QAbstractButton>
#include <QAction>
#include <QComboBox>
#include <QGridLayout>
#include <QInputDialog>
#include <QLabel>
#include <QLayoutItem>
#include <QMainWindow>
#include <QMenuBar>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <map>

using Strings = std::vector<std::string>;

namespace {

// Looks up the widget in column 0 of the given row of the keygen page's grid. It gives null when
// the cell is empty, so tests can check that a row is absent, as row 1 is before any token is
// listed.
QWidget* cell(Keygen& k, int row)
{
    QLayoutItem* item = k.layout->itemAtPosition(row, 0);
    return item ? item->widget() : nullptr;
}

// Gives an empty text when the row holds no push button, for example while a progress bar fills
// row 2. A comparison then fails instead of dereferencing null.
QString button_text(Keygen& k, int row)
{
    auto* button = qobject_cast<QPushButton*>(cell(k, row));
    return button ? button->text() : QString();
}

// Brings a fresh wizard to its token list with one token, as the worker would.
void list_one_token(WizardHarness& h)
{
    // A fresh harness has already queued the two startup commands. Draining them here means later
    // comparisons see only the commands caused by each message.
    QCOMPARE(h.drain_commands(), (Strings{"findPKCS11Lib", "getAPIVersion"}));
    h.send({"pkcs11libsFound"});
    // Each tick handles one queued message, so every send is followed by its own tick.
    h.tick();
    QCOMPARE(h.drain_commands(), (Strings{"findQSCD"}));
    // After its name, QSCDFound carries the token label, maker, model and serial number, in that
    // order.
    h.send({"QSCDFound", "Token", "Maker", "Model", "0123456789abcdef"});
    h.tick();
}

// Needs a listed token, so call list_one_token first. Clicking Start sends openSession with the
// selected index as text, here "0". The PIN answer is queued before the tick because the dialog
// opens inside that tick and would otherwise block.
void log_in(WizardHarness& h)
{
    // The cast is not checked, so row 2 must still hold the Start button at this point.
    qobject_cast<QPushButton*>(cell(h.keygen(), 2))->click();
    QCOMPARE(h.drain_commands(), (Strings{"openSession", "0"}));
    h.send({"sessionOpened"});
    h.answer_input("1234");
    h.tick();
    QCOMPARE(h.drain_commands(), (Strings{"QSCDLogin", "1234"}));
}

// Gives how many argument strings follow each command name in the flat command queue; names not
// listed take none. play_successful_worker uses it to split the queue into one record per command.
const std::map<std::string, int> argument_counts{
    {"openSession", 1}, {"QSCDLogin", 1}, {"keygen", 3}, {"issueCertificate", 2}, {"submitCSR", 1}};

// Answers the wizard's commands as a worker whose every operation succeeds, until
// the wizard restarts. Gives back the commands with their arguments.
std::vector<Strings> play_successful_worker(WizardHarness& h)
{
    // Maps each worker operation to the message that reports its success. Commands not in the map,
    // such as genCSR's follow-ups that need no reply, get no answer.
    std::vector<Strings> seen;
    const std::map<std::string, std::string> answers{
        {"keygen", "keysGenerated"},          {"genCSR", "csrGenerated"},
        {"saveCSR", "csrSaved"},              {"issueCertificate", "certificateReceived"},
        {"importCertificate", "certsImported"}, {"submitCSR", "CSRsubmitted"}};
    // The cap of 100 commands ends the loop even if the wizard keeps issuing commands without ever
    // restarting.
    for (int steps = 0; steps < 100; ++steps) {
        std::optional<std::string> name = h.next_command();
        // An empty queue means the wizard is waiting on something other than the worker, so the
        // commands seen so far are returned.
        if (!name)
            return seen;
        Strings command{*name};
        auto count = argument_counts.find(*name);
        for (int i = 0; count != argument_counts.end() && i < count->second; ++i)
            command.push_back(h.next_command().value_or("<missing>"));
        seen.push_back(command);
        // The restart is recorded before returning, so callers can check that it is the last
        // command of the run.
        if (*name == "restart")
            return seen;
        auto answer = answers.find(*name);
        if (answer != answers.end()) {
            // The reply is handled in its own tick before the next command is read. The commands
            // it causes therefore follow in order.
            h.send({answer->second});
            h.tick();
        }
    }
    return seen;
}

}

class WizardTest : public QObject {
    Q_OBJECT

private slots:
    // Row 2 starts as the refresh button, row 3 as a label, and row 1 stays empty until a token
    // list exists.
    void startup_builds_the_main_window_and_first_page()
    {
        WizardHarness h;
        Window& win = h.window();
        QCOMPARE(win.mw->size(), QSize(500, 200));
        QCOMPARE(win.mw->windowTitle(), QString("Δημιουργία πιστοποιητικού ΕΔΔΥ"));
        QStringList menu;
        for (QAction* action : win.mw->menuBar()->actions())
            menu << action->text();
        QCOMPARE(menu, (QStringList{"Επιλογές", "Προηγμένες Επιλογές", "Πληροφορίες"}));
        QCOMPARE(win.mw->centralWidget(), h.keygen().w);
        QCOMPARE(h.status(), QString("Αναζήτηση οδηγών ΕΔΔΥ..."));
        QCOMPARE(button_text(h.keygen(), 2), QString("Ανανέωση"));
        QVERIFY(qobject_cast<QLabel*>(cell(h.keygen(), 3)));
        QVERIFY(!cell(h.keygen(), 1));
        // The first two commands: the module search, then the version query of About.
        QCOMPARE(h.drain_commands(), (Strings{"findPKCS11Lib", "getAPIVersion"}));

        // The menu shows the three windows, none of them modal.
        win.mw->menuBar()->actions()[2]->trigger();
        QVERIFY(win.about->isVisible());
        QVERIFY(!win.about->isModal());
        QCOMPARE(win.about->windowTitle(), QString("Πληροφορίες"));
    }

    // With an empty queue the tick only keeps the polling going: the timer restarts, while the
    // status and the command queue stay as they were.
    void a_tick_without_message_only_restarts_the_timer()
    {
        WizardHarness h;
        h.drain_commands();
        QString before = h.status();
        h.tick();
        QVERIFY(h.timer_restarted());
        QCOMPARE(h.status(), before);
        QVERIFY(h.drain_commands().empty());
    }

    // Two messages are queued, but after the first tick the list holds one token. This shows that
    // a tick takes exactly one message, oldest first.
    void each_tick_handles_one_message_in_order()
    {
        WizardHarness h;
        h.drain_commands();
        h.send({"QSCDFound", "Token A", "Maker", "Model", "1111"});
        h.send({"QSCDFound", "Token B ", "Μ", "D", "2222222222222222"});
        h.tick();
        Keygen& k = h.keygen();
        QVERIFY(k.tokens);
        QCOMPARE(k.tokens->count(), 1);
        // The first QSCDFound switches the page: the status prompts for a choice, row 2 becomes
        // Start and the combo box takes row 1.
        QCOMPARE(h.status(), QString("Παρακαλώ επιλέξτε ΕΔΔΥ:"));
        QCOMPARE(button_text(k, 2), QString("Εκκίνηση"));
        QCOMPARE(cell(k, 1), static_cast<QWidget*>(k.tokens));
        h.tick();
        QCOMPARE(k.tokens->count(), 2);
        QCOMPARE(k.tokens->itemText(0),
                 QString("ΕΔΔΥ: Token A, Κατασκευαστής: Maker, Μοντέλο: Model, Σειριακός αριθμός: 1111"));
        // Field texts are shown unchanged, including the trailing space of "Token B " and the
        // non-Latin maker.
        QCOMPARE(k.tokens->itemText(1), QString("ΕΔΔΥ: Token B , Κατασκευαστής: Μ, Μοντέλο: D, "
                                                "Σειριακός αριθμός: 2222222222222222"));
        QCOMPARE(k.tokens->currentIndex(), 0);
        // Choosing the second entry makes Start send its index "1", not the serial number or
        // label.
        k.tokens->setCurrentIndex(1);
        qobject_cast<QPushButton*>(cell(k, 2))->click();
        QCOMPARE(h.status(), QString("Σύνδεση στην ΕΔΔΥ..."));
        QCOMPARE(h.drain_commands(), (Strings{"openSession", "1"}));
    }

    void short_steps_set_the_status_and_send_their_command_data()
    {
        // Each row pairs a message with the status it sets and the commands it sends. An empty
        // list marks a dead end, such as no modules or no token found.
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QStringList>("commands");
        QTest::newRow("libs found") << "pkcs11libsFound" << "Αναζήτηση ΕΔΔΥ..." << QStringList{"findQSCD"};
        QTest::newRow("libs not found") << "pkcs11libsNotFound" << "Δεν βρέθηκαν οδηγοί για ΕΔΔΥ"
                                        << QStringList{};
        QTest::newRow("no token") << "QSCDNotFound" << "Δεν βρέθηκε συσκευή ΕΔΔΥ" << QStringList{};
        QTest::newRow("keys") << "keysGenerated" << "Δημιουργία αιτήματος πιστοποιητικού..."
                              << QStringList{"genCSR"};
        QTest::newRow("certificate") << "certificateReceived" << "Εισαγωγή πιστοποιητικού στην ΕΔΔΥ..."
                                     << QStringList{"importCertificate"};
    }
    void short_steps_set_the_status_and_send_their_command()
    {
        QFETCH(QString, message);
        QFETCH(QString, status);
        QFETCH(QStringList, commands);
        WizardHarness h;
        h.drain_commands();
        h.send({message.toStdString()});
        h.tick();
        QCOMPARE(h.status(), status);
        // Converts the QStringList column into the std::string vector that drain_commands returns,
        // so the two can be compared.
        Strings expected;
        for (const QString& c : commands)
            expected.push_back(c.toStdString());
        QCOMPARE(h.drain_commands(), expected);
    }

    void unknown_messages_are_logged_and_change_nothing()
    {
        LogCapture log;
        WizardHarness h;
        h.drain_commands();
        // Names that differ from known messages only by case or a suffix still count as unknown,
        // so matching is exact. Each one is logged on its own line and changes nothing.
        for (const char* name : {"keyFound", "csrgenerated", "opFailedX"}) {
            h.send({name});
            h.tick();
        }
        QCOMPARE(QString::fromStdString(log.messages()),
                 QString("Unknown message keyFound\nUnknown message csrgenerated\n"
                         "Unknown message opFailedX\n"));
        QCOMPARE(h.status(), QString("Αναζήτηση οδηγών ΕΔΔΥ..."));
        QVERIFY(h.drain_commands().empty());
    }

    // While the PIN dialog is open, the timer is stopped and a message sent afterwards stays
    // queued in slave. It is handled only by a later tick.
    void pin_dialog_holds_back_later_messages()
    {
        WizardHarness h;
        list_one_token(h);
        qobject_cast<QPushButton*>(cell(h.keygen(), 2))->click();
        h.drain_commands();
        h.send({"sessionOpened"});
        h.send({"QSCDNotFound"});
        bool timer_was_running = true;
        std::size_t waiting = 0;
        // The callback runs while the dialog is shown. It polls in 5 ms steps for up to 2000 ms
        // until slave holds an entry, then records the size before accepting with empty text.
        h.answer_all([&](QWidget* dialog) {
            timer_was_running = h.window().timer->isActive();
            QElapsedTimer clock;
            clock.start();
            while (h.keygen().slave.size() == 0 && clock.elapsed() < 2000)
                QThread::msleep(5);
            waiting = h.keygen().slave.size();
            static_cast<QDialog*>(dialog)->accept();
        });
        h.tick();
        QVERIFY(!timer_was_running);
        // The single waiting entry is the QSCDNotFound sent after sessionOpened.
        QCOMPARE(waiting, 1u);
        QCOMPARE(h.dialogs().size(), 1u);
        const SeenDialog& pin = h.dialogs()[0];
        QCOMPARE(pin.title, QString("PIN"));
        QCOMPARE(pin.text, QString("Παρακαλώ εισάγετε το pin της ΕΔΔΥ"));
        QCOMPARE(pin.echo, int(QLineEdit::Password));
        QVERIFY(pin.parent_is_page);
        // While the login step runs, row 2 holds a progress bar in place of the Start button.
        QVERIFY(qobject_cast<QProgressBar*>(cell(h.keygen(), 2)));
        // An empty PIN confirmed with OK is sent as an empty text.
        QCOMPARE(h.drain_commands(), (Strings{"QSCDLogin", ""}));
        QCOMPARE(h.status(), QString("Σύνδεση στην ΕΔΔΥ..."));
        // Only this second tick consumes the held-back QSCDNotFound.
        h.tick();
        QCOMPARE(h.status(), QString("Δεν βρέθηκε συσκευή ΕΔΔΥ"));
    }

    // The PIN tries the worker reports: one warning line under the PIN prompt; once the
    // token is locked, Retry asks no PIN but opens the session again; a new run starts
    // without a warning.
    void pin_dialog_warns_of_the_tries_left()
    {
        const QString prompt = "Παρακαλώ εισάγετε το pin της ΕΔΔΥ";
        const QString count_low =
            "\nΠροσοχή: έχει δοθεί λανθασμένο PIN· η ΕΔΔΥ κλειδώνει μετά από λίγες ακόμη λανθασμένες προσπάθειες.";
        const QString final_try = "\nΠροσοχή: αυτή είναι η τελευταία προσπάθεια· με λανθασμένο PIN η ΕΔΔΥ θα κλειδώσει.";
        WizardHarness h;
        list_one_token(h);
        qobject_cast<QPushButton*>(cell(h.keygen(), 2))->click();
        QCOMPARE(h.drain_commands(), (Strings{"openSession", "0"}));
        // The pin status arrives before sessionOpened and is kept for the next PIN prompt, which
        // adds the countLow warning.
        h.send({"pinStatus", "countLow"});
        h.tick();
        h.send({"sessionOpened"});
        h.answer_input("1111");
        h.tick();
        QCOMPARE(h.drain_commands(), (Strings{"QSCDLogin", "1111"}));

        // A later status replaces the earlier one, so the next prompt carries only the final-try
        // line.
        h.send({"pinStatus", "finalTry"});
        h.tick();
        h.send({"opFailed", "3", "Αποτυχία σύνδεσης", "Λανθασμένο PIN!"});
        // Answers are used in queue order: Retry goes to the failure box and the PIN text to the
        // prompt that Retry opens.
        h.press(QMessageBox::Retry);
        h.answer_input("2222");
        h.tick();
        QCOMPARE(h.drain_commands(), (Strings{"QSCDLogin", "2222"}));

        // After locked, Retry sends openSession instead of prompting. That is why no input answer
        // is queued before this tick.
        h.send({"pinStatus", "locked"});
        h.tick();
        h.send({"opFailed", "3", "Αποτυχία σύνδεσης", "Λανθασμένο PIN!"});
        h.press(QMessageBox::Retry);
        h.tick();
        QCOMPARE(h.drain_commands(), (Strings{"openSession", "0"}));
        h.send({"sessionOpened"});
        h.answer_input("3333");
        h.tick();
        QCOMPARE(h.drain_commands(), (Strings{"QSCDLogin", "3333"}));

        QStringList inputs;
        for (const SeenDialog& dialog : h.dialogs())
            if (dialog.kind != "message")
                inputs << dialog.text;
        // Message boxes are filtered out by kind, so only the three PIN prompts remain, in the
        // order they opened.
        QCOMPARE(inputs, (QStringList{prompt + count_low, prompt + final_try, prompt}));
        // All queued answers were consumed, so no extra dialog opened after the locked Retry.
        QCOMPARE(h.pending_answers(), 0);
    }

    void failure_dialog_retry_repeats_the_step_and_cancel_restarts()
    {
        WizardHarness h;
        list_one_token(h);
        log_in(h);

        h.send({"opFailed", "3", "Αποτυχία σύνδεσης", "Λανθασμένο PIN!"});
        h.press(QMessageBox::Retry);
        h.answer_input("4321");
        h.tick();
        // The dialogs are the PIN prompt from log_in, the failure box, and the PIN prompt reopened
        // by Retry.
        QCOMPARE(h.dialogs().size(), 3u);
        const SeenDialog& failure = h.dialogs()[1];
        QCOMPARE(failure.kind, QString("message"));
        // The first field of opFailed selects the icon: code 3 gives Critical, while non-numeric
        // text, tested below, gives NoIcon.
        QCOMPARE(failure.icon, int(QMessageBox::Critical));
        QCOMPARE(failure.title, QString("Αποτυχία σύνδεσης"));
        QCOMPARE(failure.text, QString("Λανθασμένο PIN!"));
        QCOMPARE(failure.buttons, int(QMessageBox::Retry | QMessageBox::Cancel));
        QVERIFY(failure.parent_is_page);
        QVERIFY(failure.flags.testFlag(Qt::MSWindowsFixedSizeDialogHint));
        QCOMPARE(h.dialogs()[2].title, QString("PIN"));
        // Retrying a failed login asks for the PIN again and sends only QSCDLogin, not a new
        // openSession.
        QCOMPARE(h.drain_commands(), (Strings{"QSCDLogin", "4321"}));

        // Text that is no number shows no icon; Cancel restarts at the first page.
        h.send({"opFailed", "x", "Τίτλος", "Κείμενο"});
        h.press(QMessageBox::Cancel);
        h.tick();
        QCOMPARE(h.dialogs().back().icon, int(QMessageBox::NoIcon));
        QCOMPARE(h.drain_commands(), (Strings{"restart", "findPKCS11Lib"}));
        QCOMPARE(h.status(), QString("Αναζήτηση οδηγών ΕΔΔΥ..."));
        QVERIFY(!h.keygen().tokens);
        QCOMPARE(button_text(h.keygen(), 2), QString("Ανανέωση"));
    }

    void a_late_failure_after_a_restart_cannot_start_without_a_token()
    {
        WizardHarness h;
        list_one_token(h);
        qobject_cast<QPushButton*>(cell(h.keygen(), 2))->click();
        QCOMPARE(h.drain_commands(), (Strings{"openSession", "0"}));
        // The session fails and the user cancels: the first page, no token list.
        h.send({"opFailed", "2", "Αποτυχία επικοινωνίας με την συσκευή", "x"});
        h.press(QMessageBox::Cancel);
        h.tick();
        QCOMPARE(h.drain_commands(), (Strings{"restart", "findPKCS11Lib"}));
        // A failure that arrives late is retried with nothing to start.
        h.send({"opFailed", "2", "Αποτυχία επικοινωνίας με την συσκευή", "x"});
        h.press(QMessageBox::Retry);
        h.tick();
        // With no token list left, Retry sends nothing and the first page stays as it is.
        QVERIFY(h.drain_commands().empty());
        QCOMPARE(h.status(), QString("Αναζήτηση οδηγών ΕΔΔΥ..."));
    }

    void cancelled_dialogs_restart_data()
    {
        // legacy selects the single Authorization Code prompt. Otherwise a Username prompt comes
        // first and an Enrollment code prompt second.
        QTest::addColumn<bool>("legacy");
        QTest::addColumn<int>("answered");  // inputs answered before the cancel
        QTest::newRow("username") << false << 0;
        QTest::newRow("enrollment code") << false << 1;
        QTest::newRow("authorization code") << true << 0;
    }
    void cancelled_dialogs_restart()
    {
        QFETCH(bool, legacy);
        QFETCH(int, answered);
        LogCapture log;
        WizardHarness h;
        // The key settings are fixed so the run does not depend on the Keygen defaults. csr_only
        // stays off, so csrGenerated leads to the submission prompts.
        h.keygen().legacy_ra = legacy;
        h.keygen().default_key = "RSA";
        h.keygen().rsa_length = "2048";
        h.keygen().sign = h.keygen().encrypt = h.keygen().wrap = false;
        list_one_token(h);
        log_in(h);
        h.send({"csrGenerated"});
        for (int i = 0; i < answered; ++i)
            h.answer_input("someone");
        h.cancel_input();
        h.tick();
        // The expected count is 1 for the PIN, plus the prompts answered, plus the cancelled one.
        // For example, "enrollment code" expects 1 + 1 + 1 = 3.
        QCOMPARE(int(h.dialogs().size()), 1 + answered + 1);  // PIN, then the request's dialogs
        QCOMPARE(h.dialogs().back().title,
                 QString(legacy ? "Authorization Code" : answered ? "Enrollment code" : "Username"));
        QVERIFY(QString::fromStdString(log.messages()).endsWith("User aborted CSR submission\n"));
        QCOMPARE(h.drain_commands(), (Strings{"restart", "findPKCS11Lib"}));
    }

    // Cancelling the PIN prompt logs the abort and restarts, with no QSCDLogin sent.
    void a_cancelled_pin_dialog_restarts()
    {
        LogCapture log;
        WizardHarness h;
        list_one_token(h);
        qobject_cast<QPushButton*>(cell(h.keygen(), 2))->click();
        h.drain_commands();
        h.send({"sessionOpened"});
        h.cancel_input();
        h.tick();
        QCOMPARE(QString::fromStdString(log.messages()), QString("User aborted the login\n"));
        QCOMPARE(h.drain_commands(), (Strings{"restart", "findPKCS11Lib"}));
    }

    void enrollment_runs_data()
    {
        // further is additional_keys, and key_types is the expected order of keygen types. saved
        // counts saveCSR commands, and boxes lists the titles of the information boxes in order.
        QTest::addColumn<QString>("default_key");
        QTest::addColumn<bool>("rsa");
        QTest::addColumn<bool>("ecdsa");
        QTest::addColumn<int>("further");
        QTest::addColumn<bool>("csr_only");
        QTest::addColumn<bool>("legacy");
        QTest::addColumn<QStringList>("key_types");
        QTest::addColumn<QString>("sent");  // issueCertificate, submitCSR or nothing
        QTest::addColumn<int>("saved");
        QTest::addColumn<QStringList>("boxes");

        const QString imported = "Εισαγωγή πιστοποιητικού";
        const QString submitted = "Υποβολή αιτήματος πιστοποιητικού";
        const QString saved = "Δημιουργία αιτημάτων για μελλοντική χρήση";
        QTest::newRow("issued, no further keys")
            << "RSA" << true << true << 0 << false << false << QStringList{"RSA"}
            << "issueCertificate" << 0 << QStringList{imported};
        // Without csr_only the run makes the certified key plus each further key: 1 + 2 = 3
        // keygens. With only rsa enabled, every key is RSA.
        QTest::newRow("issued, two further RSA keys")
            << "RSA" << true << false << 2 << false << false << QStringList{"RSA", "RSA", "RSA"}
            << "issueCertificate" << 2 << QStringList{imported, saved};
        // With both types enabled, further keys alternate away from the default: RSA, then ECDSA.
        QTest::newRow("legacy RA, one further key, alternating")
            << "RSA" << true << true << 1 << false << true << QStringList{"RSA", "ECDSA"}
            << "submitCSR" << 1 << QStringList{submitted, saved};
        QTest::newRow("legacy RA, no further keys")
            << "ECDSA" << false << false << 0 << false << true << QStringList{"ECDSA"}
            << "submitCSR" << 0 << QStringList{submitted};
        // With csr_only no certificate is sent. The key count equals further (3), and all three
        // requests are saved.
        QTest::newRow("requests only, three keys alternating")
            << "ECDSA" << true << true << 3 << true << false << QStringList{"ECDSA", "RSA", "ECDSA"}
            << "" << 3 << QStringList{saved};
        // With csr_only and further 0, one request is still made and saved.
        QTest::newRow("requests only, N = 0 gives one")
            << "RSA" << true << true << 0 << true << true << QStringList{"RSA"} << "" << 1
            << QStringList{saved};
    }
    void enrollment_runs()
    {
        QFETCH(QString, default_key);
        QFETCH(bool, rsa);
        QFETCH(bool, ecdsa);
        QFETCH(int, further);
        QFETCH(bool, csr_only);
        QFETCH(bool, legacy);
        QFETCH(QStringList, key_types);
        QFETCH(QString, sent);
        QFETCH(int, saved);
        QFETCH(QStringList, boxes);

        WizardHarness h;
        Keygen& k = h.keygen();
        k.default_key = default_key;
        k.rsa = rsa;
        k.ecdsa = ecdsa;
        k.additional_keys = further;
        k.csr_only = csr_only;
        k.legacy_ra = legacy;
        k.rsa_length = "3072";
        k.ecdsa_curve = "P-384";
        k.sign = true;
        k.encrypt = false;
        k.wrap = true;
        list_one_token(h);
        log_in(h);
        // Every input dialog gets the same text and every message box gets OK, so the whole run
        // proceeds without stopping.
        h.answer_all([](QWidget* dialog) {
            if (auto* input = qobject_cast<QInputDialog*>(dialog)) {
                input->setTextValue("user-or-code");
                input->accept();
            } else if (auto* box = qobject_cast<QMessageBox*>(dialog)) {
                box->button(QMessageBox::Ok)->click();
            }
        });
        // loginSuccess starts the first keygen; the loop below then plays the worker.
        h.send({"loginSuccess"});
        h.tick();
        std::vector<Strings> commands = play_successful_worker(h);

        QStringList types;
        int saves = 0;
        QString first_sent;
        for (const Strings& c : commands) {
            if (c[0] == "keygen") {
                types << QString::fromStdString(c[1]);
                // The keygen arguments are the type, then the RSA length or ECDSA curve, then the
                // capability letters. With sign and wrap set and encrypt cleared, these are "sw".
                QCOMPARE(c[2], std::string(c[1] == "RSA" ? "3072" : "P-384"));
                QCOMPARE(c[3], std::string("sw"));
            } else if (c[0] == "saveCSR") {
                ++saves;
            } else if (c[0] == "issueCertificate" || c[0] == "submitCSR") {
                // At most one issueCertificate or submitCSR may go out per run.
                QVERIFY(first_sent.isEmpty());
                first_sent = QString::fromStdString(c[0]);
            }
        }
        QCOMPARE(types, key_types);
        QCOMPARE(first_sent, sent);
        QCOMPARE(saves, saved);
        QCOMPARE(commands.back(), Strings{"restart"});
        QStringList titles;
        for (const SeenDialog& d : h.dialogs())
            if (d.kind == "message")
                titles << d.title;
        QCOMPARE(titles, boxes);
        // Every box shown on success uses the Information icon.
        for (const SeenDialog& d : h.dialogs())
            if (d.kind == "message")
                QCOMPARE(d.icon, int(QMessageBox::Information));
        QCOMPARE(h.status(), QString("Αναζήτηση οδηγών ΕΔΔΥ..."));
    }

    void retry_of_a_further_key_steps_the_type_again()
    {
        WizardHarness h;
        Keygen& k = h.keygen();
        k.default_key = "RSA";
        k.rsa = k.ecdsa = true;
        k.additional_keys = 2;
        k.csr_only = true;
        k.rsa_length = "2048";
        k.ecdsa_curve = "P-256";
        k.sign = k.encrypt = k.wrap = false;  // no capability: the fourth string is empty
        list_one_token(h);
        log_in(h);
        h.send({"loginSuccess"});
        h.tick();
        // The default key RSA comes first, with length 2048 and an empty capability string.
        QCOMPARE(h.drain_commands(), (Strings{"keygen", "RSA", "2048", ""}));
        for (const char* m : {"keysGenerated", "csrGenerated", "csrSaved"}) {
            h.send({m});
            h.tick();
        }
        QCOMPARE(h.drain_commands(), (Strings{"genCSR", "saveCSR", "keygen", "ECDSA", "P-256", ""}));
        // The ECDSA keygen of the first further key fails.
        h.send({"opFailed", "3", "Αποτυχία δημιουργίας κλειδιών", "Απέτυχε η δημιουργία των κλειδιών."});
        h.press(QMessageBox::Retry);
        h.tick();
        // Retry sends RSA, not ECDSA: the alternation advanced again instead of repeating the
        // failed type.
        QCOMPARE(h.drain_commands(), (Strings{"keygen", "RSA", "2048", ""}));
    }

    void retry_after_a_failed_request_rebuilds_it_for_the_same_key()
    {
        WizardHarness h;
        Keygen& k = h.keygen();
        k.default_key = "ECDSA";
        k.ecdsa_curve = "P-256";
        k.csr_only = true;
        k.sign = k.encrypt = k.wrap = false;
        list_one_token(h);
        log_in(h);
        h.send({"loginSuccess"});
        h.tick();
        h.send({"keysGenerated"});
        h.tick();
        // keygen's arguments and genCSR arrive in one drain because the queue is flat across both
        // ticks.
        QCOMPARE(h.drain_commands(), (Strings{"keygen", "ECDSA", "P-256", "", "genCSR"}));
        h.send({"opFailed", "3", "Αποτυχία δημιουργίας αιτήματος πιστοποιητικού", "x"});
        h.press(QMessageBox::Retry);
        h.tick();
        // A failed request is rebuilt with genCSR alone, with no new keygen.
        QCOMPARE(h.drain_commands(), (Strings{"genCSR"}));
        h.send({"csrGenerated"});
        h.tick();
        h.send({"opFailed", "3", "Αποτυχία αποθήκευσης αιτήματος πιστοποιητικού", "x"});
        h.press(QMessageBox::Retry);
        h.tick();
        // Both the first saveCSR and its retry appear. generatedCSRs stays at 1 because the retry
        // did not regenerate the request.
        QCOMPARE(h.drain_commands(), (Strings{"saveCSR", "saveCSR"}));
        QCOMPARE(k.generatedCSRs, 1);
    }

    void an_unknown_default_key_type_goes_out_without_a_parameter()
    {
        WizardHarness h;
        h.keygen().default_key = "DSA";
        h.keygen().rsa_length = "2048";
        h.keygen().sign = h.keygen().encrypt = h.keygen().wrap = false;
        list_one_token(h);
        log_in(h);
        h.send({"loginSuccess"});
        h.tick();
        // A type other than RSA or ECDSA gets an empty parameter. With all flags cleared, the
        // capability string is empty too.
        QCOMPARE(h.drain_commands(), (Strings{"keygen", "DSA", "", ""}));
    }

    void about_window_shows_the_latest_versions()
    {
        WizardHarness h;
        h.drain_commands();
        // The About grid uses rows 0 and 1 for the fixed version and revision. Rows 2 and 3 stay
        // empty until apiVersion arrives.
        auto* grid = static_cast<QGridLayout*>(h.window().about->layout());
        auto text_at = [&](int row) {
            QLayoutItem* item = grid->itemAtPosition(row, 0);
            auto* label = item ? qobject_cast<QLabel*>(item->widget()) : nullptr;
            return label ? label->text() : QString();
        };
        QCOMPARE(text_at(0), QString("Έκδοση: 0.6.0"));
        QCOMPARE(text_at(1), QString("Revision: 41450e43"));
        QCOMPARE(text_at(2), QString());
        h.send({"apiVersion", "1.2", "CA 7"});
        h.tick();
        QCOMPARE(text_at(2), QString("Έκδοση API: 1.2"));
        QCOMPARE(text_at(3), QString("Έκδοση CA: CA 7"));
        // A second apiVersion replaces the two labels instead of adding rows, so the grid count
        // stays 4. An empty field leaves only the prefix text.
        h.send({"apiVersion", "", "8"});
        h.tick();
        QCOMPARE(text_at(2), QString("Έκδοση API: "));
        QCOMPARE(text_at(3), QString("Έκδοση CA: 8"));
        QCOMPARE(grid->count(), 4);

        // A version failure shows a Warning box with OK only. It leaves the labels and the command
        // queue untouched.
        h.send({"apiVersionFail", "Σφάλμα στη σύνδεση με το API", "Δεν ήταν δυνατή"});
        h.press(QMessageBox::Ok);
        h.tick();
        QCOMPARE(h.dialogs().back().icon, int(QMessageBox::Warning));
        QCOMPARE(h.dialogs().back().buttons, int(QMessageBox::Ok));
        QCOMPARE(h.dialogs().back().title, QString("Σφάλμα στη σύνδεση με το API"));
        QCOMPARE(text_at(3), QString("Έκδοση CA: 8"));
        QVERIFY(h.drain_commands().empty());
    }

    void refresh_button_restarts_the_search()
    {
        WizardHarness h;
        h.drain_commands();
        // On the first page, row 2 is the refresh button; it restarts and searches again.
        qobject_cast<QPushButton*>(cell(h.keygen(), 2))->click();
        QCOMPARE(h.drain_commands(), (Strings{"restart", "findPKCS11Lib"}));
        QCOMPARE(h.status(), QString("Αναζήτηση οδηγών ΕΔΔΥ..."));
    }

    void quit_handler_sends_restart_and_waits()
    {
        WizardHarness h;
        h.drain_commands();
        QElapsedTimer clock;
        clock.start();
        // on_quit sends restart and then blocks for at least 300 ms, measured here with the
        // elapsed timer.
        on_quit(h.window());
        QVERIFY(clock.elapsed() >= 300);
        QCOMPARE(h.drain_commands(), (Strings{"restart"}));
    }
};

QTEST_MAIN(WizardTest)
#include "wizard_test.moc"
