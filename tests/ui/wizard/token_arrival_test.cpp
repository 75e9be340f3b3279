// The first page follows tokens as they come and go: the real worker task on a SoftHSM2
// store, tokens made with softhsm2-util and taken out by removing their folders while
// the window shows. Nobody presses a key until the user starts a run.

#include "ui/options_fixture.h"

#include "fixtures/dialog_answerer.h"
#include "fixtures/softhsm/softhsm_store.h"
#include "worker/log.h"

#include <QComboBox>
#include <QGridLayout>
#include <QInputDialog>
#include <QLabel>
#include <QLayoutItem>
#include <QPushButton>
#include <QtTest>

#include <filesystem>
#include <set>

using namespace options_test;

namespace {

const QString choose_token = "Παρακαλώ επιλέξτε ΕΔΔΥ:";
const QString no_token = "Δεν βρέθηκε συσκευή ΕΔΔΥ";

// Longer than the page should ever need: a look every second, a tick every 100 ms.
constexpr int follow_limit_ms = 4000;

// SoftHSM2 sees a token that another program made or removed only at its next
// C_Initialize, which the worker makes for a software token's module at its own slow
// pace: here at every look, so that the page follows at once.
void follow_software_tokens_at_every_look(Window& window)
{
    window.w->worker.software_token_refresh = std::chrono::milliseconds(0);
}

std::set<std::filesystem::path> token_folders(const SoftHsmStore& store)
{
    std::set<std::filesystem::path> folders;
    for (const auto& entry : std::filesystem::directory_iterator(store.path() / "tokens"))
        folders.insert(entry.path());
    return folders;
}

QWidget* cell(Keygen& keygen, int row)
{
    QLayoutItem* item = keygen.layout->itemAtPosition(row, 0);
    return item ? item->widget() : nullptr;
}

QString action_text(Keygen& keygen)
{
    auto* button = qobject_cast<QPushButton*>(cell(keygen, 2));
    return button ? button->text() : QString();
}

// The labels of the listed tokens, in the box's order.
QStringList listed(Keygen& keygen)
{
    QStringList labels;
    if (!keygen.tokens)
        return labels;
    for (int i = 0; i < keygen.tokens->count(); ++i)
        labels << keygen.tokens->itemText(i).section(", ", 0, 0).mid(QString("ΕΔΔΥ: ").size());
    return labels;
}

QString chosen(Keygen& keygen)
{
    return keygen.tokens ? keygen.tokens->currentText().section(", ", 0, 0).mid(QString("ΕΔΔΥ: ").size())
                         : QString();
}

}

class TokenArrivalTest : public QObject {
    Q_OBJECT

