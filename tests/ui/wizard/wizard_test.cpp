// The wizard driven through its messages, with the test playing the worker and
// answering the real dialogs.

#include "fixtures/wizard_harness.h"

#include "ui/wizard/command_outbox.h"
#include "ui/program/startup.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QPointer>
#include <QAction>
#include <QComboBox>
#include <QDir>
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

#include <algorithm>
#include <map>

using Strings = std::vector<std::string>;

namespace {

// Counts matches of part in text, overlapping ones too, since each search restarts one character
// after the last match: "aaa" holds "aa" twice. An empty part matches at every position, giving
// text.size() + 1.
int count_of(const std::string& text, const std::string& part)
{
    int n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

QWidget* cell(Keygen& k, int row)
{
    // Column 0 of the given row of the page's grid; null when the cell is empty.
    QLayoutItem* item = k.layout->itemAtPosition(row, 0);
    return item ? item->widget() : nullptr;
}

QString button_text(Keygen& k, int row)
{
    // Empty text when the cell holds no push button, as when the busy bar has taken its place.
    auto* button = qobject_cast<QPushButton*>(cell(k, row));
    return button ? button->text() : QString();
}

// The Cancel button beside the busy bar, while one is offered.
QPushButton* cancel_beside_busy_bar(Keygen& k)
{
    // The Cancel button shares row 2 with the busy bar, in column 1; a hidden button counts as not
    // offered, so callers never see one the user cannot press.
    QLayoutItem* item = k.layout->itemAtPosition(2, 1);
    auto* button = item ? qobject_cast<QPushButton*>(item->widget()) : nullptr;
    return button && !button->isHidden() ? button : nullptr;
}

// Brings a fresh wizard to its token list with one token, as the worker would.
void list_one_token(WizardHarness& h)
{
    // The two commands the wizard sends on its own at startup must be taken before the search
    // answers are sent.
    QCOMPARE(h.drain_commands(), (Strings{"findPKCS11Lib", "getAPIVersion"}));
    h.send({"pkcs11libsFound"});
    h.tick();
    QCOMPARE(h.drain_commands(), (Strings{"findQSCD"}));
    // The token's serial is the one that later names the folder of saved requests.
    h.send({"QSCDFound", "Token", "Maker", "Model", "0123456789abcdef"});
    h.tick();
}

void log_in(WizardHarness& h)
{
    // Start sends openSession with the index of the chosen token, 0 for the only one; the queued
    // PIN then answers the dialog that the tick after sessionOpened opens.
    qobject_cast<QPushButton*>(cell(h.keygen(), 2))->click();
    QCOMPARE(h.drain_commands(), (Strings{"openSession", "0"}));
    h.send({"sessionOpened"});
    h.answer_input("1234");
    h.tick();
    QCOMPARE(h.drain_commands(), (Strings{"QSCDLogin", "1234"}));
}

// Brings a fresh wizard to the step that has just sent this command, as a user and a
// worker whose every operation succeeds would; the commands sent so far are taken.
void reach_stage(WizardHarness& h, const std::string& command)
{
    // Fixed key options make the keygen command's arguments known; every dialog met on the way is
    // answered with "someone".
    Keygen& k = h.keygen();
    k.default_key = "RSA";
    k.rsa_length = "2048";
    k.legacy_ra = k.csr_only = false;
    h.answer_all([](QWidget* dialog) { DialogAnswerer::type_and_accept(dialog, "someone"); });
    // Each pair is a command and the worker answer that makes the wizard send it; the empty answer
    // marks findPKCS11Lib, sent at startup. For stage findQSCD the loop drains the startup
    // commands, sends pkcs11libsFound, drains findQSCD and stops.
    const std::vector<std::pair<std::string, std::string>> road{
        {"findPKCS11Lib", ""},           {"findQSCD", "pkcs11libsFound"},
        {"openSession", "QSCDFound"},    {"QSCDLogin", "sessionOpened"},
        {"keygen", "loginSuccess"},      {"genCSR", "keysGenerated"},
        {"issueCertificate", "csrGenerated"}};
    for (const auto& [sent, answer] : road) {
        // A listed token waits for the user, so QSCDFound is followed by a click on start before
        // openSession can be seen.
        if (answer == "QSCDFound") {
            h.send({"QSCDFound", "Token", "Maker", "Model", "0123456789abcdef"});
            h.tick();
            qobject_cast<QPushButton*>(cell(k, 2))->click();
        } else if (!answer.empty()) {
            h.send({answer});
            h.tick();
        }
        Strings commands = h.drain_commands();
        // The command only has to be among those sent: getAPIVersion at startup and the arguments
        // of QSCDLogin are drained along with it and dropped.
        QVERIFY2(std::find(commands.begin(), commands.end(), sent) != commands.end(), sent.c_str());
        // A command not on the road runs the whole road without stopping.
        if (sent == command)
            break;
    }
    // Removes the answerer so later dialogs fall to the test's own answers.
    h.answer_all(nullptr);
}

// How many argument strings follow each command in the channel; commands not listed carry none.
// Reading them keeps names and arguments apart in play_successful_worker.
const std::map<std::string, int> argument_counts{
    {"openSession", 1}, {"QSCDLogin", 1}, {"keygen", 3}, {"issueCertificate", 2}, {"submitCSR", 1}};

// Answers the wizard's commands as a worker whose every operation succeeds, until
// the wizard restarts. Gives back the commands with their arguments.
std::vector<Strings> play_successful_worker(WizardHarness& h)
{
    std::vector<Strings> seen;
    const std::map<std::string, std::string> answers{
        {"keygen", "keysGenerated"},          {"genCSR", "csrGenerated"},
        {"saveCSR", "csrSaved"},              {"issueCertificate", "certificateReceived"},
        {"importCertificate", "certsImported"}, {"submitCSR", "CSRsubmitted"}};
    // The step limit ends a wizard that never sends restart, so the test fails instead of hanging.
    for (int steps = 0; steps < 1000; ++steps) {
        // An empty result, no command waiting, ends the play.
        std::optional<std::string> name = h.next_command();
        if (!name)
            return seen;
        Strings command{*name};
        auto count = argument_counts.find(*name);
        for (int i = 0; count != argument_counts.end() && i < count->second; ++i)
            command.push_back(h.next_command().value_or("<missing>"));
        seen.push_back(command);
        // restart ends the run; the commands of the next run are left unanswered.
        if (*name == "restart")
            return seen;
        // Commands with no entry here, such as openSession and QSCDLogin, get no answer: the tests
        // bring the wizard past them before playing.
        auto answer = answers.find(*name);
        if (answer != answers.end()) {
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
    void startup_builds_the_main_window_and_first_page()
    {
        WizardHarness h;
        Window& win = h.window();
#ifdef _WIN32
        // Continue lets the test carry on past the expected failure on Windows.
        QEXPECT_FAIL("", "wine's fonts and the Windows style make the first page taller than 200 pixels, "
                         "and Qt makes the window as tall as its contents", Continue);
#endif
        QCOMPARE(win.mw->size(), QSize(500, 200));
        QCOMPARE(win.mw->windowTitle(), QString("Δημιουργία πιστοποιητικού ΕΔΔΥ"));
        QStringList menu;
        for (QAction* action : win.mw->menuBar()->actions())
            menu << action->text();
        QCOMPARE(menu, (QStringList{"Επιλογές", "Προηγμένες Επιλογές", "Πληροφορίες"}));
        QCOMPARE(win.mw->centralWidget(), h.keygen().w);
        QCOMPARE(h.status(), QString("Αναζήτηση οδηγών ΕΔΔΥ..."));
        QCOMPARE(button_text(h.keygen(), 2), QString("Ανανέωση"));
        // Row 3 holds a label, while row 1 stays empty until tokens are listed.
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

    void a_tick_without_message_only_restarts_the_timer()
    {
        WizardHarness h;
        h.drain_commands();
        QString before = h.status();
        h.tick();
        // A tick that finds no message only restarts the poll timer: status and commands stay as
        // they were.
        QVERIFY(h.timer_restarted());
        QCOMPARE(h.status(), before);
        QVERIFY(h.drain_commands().empty());
    }

    void each_tick_handles_one_message_in_order()
    {
        WizardHarness h;
        reach_stage(h, "findQSCD");
        // Both messages are queued before a single tick; the token count of 1 and then 2 shows
        // that each tick handles one message.
        h.send({"QSCDFound", "Token A", "Maker", "Model", "1111"});
        // The label's trailing space is kept verbatim in the entry.
        h.send({"QSCDFound", "Token B ", "Μ", "D", "2222222222222222"});
        h.tick();
        Keygen& k = h.keygen();
        QVERIFY(k.tokens);
        QCOMPARE(k.tokens->count(), 1);
        QCOMPARE(h.status(), QString("Παρακαλώ επιλέξτε ΕΔΔΥ:"));
        QCOMPARE(button_text(k, 2), QString("Εκκίνηση"));
        QCOMPARE(cell(k, 1), static_cast<QWidget*>(k.tokens));
        h.tick();
        QCOMPARE(k.tokens->count(), 2);
        QCOMPARE(k.tokens->itemText(0),
                 QString("ΕΔΔΥ: Token A, Κατασκευαστής: Maker, Μοντέλο: Model, Σειριακός αριθμός: 1111"));
        QCOMPARE(k.tokens->itemText(1), QString("ΕΔΔΥ: Token B , Κατασκευαστής: Μ, Μοντέλο: D, "
                                                "Σειριακός αριθμός: 2222222222222222"));
        // The first token listed is chosen until the user picks another; picking the second makes
        // start send index 1.
        QCOMPARE(k.tokens->currentIndex(), 0);
        k.tokens->setCurrentIndex(1);
        qobject_cast<QPushButton*>(cell(k, 2))->click();
        QCOMPARE(h.status(), QString("Σύνδεση στην ΕΔΔΥ..."));
        QCOMPARE(h.drain_commands(), (Strings{"openSession", "1"}));
    }

    void short_steps_set_the_status_and_send_their_command_data()
    {
        // The stage is reached first, then the message is sent as the answer to its command.
        QTest::addColumn<QString>("stage");  // the command whose answer comes
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QStringList>("commands");
        // Empty for steps that show no hint in row 1.
        QTest::addColumn<QString>("hint");  // what the page without a token says to do
        const QString insert_token = QStringLiteral("Συνδέστε την ΕΔΔΥ στον υπολογιστή και πατήστε «Ανανέωση».");
        const QString install_64_bit = QStringLiteral(
            "Το λογισμικό της ΕΔΔΥ είναι εγκατεστημένο μόνο σε έκδοση 32-bit. "
            "Εγκαταστήστε την έκδοση 64-bit του λογισμικού της ΕΔΔΥ και πατήστε «Ανανέωση».");
        // A found module goes on to the token search, the only row that sends a command besides
        // the request rows.
        QTest::newRow("libs found") << "findPKCS11Lib" << "pkcs11libsFound" << "Αναζήτηση ΕΔΔΥ..."
                                    << QStringList{"findQSCD"} << QString();
        QTest::newRow("libs not found") << "findPKCS11Lib" << "pkcs11libsNotFound"
                                        << "Δεν βρέθηκαν οδηγοί για ΕΔΔΥ" << QStringList{} << QString();
        QTest::newRow("32-bit libs only") << "findPKCS11Lib" << "pkcs11libOnly32Bit"
                                          << "Δεν βρέθηκαν οδηγοί 64-bit για ΕΔΔΥ" << QStringList{}
                                          << install_64_bit;
        QTest::newRow("no token") << "findQSCD" << "QSCDNotFound" << "Δεν βρέθηκε συσκευή ΕΔΔΥ"
                                  << QStringList{} << insert_token;
        QTest::newRow("32-bit lib at the path") << "findQSCD" << "pkcs11libOnly32Bit"
                                                << "Δεν βρέθηκαν οδηγοί 64-bit για ΕΔΔΥ" << QStringList{}
                                                << install_64_bit;
        QTest::newRow("keys") << "keygen" << "keysGenerated" << "Δημιουργία αιτήματος πιστοποιητικού..."
                              << QStringList{"genCSR"} << QString();
        QTest::newRow("certificate") << "issueCertificate" << "certificateReceived"
                                     << "Εισαγωγή πιστοποιητικού στην ΕΔΔΥ..."
                                     << QStringList{"importCertificate"} << QString();
    }
    void short_steps_set_the_status_and_send_their_command()
    {
        QFETCH(QString, stage);
        QFETCH(QString, message);
        QFETCH(QString, status);
        QFETCH(QStringList, commands);
        QFETCH(QString, hint);
        WizardHarness h;
        reach_stage(h, stage.toStdString());
        h.send({message.toStdString()});
        h.tick();
        QCOMPARE(h.status(), status);
        // Row 1 holds the hint label of the page without a token; any other cell counts as no
        // hint.
        QLayoutItem* shown = h.keygen().layout->itemAtPosition(1, 0);
        QCOMPARE(shown && qobject_cast<QLabel*>(shown->widget()) ? qobject_cast<QLabel*>(shown->widget())->text()
                                                                 : QString(),
                 hint);
        // An empty list means the step sends nothing.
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
        // Names must match exactly: "csrgenerated" differs from a known message only in case,
        // "opFailedX" only by a suffix.
        for (const char* name : {"keyFound", "csrgenerated", "opFailedX"}) {
            h.send({name});
            h.tick();
        }
        QCOMPARE(QString::fromStdString(log.messages()),
                 QString("Unknown message keyFound\nUnknown message csrgenerated\n"
                         "Unknown message opFailedX\n"));
        QCOMPARE(h.status(), QString("Αναζήτηση οδηγών ΕΔΔΥ..."));
        // An unknown message sends nothing and leaves the status as it was.
        QVERIFY(h.drain_commands().empty());
    }

    void pin_dialog_holds_back_later_messages()
    {
        WizardHarness h;
        list_one_token(h);
        qobject_cast<QPushButton*>(cell(h.keygen(), 2))->click();
        h.drain_commands();
        h.send({"sessionOpened"});
        // loginSuccess is queued behind sessionOpened, so it is waiting while the PIN dialog is
        // open.
        h.send({"loginSuccess"});
        bool timer_was_running = true;
        std::size_t waiting = 0;
        h.answer_all([&](QWidget* dialog) {
            // Runs while the PIN dialog is open: records whether the poll timer was still active,
            // then waits up to 2 s for a message to show in slave and records how many are there.
            timer_was_running = h.window().timer->isActive();
            QElapsedTimer clock;
            clock.start();
            while (h.keygen().slave.size() == 0 && clock.elapsed() < 2000)
                QThread::msleep(5);
            waiting = h.keygen().slave.size();
            static_cast<QDialog*>(dialog)->accept();
        });
        h.tick();
        // The timer is stopped while the dialog is open, so no tick handles the waiting
        // loginSuccess underneath it.
        QVERIFY(!timer_was_running);
        // Exactly one message, the held-back loginSuccess, waited in slave.
        QCOMPARE(waiting, 1u);
        QCOMPARE(h.dialogs().size(), 1u);
        const SeenDialog& pin = h.dialogs()[0];
        QCOMPARE(pin.title, QString("PIN"));
        QCOMPARE(pin.text, QString("Παρακαλώ εισάγετε το pin της ΕΔΔΥ"));
        QCOMPARE(pin.echo, int(QLineEdit::Password));
        QVERIFY(pin.parent_is_page);
        QVERIFY(qobject_cast<QProgressBar*>(cell(h.keygen(), 2)));
        // An empty PIN confirmed with OK is sent as an empty text.
        QCOMPARE(h.drain_commands(), (Strings{"QSCDLogin", ""}));
        QCOMPARE(h.status(), QString("Σύνδεση στην ΕΔΔΥ..."));
        // The held-back loginSuccess is handled only at the next tick, which moves on to key
        // generation.
        h.tick();
        QCOMPARE(h.status(), QString("Δημιουργία κλειδιών στην ΕΔΔΥ..."));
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
        // pinStatus sent before sessionOpened sets the warning line of the next PIN prompt.
        h.send({"pinStatus", "countLow"});
        h.tick();
        h.send({"sessionOpened"});
        h.answer_input("1111");
        h.tick();
        QCOMPARE(h.drain_commands(), (Strings{"QSCDLogin", "1111"}));

        h.send({"pinStatus", "finalTry"});
        h.tick();
        h.send({"opFailed", "3", "Αποτυχία σύνδεσης", "Λανθασμένο PIN!"});
        // press queues Retry for the failure box; the queued PIN then answers the prompt that
        // follows, which carries the final-try warning.
        h.press(QMessageBox::Retry);
        h.answer_input("2222");
        h.tick();
        QCOMPARE(h.drain_commands(), (Strings{"QSCDLogin", "2222"}));

        h.send({"pinStatus", "locked"});
        h.tick();
        h.send({"opFailed", "3", "Αποτυχία σύνδεσης", "Λανθασμένο PIN!"});
        // With the token locked, Retry asks no PIN but opens the session again: the next command
        // is openSession.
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
        // Prompts only, message boxes left out: the warnings follow the prompt after a newline,
        // and the prompt after the reopened session has none.
        QCOMPARE(inputs, (QStringList{prompt + count_low, prompt + final_try, prompt}));
        // Every queued answer was taken by a dialog.
        QCOMPARE(h.pending_answers(), 0);
    }

    // A PIN that must be changed: the new PIN is asked twice, asked again with the
    // reason while the two differ or the token would not take its length, Retry after a
    // refused change asks again, and the run goes on once the worker has changed it.
    void a_pin_that_must_be_changed_is_asked_twice_data()
    {
        // 0 means no upper bound, so the reason names only the shortest length.
        QTest::addColumn<QString>("longest");
        QTest::addColumn<QStringList>("entries");  // pairs of entries, the last one right
        QTest::addColumn<QStringList>("reasons");  // the first line of each first dialog
        const QString told = "Το PIN της ΕΔΔΥ πρέπει να αλλάξει πριν από την πρώτη χρήση.";
        QTest::newRow("right at once") << "8" << QStringList{"5678", "5678"} << QStringList{told};
        // Pair by pair: 5678 against 5679 differ; 567 is shorter than 4; 123456789 is longer than
        // 8; 12345678 is taken. Each refused pair makes the next first dialog open with its
        // reason.
        QTest::newRow("bounded") << "8"
                                 << QStringList{"5678", "5679", "567", "567", "123456789", "123456789", "12345678",
                                                "12345678"}
                                 << QStringList{told, "Τα δύο νέα PIN δεν ταυτίζονται.",
                                                "Το νέο PIN πρέπει να έχει από 4 έως 8 χαρακτήρες.",
                                                "Το νέο PIN πρέπει να έχει από 4 έως 8 χαρακτήρες."};
        // With no upper bound a PIN of 13 digits is taken.
        QTest::newRow("no longest") << "0" << QStringList{"567", "567", "1234567890123", "1234567890123"}
                                    << QStringList{told, "Το νέο PIN πρέπει να έχει τουλάχιστον 4 χαρακτήρες."};
    }
    void a_pin_that_must_be_changed_is_asked_twice()
    {
        QFETCH(QString, longest);
        QFETCH(QStringList, entries);
        QFETCH(QStringList, reasons);
        WizardHarness h;
        list_one_token(h);
        log_in(h);
        h.forget_dialogs();
        // pinChangeRequired carries the shortest and the longest length the token takes.
        h.send({"pinChangeRequired", "4", longest.toStdString()});
        for (const QString& entry : entries)
            h.answer_input(entry);
        h.tick();
        QCOMPARE(h.pending_answers(), 0);
        // Two dialogs per pair: the new PIN, then its confirmation.
        QCOMPARE(int(h.dialogs().size()), entries.size());
        for (int i = 0; i < entries.size(); ++i) {
            const SeenDialog& d = h.dialogs()[i];
            QCOMPARE(d.title, QString("Νέο PIN"));
            QCOMPARE(d.echo, int(QLineEdit::Password));
            QVERIFY(d.parent_is_page);
            QStringList buttons = d.button_texts;
            buttons.sort();
            QCOMPARE(buttons, (QStringList{"OK", "Άκυρο"}));
            // Odd indexes are the confirmation dialog; even ones show the reason for pair i / 2
            // above the prompt.
            QCOMPARE(d.text, i % 2 ? QString("Παρακαλώ εισάγετε ξανά το νέο PIN της ΕΔΔΥ")
                                   : reasons[i / 2] + "\nΠαρακαλώ εισάγετε το νέο PIN της ΕΔΔΥ");
        }
        // Only the pair that passed both checks is sent.
        QCOMPARE(h.drain_commands(), (Strings{"changePIN", entries.back().toStdString()}));
        // The change belongs to the login step, whose status stays on.
        QCOMPARE(h.status(), QString("Σύνδεση στην ΕΔΔΥ..."));

        // The token refuses it: Retry asks for a new PIN again.
        h.forget_dialogs();
        h.send({"opFailed", "3", "Αποτυχία σύνδεσης", "Η ΕΔΔΥ δεν δέχτηκε το νέο PIN."});
        h.press(QMessageBox::Retry);
        h.answer_input("87654321");
        h.answer_input("87654321");
        h.tick();
        // The failure box, then the two new-PIN dialogs.
        QCOMPARE(h.dialogs().size(), 3u);
        QCOMPARE(h.dialogs()[1].title, QString("Νέο PIN"));
        QCOMPARE(h.drain_commands(), (Strings{"changePIN", "87654321"}));
        h.send({"loginSuccess"});
        h.tick();
        QCOMPARE(h.status(), QString("Δημιουργία κλειδιών στην ΕΔΔΥ..."));
    }

    void a_cancelled_new_pin_restarts_data()
    {
        QTest::addColumn<int>("answered");
        // 0 cancels the first dialog of the pair; 1 answers it and cancels the confirmation.
        QTest::newRow("first") << 0;
        QTest::newRow("second") << 1;
    }
    void a_cancelled_new_pin_restarts()
    {
        QFETCH(int, answered);
        LogCapture log;
        WizardHarness h;
        list_one_token(h);
        log_in(h);
        h.send({"pinChangeRequired", "4", "8"});
        for (int i = 0; i < answered; ++i)
            h.answer_input("5678");
        h.cancel_input();
        h.tick();
        QVERIFY(QString::fromStdString(log.messages()).endsWith("User aborted the PIN change\n"));
        // restart, newRun and findPKCS11Lib together are how a cancelled run starts over at the
        // first page.
        QCOMPARE(h.drain_commands(), (Strings{"restart", "newRun", "findPKCS11Lib"}));
    }

    // A PIN-pad reader: no PIN dialog; while the worker waits for the keypad the status
    // line and a note that is not modal ask for the PIN there, and the window goes on
    // ticking. The note goes with the worker's next message. Retry after a wrong PIN
    // asks the reader again, and so does the key's own login before signing.
    void a_pin_pad_reader_is_asked_without_a_pin_dialog()
    {
        const QString on_reader = "Παρακαλώ πληκτρολογήστε το PIN στο πληκτρολόγιο του αναγνώστη της ΕΔΔΥ.";
        WizardHarness h;
        Keygen& k = h.keygen();
        k.default_key = "RSA";
        k.rsa_length = "2048";
        k.legacy_ra = k.csr_only = false;
        // Only sign is set, so the capability argument of keygen is "s".
        k.sign = true;
        k.encrypt = k.wrap = false;
        list_one_token(h);
        qobject_cast<QPushButton*>(cell(k, 2))->click();
        QCOMPARE(h.drain_commands(), (Strings{"openSession", "0"}));
        h.send({"pinPad"});
        h.send({"sessionOpened"});
        // One tick per queued message: pinPad first, then sessionOpened.
        h.tick();
        h.tick();
        // With a PIN-pad reader the login goes out with an empty PIN, and no PIN dialog opens.
        QCOMPARE(h.drain_commands(), (Strings{"QSCDLogin", ""}));
        QVERIFY(qobject_cast<QProgressBar*>(cell(k, 2)));

        auto note_shows = [&](const QString& text) {
            QVERIFY(k.pin_pad_note);
            QVERIFY(k.pin_pad_note->isVisible());
            QVERIFY(!k.pin_pad_note->isModal());
            QCOMPARE(k.pin_pad_note->windowModality(), Qt::NonModal);
            QCOMPARE(k.pin_pad_note->parentWidget(), k.w);
            QCOMPARE(k.pin_pad_note->text(), text);
            QCOMPARE(h.status(), on_reader);
            // The note does not block the window: the poll timer is restarted as after any tick.
            QVERIFY(h.timer_restarted());
        };
        h.send({"pinPadLogin"});
        h.tick();
        note_shows(on_reader);
        // The worker still waits: ticks come and go.
        h.tick();
        QVERIFY(h.timer_restarted());
        QVERIFY(k.pin_pad_note);

        h.send({"pinStatus", "countLow"});
        h.tick();
        // The worker's next message closes the note, whatever that message is.
        QVERIFY(!k.pin_pad_note);
        h.send({"opFailed", "3", "Αποτυχία σύνδεσης", "Λανθασμένο PIN!"});
        h.press(QMessageBox::Retry);
        h.tick();
        // Retry asks the reader again: an empty PIN once more.
        QCOMPARE(h.drain_commands(), (Strings{"QSCDLogin", ""}));
        h.send({"pinPadLogin"});
        h.tick();
        // The countLow status sent before the failure adds its warning to the note.
        note_shows(on_reader + "\nΠροσοχή: έχει δοθεί λανθασμένο PIN· η ΕΔΔΥ κλειδώνει μετά από λίγες ακόμη "
                               "λανθασμένες προσπάθειες.");
        h.send({"loginSuccess"});
        h.tick();
        QVERIFY(!k.pin_pad_note);
        h.send({"keysGenerated"});
        h.tick();
        // keysGenerated is answered with genCSR; keygen was queued earlier, after loginSuccess.
        QCOMPARE(h.drain_commands(), (Strings{"keygen", "RSA", "2048", "s", "genCSR"}));
        // The key's own login before signing the request shows the note again.
        h.send({"pinPadLogin"});
        h.tick();
        QVERIFY(k.pin_pad_note);
        h.answer_input("someone");
        h.answer_input("code");
        // csrGenerated closes the note, and the two queued answers fill the username and
        // enrollment code dialogs.
        h.send({"csrGenerated"});
        h.tick();
        QVERIFY(!k.pin_pad_note);
        QCOMPARE(h.drain_commands(), (Strings{"issueCertificate", "someone", "code"}));
        // Only the failure box was modal: no PIN dialog at any time.
        QStringList titles;
        for (const SeenDialog& d : h.dialogs())
            titles << d.title;
        QCOMPARE(titles, (QStringList{"Αποτυχία σύνδεσης", "Username", "Enrollment code"}));

        // A new run on a reader that takes the PIN from the program asks for it again.
        h.send({"opFailed", "2", "Έκδοση πιστοποιητικού", "x"});
        h.press(QMessageBox::Cancel);
        h.tick();
        h.drain_commands();
        h.send({"runReady"});
        h.tick();
        h.send({"pkcs11libsFound"});
        h.tick();
        h.send({"QSCDFound", "Token", "Maker", "Model", "1111"});
        h.tick();
        h.drain_commands();
        log_in(h);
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
        // The PIN from log_in, the failure box, and the PIN asked again by Retry.
        QCOMPARE(h.dialogs().size(), 3u);
        const SeenDialog& failure = h.dialogs()[1];
        QCOMPARE(failure.kind, QString("message"));
        QCOMPARE(failure.icon, int(QMessageBox::Critical));
        QCOMPARE(failure.title, QString("Αποτυχία σύνδεσης"));
        QCOMPARE(failure.text, QString("Λανθασμένο PIN!"));
        QCOMPARE(failure.buttons, int(QMessageBox::Retry | QMessageBox::Cancel));
        QVERIFY(failure.parent_is_page);
        // The failure box keeps a fixed size.
        QVERIFY(failure.flags.testFlag(Qt::MSWindowsFixedSizeDialogHint));
        QCOMPARE(h.dialogs()[2].title, QString("PIN"));
        QCOMPARE(h.drain_commands(), (Strings{"QSCDLogin", "4321"}));

        // Text that is no number shows no icon; Cancel restarts at the first page.
        h.send({"opFailed", "x", "Τίτλος", "Κείμενο"});
        h.press(QMessageBox::Cancel);
        h.tick();
        QCOMPARE(h.dialogs().back().icon, int(QMessageBox::NoIcon));
        QCOMPARE(h.drain_commands(), (Strings{"restart", "newRun", "findPKCS11Lib"}));
        QCOMPARE(h.status(), QString("Αναζήτηση οδηγών ΕΔΔΥ..."));
        QVERIFY(!h.keygen().tokens);
        QCOMPARE(button_text(h.keygen(), 2), QString("Ανανέωση"));
    }

    void cancelled_dialogs_restart_data()
    {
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
        h.keygen().legacy_ra = legacy;
        h.keygen().default_key = "RSA";
        h.keygen().rsa_length = "2048";
        // No capability is set, so keygen's fourth string is empty.
        h.keygen().sign = h.keygen().encrypt = h.keygen().wrap = false;
        list_one_token(h);
        log_in(h);
        for (const char* m : {"loginSuccess", "keysGenerated"}) {
            h.send({m});
            h.tick();
        }
        QCOMPARE(h.drain_commands(), (Strings{"keygen", "RSA", "2048", "", "genCSR"}));
        h.send({"csrGenerated"});
        for (int i = 0; i < answered; ++i)
            h.answer_input("someone");
        h.cancel_input();
        h.tick();
        // The PIN dialog, then one dialog per answered input, then the cancelled one.
        QCOMPARE(int(h.dialogs().size()), 1 + answered + 1);  // PIN, then the request's dialogs
        QCOMPARE(h.dialogs().back().title,
                 QString(legacy ? "Authorization Code" : answered ? "Enrollment code" : "Username"));
        QVERIFY(QString::fromStdString(log.messages()).endsWith("User aborted CSR submission\n"));
        QCOMPARE(h.drain_commands(), (Strings{"restart", "newRun", "findPKCS11Lib"}));
    }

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
        QCOMPARE(h.drain_commands(), (Strings{"restart", "newRun", "findPKCS11Lib"}));
    }

    void enrollment_runs_data()
    {
        QTest::addColumn<QString>("default_key");
        QTest::addColumn<bool>("rsa");
        QTest::addColumn<bool>("ecdsa");
        // Further keys beyond the first, as stored in additional_keys.
        QTest::addColumn<int>("further");
        QTest::addColumn<bool>("csr_only");
        QTest::addColumn<bool>("legacy");
        QTest::addColumn<QStringList>("key_types");
        QTest::addColumn<QString>("sent");  // issueCertificate, submitCSR or nothing
        // How many saveCSR commands the run sends.
        QTest::addColumn<int>("saved");
        // The titles of the information boxes, in the order shown.
        QTest::addColumn<QStringList>("boxes");

        const QString imported = "Εισαγωγή πιστοποιητικού";
        const QString submitted = "Υποβολή αιτήματος πιστοποιητικού";
        const QString saved = "Δημιουργία αιτημάτων για μελλοντική χρήση";
        QTest::newRow("issued, no further keys")
            << "RSA" << true << true << 0 << false << false << QStringList{"RSA"}
            << "issueCertificate" << 0 << QStringList{imported};
        // ECDSA is not allowed, so every further key is RSA; the first is issued and the two
        // further requests are saved.
        QTest::newRow("issued, two further RSA keys")
            << "RSA" << true << false << 2 << false << false << QStringList{"RSA", "RSA", "RSA"}
            << "issueCertificate" << 2 << QStringList{imported, saved};
        // With both types allowed, further keys alternate from the default: RSA, then ECDSA.
        QTest::newRow("legacy RA, one further key, alternating")
            << "RSA" << true << true << 1 << false << true << QStringList{"RSA", "ECDSA"}
            << "submitCSR" << 1 << QStringList{submitted, saved};
        QTest::newRow("legacy RA, no further keys")
            << "ECDSA" << false << false << 0 << false << true << QStringList{"ECDSA"}
            << "submitCSR" << 0 << QStringList{submitted};
        // When only requests are made, the count is the total number of keys, not the number
        // beyond the first: 3 gives ECDSA, RSA, ECDSA and three saves.
        QTest::newRow("requests only, three keys alternating")
            << "ECDSA" << true << true << 3 << true << false << QStringList{"ECDSA", "RSA", "ECDSA"}
            << "" << 3 << QStringList{saved};
        QTest::newRow("requests only, N = 0 gives one")
            << "RSA" << true << true << 0 << true << true << QStringList{"RSA"} << "" << 1
            << QStringList{saved};
        // A count edited into the store outside the options window's range counts as
        // the nearest end of that range, so the run always ends.
        QTest::newRow("a negative count counts as 0")
            << "RSA" << true << false << -1 << false << false << QStringList{"RSA"}
            << "issueCertificate" << 0 << QStringList{imported};
        QTest::newRow("requests only, a negative count gives one")
            << "ECDSA" << false << false << -7 << true << false << QStringList{"ECDSA"} << "" << 1
            << QStringList{saved};
        QStringList ninety_nine;
        for (int i = 0; i < 99; ++i)
            ninety_nine << "RSA";
        // The count is capped at 99: 150 gives 99 RSA keys and 99 saves.
        QTest::newRow("requests only, a count above 99 counts as 99")
            << "RSA" << true << false << 150 << true << false << ninety_nine << "" << 99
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
        // The parameter each keygen must carry: the RSA length, or the ECDSA curve for the other
        // type.
        k.rsa_length = "3072";
        k.ecdsa_curve = "P-384";
        k.sign = true;
        k.encrypt = false;
        // sign and wrap without encrypt give the capability "sw".
        k.wrap = true;
        list_one_token(h);
        log_in(h);
        h.answer_all([](QWidget* dialog) {
            // Input dialogs get a fixed text, information boxes their OK, so the run goes on to
            // its end.
            if (auto* input = qobject_cast<QInputDialog*>(dialog)) {
                input->setTextValue("user-or-code");
                input->accept();
            } else if (auto* box = qobject_cast<QMessageBox*>(dialog)) {
                box->button(QMessageBox::Ok)->click();
            }
        });
        h.send({"loginSuccess"});
        h.tick();
        std::vector<Strings> commands = play_successful_worker(h);

        QStringList types;
        int saves = 0;
        QString first_sent;
        for (const Strings& c : commands) {
            if (c[0] == "keygen") {
                types << QString::fromStdString(c[1]);
                QCOMPARE(c[2], std::string(c[1] == "RSA" ? "3072" : "P-384"));
                QCOMPARE(c[3], std::string("sw"));
            } else if (c[0] == "saveCSR") {
                ++saves;
            } else if (c[0] == "issueCertificate" || c[0] == "submitCSR") {
                // At most one request goes to the service per run; a second would fail here.
                QVERIFY(first_sent.isEmpty());
                first_sent = QString::fromStdString(c[0]);
            }
        }
        QCOMPARE(types, key_types);
        QCOMPARE(first_sent, sent);
        QCOMPARE(saves, saved);
        // play_successful_worker stops at restart, so the run ended instead of hitting the step
        // limit.
        QCOMPARE(commands.back(), Strings{"restart"});
        QStringList titles;
        for (const SeenDialog& d : h.dialogs())
            if (d.kind == "message")
                titles << d.title;
        QCOMPARE(titles, boxes);
        for (const SeenDialog& d : h.dialogs())
            if (d.kind == "message")
                QCOMPARE(d.icon, int(QMessageBox::Information));
        // The box at the end of saved requests says how many were written, and where:
        // in the folder named by the token's serial, in the working folder.
        const QString folder = QDir::toNativeSeparators(QDir::current().absoluteFilePath("0123456789abcdef"));
        // One saved request takes the singular wording, any other count the plural.
        const QString written = saved == 1 ? QString("Γράφτηκε 1 αίτημα") : QString("Γράφτηκαν %1 αιτήματα").arg(saved);
        for (const SeenDialog& d : h.dialogs()) {
            if (d.kind != "message")
                continue;
            // Only the box about saved requests carries informative text: the count and the
            // folder.
            QCOMPARE(d.informative_text, d.title == "Δημιουργία αιτημάτων για μελλοντική χρήση"
                                             ? written + " στον φάκελο:\n" + folder
                                             : QString());
            // Every box must carry its note as plain text and no details.
            QVERIFY(d.note_is_plain);
            QVERIFY(d.detailed_text.isEmpty());
        }
        // After restart the page is back at the module search.
        QCOMPARE(h.status(), QString("Αναζήτηση οδηγών ΕΔΔΥ..."));
    }

    void failure_dialog_shows_the_details_sent_before_it()
    {
        WizardHarness h;
        list_one_token(h);
        log_in(h);
        // Markup in the details is shown as it is, never read as markup; the details
        // belong to their own failure only.
        const std::string details =
            "Διακομιστής: <b>ca.example</b>:8443\nΑιτία: Το πιστοποιητικό του διακομιστή δεν είναι έμπιστο.";
        // failureDetails is queued before the failure it belongs to.
        h.send({"failureDetails", details});
        h.send({"opFailed", "3", "Αποτυχία σύνδεσης", "Λανθασμένο PIN!"});
        h.press(QMessageBox::Retry);
        h.answer_input("2222");
        h.tick();
        // The first tick handles only failureDetails, so no new dialog opens and only the PIN
        // dialog from log_in has been seen.
        QCOMPARE(h.dialogs().size(), std::size_t(1));
        h.tick();
        // The second tick shows the failure box and then the PIN dialog that its Retry asks for.
        QCOMPARE(h.dialogs().size(), std::size_t(3));
        const SeenDialog& failure = h.dialogs()[1];
        QCOMPARE(failure.title, QString("Αποτυχία σύνδεσης"));
        QCOMPARE(failure.text, QString("Λανθασμένο PIN!"));
        QCOMPARE(failure.detailed_text, QString::fromStdString(details));
        QVERIFY(failure.button_texts.contains("Λεπτομέρειες"));
        QCOMPARE(h.drain_commands(), (Strings{"QSCDLogin", "2222"}));
        h.send({"opFailed", "3", "Αποτυχία σύνδεσης", "Λανθασμένο PIN!"});
        h.press(QMessageBox::Cancel);
        h.tick();
        // A failure with no details sent before it shows none: the earlier details went with their
        // own box.
        QCOMPARE(h.dialogs().size(), std::size_t(4));
        QVERIFY(h.dialogs()[3].detailed_text.isEmpty());
        QVERIFY(!h.dialogs()[3].button_texts.contains("Λεπτομέρειες"));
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
        // With two further keys and both types allowed, the saved requests alternate RSA, ECDSA,
        // RSA.
        k.sign = k.encrypt = k.wrap = false;  // no capability: the fourth string is empty
        list_one_token(h);
        log_in(h);
        h.send({"loginSuccess"});
        h.tick();
        QCOMPARE(h.drain_commands(), (Strings{"keygen", "RSA", "2048", ""}));
        for (const char* m : {"keysGenerated", "csrGenerated", "csrSaved"}) {
            h.send({m});
            h.tick();
        }
        // The second key is ECDSA, the alternation's next type after the first RSA.
        QCOMPARE(h.drain_commands(), (Strings{"genCSR", "saveCSR", "keygen", "ECDSA", "P-256", ""}));
        h.send({"opFailed", "3", "Αποτυχία δημιουργίας κλειδιών", "Απέτυχε η δημιουργία των κλειδιών."});
        h.press(QMessageBox::Retry);
        h.tick();
        // The retry carries RSA, not the ECDSA of the failed attempt: Retry steps the alternation
        // once more.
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
        QCOMPARE(h.drain_commands(), (Strings{"keygen", "ECDSA", "P-256", "", "genCSR"}));
        h.send({"opFailed", "3", "Αποτυχία δημιουργίας αιτήματος πιστοποιητικού", "x"});
        h.press(QMessageBox::Retry);
        h.tick();
        // A failed request is built again for the keys already made: genCSR alone, no new keygen.
        QCOMPARE(h.drain_commands(), (Strings{"genCSR"}));
        h.send({"csrGenerated"});
        h.tick();
        h.send({"opFailed", "3", "Αποτυχία αποθήκευσης αιτήματος πιστοποιητικού", "x"});
        h.press(QMessageBox::Retry);
        h.tick();
        // One saveCSR after csrGenerated and one for the retry; the retry does not count a second
        // request, so generatedCSRs stays at 1.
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
        // A key type the wizard does not know goes out with an empty parameter.
        QCOMPARE(h.drain_commands(), (Strings{"keygen", "DSA", "", ""}));
    }

    void about_window_shows_the_latest_versions()
    {
        WizardHarness h;
        h.drain_commands();
        auto* grid = static_cast<QGridLayout*>(h.window().about->layout());
        auto text_at = [&](int row) {
            QLayoutItem* item = grid->itemAtPosition(row, 0);
            auto* label = item ? qobject_cast<QLabel*>(item->widget()) : nullptr;
            return label ? label->text() : QString();
        };
        QCOMPARE(text_at(0), QString("Έκδοση: 0.6.0"));
        QVERIFY(text_at(1).startsWith(QStringLiteral("Revision: ")));
        // Row 2 stays empty until the worker answers getAPIVersion.
        QCOMPARE(text_at(2), QString());
        h.send({"apiVersion", "1.2", "CA 7"});
        h.tick();
        QCOMPARE(text_at(2), QString("Έκδοση API: 1.2"));
        QCOMPARE(text_at(3), QString("Έκδοση CA: CA 7"));
        // Each apiVersion replaces both rows, an empty API version included.
        h.send({"apiVersion", "", "8"});
        h.tick();
        QCOMPARE(text_at(2), QString("Έκδοση API: "));
        QCOMPARE(text_at(3), QString("Έκδοση CA: 8"));
        QCOMPARE(text_at(4), QString("Άδεια χρήσης: EUPL-1.2"));
        // The answers rewrite rows 2 and 3; the window keeps exactly five rows.
        QCOMPARE(grid->count(), 5);

        h.send({"apiVersionFail", "Σφάλμα στη σύνδεση με το API", "Δεν ήταν δυνατή"});
        h.press(QMessageBox::Ok);
        h.tick();
        // A failed version query shows a warning with OK only, leaves the rows as they were and
        // sends no command.
        QCOMPARE(h.dialogs().back().icon, int(QMessageBox::Warning));
        QCOMPARE(h.dialogs().back().buttons, int(QMessageBox::Ok));
        QCOMPARE(h.dialogs().back().title, QString("Σφάλμα στη σύνδεση με το API"));
        QCOMPARE(text_at(3), QString("Έκδοση CA: 8"));
        QVERIFY(h.drain_commands().empty());
    }

    // One press of "Εκκίνηση", one run: a second click, however soon, opens neither a
    // second session nor a second PIN dialog. The poll tick runs on its own timer and
    // the worker answers at once, as a fast token would.
    void a_double_click_on_start_starts_one_run_data()
    {
        QTest::addColumn<int>("gap_ms");
        QTest::addColumn<bool>("double_click");  // the second press as the system's double click
        QTest::newRow("two clicks 40 ms apart") << 40 << false;
        QTest::newRow("two clicks 5 ms apart") << 5 << false;
        QTest::newRow("a double click") << 0 << true;
    }
    void a_double_click_on_start_starts_one_run()
    {
        QFETCH(int, gap_ms);
        QFETCH(bool, double_click);
        WizardHarness h;
        list_one_token(h);
        h.answer_all([](QWidget* dialog) { DialogAnswerer::type_and_accept(dialog, "1234"); });
        // The page replaces the button with the busy bar once a run starts, so QPointer turns null
        // if the button is deleted and no click lands on a freed widget.
        QPointer<QPushButton> start = qobject_cast<QPushButton*>(cell(h.keygen(), 2));
        QVERIFY(start);
        // The running poll timer lets ticks come by themselves during the waits, as in the
        // program.
        h.window().timer->start();

        QTest::mouseClick(start, Qt::LeftButton);
        QCOMPARE(h.next_command(), std::optional<std::string>("openSession"));
        QCOMPARE(h.next_command(), std::optional<std::string>("0"));
        h.send({"sessionOpened"});
        QTest::qWait(gap_ms);
        // The second press goes only to a button that still exists.
        if (start && double_click)
            QTest::mouseDClick(start, Qt::LeftButton);
        else if (start)
            QTest::mouseClick(start, Qt::LeftButton);

        // A second run would show up as a second "openSession" within a few ticks.
        QTest::qWait(500);
        h.window().timer->stop();
        // Only the login of the one run follows: no second openSession came within the 500 ms.
        QCOMPARE(h.drain_commands(), (Strings{"QSCDLogin", "1234"}));
        QCOMPARE(h.dialogs().size(), 1u);
        QCOMPARE(h.dialogs()[0].title, QString("PIN"));
    }

    // A run that the user cancelled while the worker still had an answer to give: the
    // answer arrives on the rebuilt first page, is dropped with one log line, and
    // neither sends a command nor opens a dialog. The new run then goes on as usual.
    void cancel_beside_the_busy_bar_data()
    {
        QTest::addColumn<bool>("legacy");
        QTest::addColumn<QStringList>("answer");  // the worker's answer after the press
        QTest::addColumn<QStringList>("then");    // the commands that follow it
        const QStringList restarted{"restart", "newRun", "findPKCS11Lib"};
        const QString not_sent = "Απέτυχε η αποστολή του αιτήματος πιστοποιητικού.";
        // Cancel makes the worker report the exchange as failed; the run then starts over without
        // showing the failure.
        QTest::newRow("issue cancelled") << false
                                         << QStringList{"opFailed", "2", "Έκδοση πιστοποιητικού", not_sent}
                                         << restarted;
        QTest::newRow("submission cancelled") << true << QStringList{"opFailed", "2", "Υποβολή CSR", not_sent}
                                              << restarted;
        // The certificate was on its way when Cancel was pressed: it is imported, and
        // the request, too late for its exchange, must not end the next one.
        QTest::newRow("answered before the press") << false << QStringList{"certificateReceived"}
                                                   << QStringList{"importCertificate"};
    }
    void cancel_beside_the_busy_bar()
    {
        QFETCH(bool, legacy);
        QFETCH(QStringList, answer);
        QFETCH(QStringList, then);
        WizardHarness h;
        Keygen& k = h.keygen();
        reach_stage(h, "keygen");
        // The token cannot abort a key generation, nor build a request halfway.
        QVERIFY(qobject_cast<QProgressBar*>(cell(k, 2)));
        QVERIFY(!cancel_beside_busy_bar(k));
        k.legacy_ra = legacy;
        h.answer_all([](QWidget* dialog) { DialogAnswerer::type_and_accept(dialog, "someone"); });
        h.send({"keysGenerated"});
        h.tick();
        QVERIFY(!cancel_beside_busy_bar(k));
        h.send({"csrGenerated"});
        h.tick();
        h.answer_all(nullptr);
        // The request's command has been sent, so the exchange with the service is under way.
        Strings sent = h.drain_commands();
        QVERIFY(std::find(sent.begin(), sent.end(), legacy ? "submitCSR" : "issueCertificate") != sent.end());

        // Cancel is offered only while a request is exchanged with the service, not during key or
        // request generation.
        QPointer<QPushButton> cancel = cancel_beside_busy_bar(k);
        QVERIFY(cancel);
        QCOMPARE(cancel->text(), QString("Άκυρο"));
        QVERIFY(qobject_cast<QProgressBar*>(cell(k, 2)));
        // The exchange's own cancel request, made before its command was sent.
        const std::shared_ptr<std::atomic<bool>> request = k.worker.next_exchange_cancel.get();
        // The flag starts clear; the click sets it and disables the button, so a second press does
        // nothing.
        QVERIFY(request && !request->load());
        cancel->click();
        QVERIFY(request->load());
        QVERIFY(!cancel->isEnabled());

        // The capture starts after the click, so only what the answer's handling logs is seen.
        LogCapture log;
        h.forget_dialogs();
        Strings strings;
        for (const QString& s : answer)
            strings.push_back(s.toStdString());
        h.send_strings(strings);
        h.tick();
        QCOMPARE(h.dialogs().size(), 0u);
        Strings expected;
        for (const QString& s : then)
            expected.push_back(s.toStdString());
        QCOMPARE(h.drain_commands(), expected);
        QVERIFY(!cancel_beside_busy_bar(k));
        // A failure answering the cancelled exchange logs one line; a certificate that arrived
        // first is imported without a line.
        QCOMPARE(QString::fromStdString(log.messages()),
                 QString(answer[0] == "opFailed" ? "User aborted CSR submission\n" : ""));
    }

    void late_answers_of_a_cancelled_run_are_dropped_data()
    {
        QTest::addColumn<QStringList>("late");  // the late message with its payload
        QTest::newRow("keys generated") << QStringList{"keysGenerated"};
        QTest::newRow("request generated") << QStringList{"csrGenerated"};
        QTest::newRow("session opened") << QStringList{"sessionOpened"};
        QTest::newRow("logged in") << QStringList{"loginSuccess"};
        QTest::newRow("certificate received") << QStringList{"certificateReceived"};
        QTest::newRow("imported") << QStringList{"certsImported"};
        QTest::newRow("saved") << QStringList{"csrSaved"};
        QTest::newRow("failure") << QStringList{"opFailed", "3", "Αποτυχία σύνδεσης", "x"};
        QTest::newRow("token found") << QStringList{"QSCDFound", "Old", "Maker", "Model", "1"};
    }
    void late_answers_of_a_cancelled_run_are_dropped()
    {
        QFETCH(QStringList, late);
        LogCapture log;
        WizardHarness h;
        reach_stage(h, "keygen");
        // The key generation fails; while its dialog is up the worker has one more
        // answer to give, and the user cancels.
        h.send({"opFailed", "3", "Αποτυχία δημιουργίας κλειδιών", "x"});
        h.answer_all([&](QWidget* dialog) {
            Strings strings;
            for (const QString& s : late)
                strings.push_back(s.toStdString());
            // The late message is sent while the failure box is open, so it waits in the channel
            // ahead of the next run's runReady.
            h.send_strings(strings);
            DialogAnswerer::click(dialog, QMessageBox::Cancel);
        });
        h.tick();
        h.answer_all(nullptr);
        QCOMPARE(h.drain_commands(), (Strings{"restart", "newRun", "findPKCS11Lib"}));
        h.forget_dialogs();
        // Only the log lines written after this point are compared.
        const std::size_t before = log.messages().size();

        // The worker answers the new run's marker and search behind the late answer.
        h.send({"runReady"});
        h.send({"pkcs11libsFound"});
        // Three ticks for three messages: the late one, runReady and pkcs11libsFound.
        for (int i = 0; i < 3; ++i)
            h.tick();
        // The late answer comes before the new run's marker, so it is dropped with one line and
        // touches nothing of the new run.
        QCOMPARE(QString::fromStdString(log.messages().substr(before)),
                 "Dropped message " + late[0] + " of an ended run\n");
        QCOMPARE(h.dialogs().size(), 0u);
        QCOMPARE(h.drain_commands(), (Strings{"findQSCD"}));
        QCOMPARE(h.status(), QString("Αναζήτηση ΕΔΔΥ..."));
        QVERIFY(!h.keygen().tokens);
    }

    // A search that ends unexpectedly shows the failure dialog; Retry and Cancel both
    // search again from a fresh page, so nothing is listed twice.
    void a_failed_search_shows_the_failure_dialog_data()
    {
        QTest::addColumn<QString>("stage");
        QTest::addColumn<bool>("token_listed");  // a token was listed before the failure
        QTest::addColumn<int>("button");
        QTest::newRow("module search, retry") << "findPKCS11Lib" << false << int(QMessageBox::Retry);
        QTest::newRow("module search, cancel") << "findPKCS11Lib" << false << int(QMessageBox::Cancel);
        QTest::newRow("token search, retry") << "findQSCD" << false << int(QMessageBox::Retry);
        QTest::newRow("token search after a token, retry") << "findQSCD" << true << int(QMessageBox::Retry);
        QTest::newRow("token search after a token, cancel") << "findQSCD" << true << int(QMessageBox::Cancel);
    }
    void a_failed_search_shows_the_failure_dialog()
    {
        QFETCH(QString, stage);
        QFETCH(bool, token_listed);
        QFETCH(int, button);
        LogCapture log;
        WizardHarness h;
        // The module search is the startup step, so its commands are taken as sent rather than
        // reached.
        if (stage == "findPKCS11Lib")
            QCOMPARE(h.drain_commands(), (Strings{"findPKCS11Lib", "getAPIVersion"}));
        else
            reach_stage(h, stage.toStdString());
        if (token_listed) {
            h.send({"QSCDFound", "Token", "Maker", "Model", "1111"});
            h.tick();
        }
        h.forget_dialogs();
        h.send({"opFailed", "2", "Αποτυχία επικοινωνίας με την συσκευή", "Παρακαλώ ελέγξτε ότι δεν έχει αποσυνδεθεί"});
        // Both buttons lead to the same restart below; Retry does not repeat the failed search.
        h.press(QMessageBox::StandardButton(button));
        h.tick();
        QCOMPARE(h.dialogs().size(), 1u);
        QCOMPARE(h.dialogs()[0].kind, QString("message"));
        QCOMPARE(h.dialogs()[0].icon, int(QMessageBox::Warning));
        QCOMPARE(h.dialogs()[0].title, QString("Αποτυχία επικοινωνίας με την συσκευή"));
        QCOMPARE(h.dialogs()[0].text, QString("Παρακαλώ ελέγξτε ότι δεν έχει αποσυνδεθεί"));
        QCOMPARE(h.dialogs()[0].buttons, int(QMessageBox::Retry | QMessageBox::Cancel));
        // Nothing of the old search was waiting, so nothing is dropped.
        QCOMPARE(QString::fromStdString(log.messages()).count("Dropped message"), 0);
        QCOMPARE(h.drain_commands(), (Strings{"restart", "newRun", "findPKCS11Lib"}));
        QCOMPARE(h.status(), QString("Αναζήτηση οδηγών ΕΔΔΥ..."));
        QVERIFY(!h.keygen().tokens);

        // The new search lists the token once.
        h.send({"runReady"});
        h.send({"pkcs11libsFound"});
        h.tick();
        h.tick();
        QCOMPARE(h.drain_commands(), (Strings{"findQSCD"}));
        h.send({"QSCDFound", "Token", "Maker", "Model", "1111"});
        h.tick();
        QVERIFY(h.keygen().tokens);
        QCOMPARE(h.keygen().tokens->count(), 1);
    }

    // Within a run, each step takes only the answers to its own command.
    void answers_that_no_step_awaits_are_dropped_data()
    {
        QTest::addColumn<QString>("stage");
        QTest::addColumn<QString>("stray");
        QTest::addColumn<QString>("status");
        QTest::newRow("request while logging in") << "QSCDLogin" << "csrGenerated" << "Σύνδεση στην ΕΔΔΥ...";
        QTest::newRow("second session during key generation")
            << "keygen" << "sessionOpened" << "Δημιουργία κλειδιών στην ΕΔΔΥ...";
        QTest::newRow("import before the certificate")
            << "genCSR" << "certsImported" << "Δημιουργία αιτήματος πιστοποιητικού...";
        QTest::newRow("no token after the list") << "openSession" << "QSCDNotFound" << "Σύνδεση στην ΕΔΔΥ...";
    }
    void answers_that_no_step_awaits_are_dropped()
    {
        QFETCH(QString, stage);
        QFETCH(QString, stray);
        QFETCH(QString, status);
        LogCapture log;
        WizardHarness h;
        reach_stage(h, stage.toStdString());
        h.forget_dialogs();
        const std::size_t before = log.messages().size();
        h.send({stray.toStdString()});
        h.tick();
        // A stray answer within the run is dropped with one line naming it, and the step goes on
        // waiting.
        QCOMPARE(QString::fromStdString(log.messages().substr(before)), "Dropped message " + stray + " that no step awaits\n");
        QCOMPARE(h.dialogs().size(), 0u);
        QVERIFY(h.drain_commands().empty());
        QCOMPARE(h.status(), status);
    }

    // "Ανανέωση" pressed while the worker's answers to a search are still in the
    // channel, once or twice: the list holds each token once, in the order of the
    // worker's own list, so each entry opens its own token.
    void refresh_during_a_search_lists_each_token_once_data()
    {
        QTest::addColumn<int>("presses");
        QTest::newRow("pressed once") << 1;
        QTest::newRow("pressed twice") << 2;
    }
    void refresh_during_a_search_lists_each_token_once()
    {
        QFETCH(int, presses);
        LogCapture log;
        WizardHarness h;
        reach_stage(h, "findQSCD");
        const Strings token_a{"QSCDFound", "A", "Maker", "Model", "1111"};
        const Strings token_b{"QSCDFound", "B", "Maker", "Model", "2222"};
        auto report_tokens = [&] {
            h.send_strings(token_a);
            h.send_strings(token_b);
        };
        // The answers to the first search are in the channel before any press.
        report_tokens();
        // Waits until the answers show in slave, so the presses come while they wait unhandled.
        QTRY_VERIFY(h.keygen().slave.size() > 0);
        for (int i = 0; i < presses; ++i) {
            QCOMPARE(button_text(h.keygen(), 2), QString("Ανανέωση"));
            qobject_cast<QPushButton*>(cell(h.keygen(), 2))->click();
        }
        // The worker carries out each command in order, as its command loop does.
        int searches = 0;
        for (int ticks = 0; ticks < 40; ++ticks) {
            // Plays the worker in order: newRun is answered with runReady, the module search with
            // its answer, and the token search with both tokens again.
            for (const std::string& c : h.drain_commands(std::chrono::milliseconds(5))) {
                if (c == "newRun")
                    h.send({"runReady"});
                else if (c == "findPKCS11Lib")
                    h.send({"pkcs11libsFound"});
                else if (c == "findQSCD")
                    ++searches, report_tokens();
            }
            h.tick();
        }
        // Only the last refresh's run gets as far as a token search; the earlier runs end before
        // theirs.
        QCOMPARE(searches, 1);
        Keygen& k = h.keygen();
        QVERIFY(k.tokens);
        QCOMPARE(k.tokens->count(), 2);
        QVERIFY(k.tokens->itemText(0).startsWith("ΕΔΔΥ: A,"));
        QVERIFY(k.tokens->itemText(1).startsWith("ΕΔΔΥ: B,"));
        std::string dropped = log.messages();
        // The first search's two tokens belong to an ended run, so both are dropped.
        QCOMPARE(count_of(dropped, "Dropped message QSCDFound of an ended run\n"), 2);
        // Each press after the first ends a run whose module answer is still waiting: two presses
        // drop one pkcs11libsFound.
        QCOMPARE(count_of(dropped, "Dropped message pkcs11libsFound of an ended run\n"), presses - 1);
        k.tokens->setCurrentIndex(1);
        qobject_cast<QPushButton*>(cell(k, 2))->click();
        QCOMPARE(h.drain_commands(), (Strings{"openSession", "1"}));
    }

    // Tokens that come and go while the first page shows: the list follows, the choice
    // stays on its token, and "Εκκίνηση" sends the worker's index of the chosen token,
    // which counts every token listed since the search, gone ones too.
    void the_list_follows_tokens_that_come_and_go()
    {
        WizardHarness h;
        reach_stage(h, "findQSCD");
        Keygen& k = h.keygen();
        h.send({"QSCDNotFound"});
        h.tick();
        QCOMPARE(h.status(), QString("Δεν βρέθηκε συσκευή ΕΔΔΥ"));
        auto labels = [&] {
            QStringList shown;
            for (int i = 0; k.tokens && i < k.tokens->count(); ++i)
                shown << k.tokens->itemText(i).section(", ", 0, 0);
            return shown;
        };
        // A, B and C get the worker's indexes 0, 1 and 2.
        for (const char* name : {"A", "B", "C"}) {
            h.send({"QSCDFound", name, "Maker", "Model", "1111"});
            h.tick();
        }
        QCOMPARE(h.status(), QString("Παρακαλώ επιλέξτε ΕΔΔΥ:"));
        QCOMPARE(button_text(k, 2), QString("Εκκίνηση"));
        k.tokens->setCurrentIndex(1);
        // A token that went, an index never listed, and text that is no index.
        for (const char* index : {"0", "7", "x"}) {
            h.send({"QSCDRemoved", index});
            h.tick();
        }
        // Removing 0 takes A; the index never listed and the text that is no index change nothing.
        QCOMPARE(labels(), (QStringList{"ΕΔΔΥ: B", "ΕΔΔΥ: C"}));
        QCOMPARE(k.tokens->currentText().section(", ", 0, 0), QString("ΕΔΔΥ: B"));
        h.send({"QSCDFound", "D", "Maker", "Model", "1111"});
        h.tick();
        // D is listed with index 3, and the choice stays on B.
        QCOMPARE(k.tokens->currentText().section(", ", 0, 0), QString("ΕΔΔΥ: B"));

        // Every token gone: the page is back where none is listed; the next one that
        // comes takes the next index.
        for (const char* index : {"1", "2", "3"}) {
            h.send({"QSCDRemoved", index});
            h.tick();
        }
        QVERIFY(!k.tokens);
        QCOMPARE(h.status(), QString("Δεν βρέθηκε συσκευή ΕΔΔΥ"));
        QCOMPARE(button_text(k, 2), QString("Ανανέωση"));
        h.send({"QSCDFound", "E", "Maker", "Model", "1111"});
        h.send({"QSCDFound", "F", "Maker", "Model", "1111"});
        h.tick();
        h.tick();
        k.tokens->setCurrentIndex(1);
        qobject_cast<QPushButton*>(cell(k, 2))->click();
        // Indexes count every token since the search, gone ones too: E got 4 and F got 5, so
        // choosing F sends 5.
        QCOMPARE(h.drain_commands(), (Strings{"openSession", "5"}));

        // Once the run began, a token that went before the worker took "openSession"
        // leaves the list as it was.
        h.send({"QSCDRemoved", "5"});
        h.tick();
        // Once the run began, a removal leaves the list and the choice as they were.
        QCOMPARE(labels(), (QStringList{"ΕΔΔΥ: E", "ΕΔΔΥ: F"}));
        QCOMPARE(k.tokens->currentText().section(", ", 0, 0), QString("ΕΔΔΥ: F"));
    }

    // The choice is the user's alone: when the chosen token goes, the box shows no
    // choice and "Εκκίνηση" waits until the user picks a token, whatever comes or goes
    // meanwhile; the token picked then is the one opened.
    void a_chosen_token_that_goes_leaves_no_choice()
    {
        WizardHarness h;
        reach_stage(h, "findQSCD");
        Keygen& k = h.keygen();
        for (const char* name : {"A", "B"}) {
            h.send({"QSCDFound", name, "Maker", "Model", "1111"});
            h.tick();
        }
        auto* start = qobject_cast<QPushButton*>(cell(k, 2));
        QVERIFY(start);
        k.tokens->setCurrentIndex(1);
        // Removing B, the chosen token, leaves A alone and no current entry.
        h.send({"QSCDRemoved", "1"});
        h.tick();
        QCOMPARE(k.tokens->count(), 1);
        QCOMPARE(k.tokens->currentIndex(), -1);
        QCOMPARE(k.tokens->currentText(), QString());
        QVERIFY(!start->isEnabled());
        // A token that comes is listed, and chosen no more than the one that stayed.
        h.send({"QSCDFound", "C", "Maker", "Model", "1111"});
        h.tick();
        QCOMPARE(k.tokens->count(), 2);
        QCOMPARE(k.tokens->currentIndex(), -1);
        QVERIFY(!start->isEnabled());
        // A click on the disabled button sends nothing.
        start->click();
        QCOMPARE(h.drain_commands(), Strings{});

        // The user picks the last entry from the keyboard.
        k.tokens->setFocus();
        // End picks C, the last entry, whose worker index is 2.
        QTest::keyClick(k.tokens, Qt::Key_End);
        QCOMPARE(k.tokens->currentText().section(", ", 0, 0), QString("ΕΔΔΥ: C"));
        QVERIFY(start->isEnabled());
        start->click();
        QCOMPARE(h.drain_commands(), (Strings{"openSession", "2"}));
    }

    // Every button of every dialog of the wizard is named in Greek.
    void dialogs_name_their_buttons_in_greek()
    {
        WizardHarness h;
        h.keygen().legacy_ra = false;
        reach_stage(h, "genCSR");
        h.forget_dialogs();
        h.send({"opFailed", "3", "Αποτυχία δημιουργίας αιτήματος πιστοποιητικού", "x"});
        h.press(QMessageBox::Retry);
        h.tick();
        h.send({"csrGenerated"});
        h.answer_input("someone");
        h.answer_input("code");
        h.tick();
        h.send({"apiVersionFail", "Σφάλμα στη σύνδεση με το API", "x"});
        h.press(QMessageBox::Ok);
        h.tick();
        h.send({"certificateReceived"});
        h.tick();
        h.send({"certsImported"});
        h.press(QMessageBox::Ok);
        h.tick();
        std::map<QString, QStringList> buttons;
        for (const SeenDialog& d : h.dialogs()) {
            QStringList texts = d.button_texts;
            texts.sort();
            buttons[d.title] = texts;
        }
        // One entry per title: a dialog seen twice keeps the buttons of its last showing.
        QCOMPARE(buttons, (std::map<QString, QStringList>{
                              {"Αποτυχία δημιουργίας αιτήματος πιστοποιητικού", {"Άκυρο", "Επανάληψη"}},
                              {"Username", {"OK", "Άκυρο"}},
                              {"Enrollment code", {"OK", "Άκυρο"}},
                              {"Σφάλμα στη σύνδεση με το API", {"OK"}},
                              {"Εισαγωγή πιστοποιητικού", {"OK"}}}));
    }

    // A token whose entry is far wider than the window: the window keeps its size,
    // the box shows what fits, the popup and the tooltips show the whole entry.
    void a_long_token_entry_keeps_the_window_size()
    {
        WizardHarness h;
        reach_stage(h, "findQSCD");
        h.window().mw->show();
        QVERIFY(QTest::qWaitForWindowExposed(h.window().mw));
        // As long as a token's texts can be: a label of 32 characters.
        h.send({"QSCDFound", "quit test token with a long name", "SoftHSM project", "SoftHSM v2",
                "0123456789abcdef"});
        h.tick();
        QComboBox* box = h.keygen().tokens;
        QVERIFY(box);
        const QString entry = box->itemText(0);
        // The entry is wider than the 500-pixel window itself.
        QVERIFY(box->fontMetrics().horizontalAdvance(entry) > 500);
        QTest::qWait(50);
#ifdef _WIN32
        QEXPECT_FAIL("", "wine's fonts and the Windows style make the page with the token list taller than 200 "
                         "pixels, and Qt makes the window as tall as its contents", Continue);
#endif
        QCOMPARE(h.window().mw->size(), QSize(500, 200));
        QVERIFY(box->width() < 500);
        // The box and its item both carry the whole entry as a tooltip.
        QCOMPARE(box->toolTip(), entry);
        QCOMPARE(box->itemData(0, Qt::ToolTipRole).toString(), entry);
        box->showPopup();
        QTRY_VERIFY(box->view()->isVisible());
        // The popup list is at least as wide as the whole entry.
        QVERIFY(box->view()->width() >= box->view()->fontMetrics().horizontalAdvance(entry));
        box->hidePopup();
    }

    void refresh_button_restarts_the_search()
    {
        WizardHarness h;
        h.drain_commands();
        qobject_cast<QPushButton*>(cell(h.keygen(), 2))->click();
        // Refresh starts a new run at the module search, the same three commands as a cancelled
        // run.
        QCOMPARE(h.drain_commands(), (Strings{"restart", "newRun", "findPKCS11Lib"}));
        QCOMPARE(h.status(), QString("Αναζήτηση οδηγών ΕΔΔΥ..."));
    }

    // Quitting right after a refresh: two markers are out, and the handler returns only
    // once the worker has answered the second, its own, which follows its "restart".
    void quit_handler_waits_for_the_worker_to_let_the_token_go()
    {
        WizardHarness h;
        h.drain_commands();
        qobject_cast<QPushButton*>(cell(h.keygen(), 2))->click();
        QCOMPARE(h.drain_commands(), (Strings{"restart", "newRun", "findPKCS11Lib"}));
        constexpr auto delay = std::chrono::milliseconds(300);
        Strings seen;
        // Plays the worker on its own thread: answers the refresh's marker at once, reads commands
        // until the quit's newRun, then waits 300 ms before its answers.
        std::thread worker([&] {
            h.send({"runReady"});  // the refresh's marker
            while (auto command = h.next_command(std::chrono::seconds(5))) {
                seen.push_back(*command);
                if (*command == "newRun")
                    break;
            }
            std::this_thread::sleep_for(delay);
            h.send({"QSCDNotFound"});
            h.send({"runReady"});
        });
        QElapsedTimer clock;
        clock.start();
        // on_quit blocks until the worker answers its own marker, the runReady sent after the
        // delay.
        const bool let_go = on_quit(h.window());
        qint64 elapsed = clock.elapsed();
        QVERIFY(let_go);
        worker.join();
        QCOMPARE(seen, (Strings{"restart", "newRun"}));
        // Returning sooner than the delay would mean on_quit took the refresh's marker for its
        // own.
        QVERIFY2(elapsed >= delay.count(), qPrintable(QString::number(elapsed)));
        // The 5 s bound matches the worker thread's wait for commands.
        QVERIFY2(elapsed < 5000, qPrintable(QString::number(elapsed)));
    }

    void quit_handler_gives_up_on_a_busy_worker()
    {
        WizardHarness h;
        h.drain_commands();
        LogCapture log;
        QElapsedTimer clock;
        clock.start();
        // With no worker answering, on_quit gives up after the 400 ms it is given and returns
        // false.
        QVERIFY(!on_quit(h.window(), std::chrono::milliseconds(400)));
        QVERIFY(clock.elapsed() >= 400);
        // The quit still sent restart and newRun before it gave up.
        QCOMPARE(h.drain_commands(), (Strings{"restart", "newRun"}));
        QCOMPARE(QString::fromStdString(log.messages()),
                 QString("Quitting before the worker let the token go: it was still busy after 400 ms\n"));
    }

    // Commands that found the channel full wait in the outbox; a version query among
    // them is taken back whole at quit, and everything else keeps its order and its
    // arguments, secrets included.
    void outbox_takes_back_only_the_commands_named()
    {
        // The channel holds 3 strings; whatever does not fit waits in the outbox.
        auto channel = std::make_shared<Channel>(3);
        CommandOutbox outbox{SendEnd(channel)};
        outbox.push_command({"findPKCS11Lib"});
        outbox.push_command({"getAPIVersion"});
        outbox.push_command({"openSession", "0"});
        outbox.push_command({"getAPIVersion"});
        outbox.push_command({"issueCertificate", "getAPIVersion"});
        outbox.push(Secret(std::string("code")));
        outbox.push_command({"getAPIVersion"});
        outbox.push_command({"restart"});
        // Eight pushes give ten strings, seven of them waiting: the first three are already in the
        // channel.
        QCOMPARE(outbox.waiting(), std::size_t(7));
        // drop removes only getAPIVersion commands still in the outbox: the one in the channel is
        // received, and so is the one that is an argument of issueCertificate.
        outbox.drop("getAPIVersion");
        Strings received;
        ReceiveEnd end(channel);
        for (;;) {
            // Each flush moves waiting strings into the room that the previous receive freed.
            outbox.flush();
            std::optional<std::string> s = end.receive_for(std::chrono::milliseconds(0));
            if (!s)
                break;
            received.push_back(*s);
        }
        QCOMPARE(received, (Strings{"findPKCS11Lib", "getAPIVersion", "openSession", "0", "issueCertificate",
                                    "getAPIVersion", "code", "restart"}));
    }
};

QTEST_MAIN(WizardTest)
#include "wizard_test.moc"