    // Makes a token while the window shows and returns its folder.
    static std::filesystem::path make_token(SoftHsmStore& store, const std::string& label)
    {
        const auto before = token_folders(store);
        ProgramResult made = store.run_init_token(label, "1234");
        if (made.status != 0)
            qWarning("softhsm2-util: status %d: %s", made.status, made.output.c_str());
        for (const auto& folder : token_folders(store))
            if (!before.count(folder))
                return folder;
        return {};
    }

private slots:
    void the_list_follows_tokens_and_keeps_the_choice()
    {
        TempDir work;
        CwdGuard in_work(work.path());
        QCOMPARE(QString::fromStdString(logging::open("keygen.log")), QString());
        struct CloseLog {
            ~CloseLog() { logging::close(); }
        } close_log;

        SoftHsmStore store;
        SettingsFolder settings;
        RunningWindow running({softhsm_module}, follow_software_tokens_at_every_look);
        Window* window = running.window;
        Keygen& keygen = *window->w;

        // No token yet: the page says so.
        QTRY_COMPARE_WITH_TIMEOUT(keygen.label->text(), no_token, 30000);

        // Tokens made while the window shows appear by themselves, in the order made.
        const std::filesystem::path first = make_token(store, "first");
        QTRY_COMPARE_WITH_TIMEOUT(listed(keygen), QStringList{"first"}, follow_limit_ms);
        QCOMPARE(keygen.label->text(), choose_token);
        QCOMPARE(action_text(keygen), QString("Εκκίνηση"));
        const std::filesystem::path second = make_token(store, "second");
        QTRY_COMPARE_WITH_TIMEOUT(listed(keygen), (QStringList{"first", "second"}), follow_limit_ms);

        // The user chooses the second; a third comes and goes, the first goes: the
        // choice stays where it was.
        keygen.tokens->setCurrentIndex(1);
        const std::filesystem::path third = make_token(store, "third");
        QTRY_COMPARE_WITH_TIMEOUT(listed(keygen), (QStringList{"first", "second", "third"}), follow_limit_ms);
        QCOMPARE(chosen(keygen), QString("second"));
        std::filesystem::remove_all(third);
        QTRY_COMPARE_WITH_TIMEOUT(listed(keygen), (QStringList{"first", "second"}), follow_limit_ms);
        QCOMPARE(chosen(keygen), QString("second"));
        std::filesystem::remove_all(first);
        QTRY_COMPARE_WITH_TIMEOUT(listed(keygen), QStringList{"second"}, follow_limit_ms);
        QCOMPARE(chosen(keygen), QString("second"));

        // The entry, now first in the box, still opens its own token. While the PIN
        // dialog is open the run is under way: the worker does not look for tokens,
        // and finds one made meanwhile only once the page is rebuilt.
        bool made_during_run = false;
        std::filesystem::path fourth;
        DialogAnswerer answerer(keygen.w);
        answerer.answer_all([&](QWidget* dialog) {
            if (!qobject_cast<QInputDialog*>(dialog)) {
                dialog->close();
                return;
            }
            if (!made_during_run) {
                made_during_run = true;
                fourth = make_token(store, "fourth");
                QTest::qWait(2500);
            }
            DialogAnswerer::reject_input(dialog);
        });
        qobject_cast<QPushButton*>(cell(keygen, 2))->click();
        QTRY_VERIFY_WITH_TIMEOUT(made_during_run, 30000);
        if (QTest::currentTestFailed())
            return;
        // The cancelled PIN dialog rebuilt the page, whose search lists the new token
        // (in the module's slot order).
        auto sorted = [](QStringList labels) {
            labels.sort();
            return labels;
        };
        QTRY_COMPARE_WITH_TIMEOUT(sorted(listed(keygen)), (QStringList{"fourth", "second"}), 30000);
        const std::string log = read_file(work.path() / "keygen.log");
        QVERIFY2(log.find("Using token second ") != std::string::npos, log.c_str());
        const std::size_t aborted = log.find("User aborted the login");
        QVERIFY2(aborted != std::string::npos && log.find("Found token fourth") > aborted, log.c_str());

        // All tokens gone: back to the page without a token.
        std::filesystem::remove_all(second);
        std::filesystem::remove_all(fourth);
        QTRY_COMPARE_WITH_TIMEOUT(keygen.label->text(), no_token, follow_limit_ms);
        QVERIFY(!keygen.tokens);
        QCOMPARE(action_text(keygen), QString("Ανανέωση"));
    }

    // Two tokens, the second chosen: when it goes, the box shows no choice and
    // "Εκκίνηση" waits until the user picks a token; the one picked is opened.
    void a_chosen_token_that_goes_leaves_no_choice()
    {
        TempDir work;
        CwdGuard in_work(work.path());
        QCOMPARE(QString::fromStdString(logging::open("keygen.log")), QString());
        struct CloseLog {
            ~CloseLog() { logging::close(); }
        } close_log;

        SoftHsmStore store;
        make_token(store, "first");
        const std::filesystem::path second = make_token(store, "second");
        SettingsFolder settings;
        RunningWindow running({softhsm_module}, follow_software_tokens_at_every_look);
        Window* window = running.window;
        Keygen& keygen = *window->w;

        QTRY_COMPARE_WITH_TIMEOUT(listed(keygen).size(), 2, 30000);
        keygen.tokens->setCurrentIndex(listed(keygen).indexOf("second"));
        auto* start = qobject_cast<QPushButton*>(cell(keygen, 2));
        QVERIFY(start && start->isEnabled());

        std::filesystem::remove_all(second);
        QTRY_COMPARE_WITH_TIMEOUT(listed(keygen), QStringList{"first"}, follow_limit_ms);
        QCOMPARE(keygen.tokens->currentIndex(), -1);
        QCOMPARE(chosen(keygen), QString());
        QVERIFY(!start->isEnabled());
        // Looks go on meanwhile; nothing chooses for the user.
        QTest::qWait(1500);
        QCOMPARE(keygen.tokens->currentIndex(), -1);
        QVERIFY(!start->isEnabled());

        // The user picks the one left from the keyboard and starts: the worker opens it.
        DialogAnswerer answerer(keygen.w);
        bool asked = false;
        answerer.answer_all([&](QWidget* dialog) {
            if (!qobject_cast<QInputDialog*>(dialog)) {
                dialog->close();
                return;
            }
            asked = true;
            DialogAnswerer::reject_input(dialog);
        });
        keygen.tokens->setFocus();
        QTest::keyClick(keygen.tokens, Qt::Key_Down);
        QCOMPARE(chosen(keygen), QString("first"));
        QVERIFY(start->isEnabled());
        start->click();
        QTRY_VERIFY_WITH_TIMEOUT(asked, 30000);
        const std::string log = read_file(work.path() / "keygen.log");
        QVERIFY2(log.find("Using token first ") != std::string::npos, log.c_str());
    }
};

QTEST_MAIN(TokenArrivalTest)
#include "token_arrival_test.moc"
