// The API key when no credential store can be reached (no session bus, so no
// Secret Service): it works for the run, is never written in the clear, and the
// run logs one warning that names no key.

#include "ui/options_fixture.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>
#include <QTimer>
#include <QtTest>

#include <cstdlib>

using namespace options_test;

namespace {

const std::string warning = "No credential store available: the API key is kept for this run only\n";

// The warning and, on the line after it, the credential store's reason.
bool is_the_warning(const std::string& messages)
{
    return messages.rfind(warning, 0) == 0 && messages.size() > warning.size() &&
           messages.find('\n', warning.size()) == messages.size() - 1;
}

}

// The test functions run in order and share one run's log: the warning is logged
// once per run, so the last function looks at the whole log.
class ApiKeyWithoutKeyringTest : public QObject {
    Q_OBJECT

    std::unique_ptr<LogCapture> log;
    std::unique_ptr<SettingsFolder> store;
    std::vector<Window*> windows;

    Window& start()
    {
        windows.push_back(start_window().window);
        await_stored_key(*windows.back());
        return *windows.back();
    }

private slots:
    void initTestCase() { log = std::make_unique<LogCapture>(); }

    void init() { store = std::make_unique<SettingsFolder>(); }

    void cleanup()
    {
        for (Window* window : windows)
            retire(*window);
        windows.clear();
        store.reset();
    }

    void aTypedKeyWorksForThisRunOnly()
    {
        Window& first = start();
        QVERIFY(first.w->worker.api_key.get().empty());
        // Settings that never held a key: the start does not ask the credential store.
        QCOMPARE(log->messages(), std::string());

        first.api_key->setText(QStringLiteral("run-only-key"));
        close_window(first.options);
        // The failed write is the run's one warning.
        QVERIFY2(is_the_warning(log->messages()), log->messages().c_str());
        QCOMPARE(first.w->worker.api_key.get().reveal(), std::string("run-only-key"));
        QCOMPARE(first.api_key->text(), QStringLiteral("run-only-key"));
        // The options window says so itself, in the user's language.
        QVERIFY(!first.api_key_notice->isHidden());
        QCOMPARE(first.api_key_notice->text(),
                 QStringLiteral("Το κλειδί API δεν ήταν δυνατό να αποθηκευτεί με ασφάλεια: "
                                "θα χρησιμοποιείται μόνο μέχρι να κλείσει το πρόγραμμα."));
        close_window(first.advanced_options);
        std::string file = stored_file(first);
        QVERIFY(file.find("\napi_key=\n") != std::string::npos);
        QVERIFY(file.find("run-only-key") == std::string::npos);

        Window& second = start();
        QVERIFY(second.w->worker.api_key.get().empty());
        QCOMPARE(second.api_key->text(), QString());
    }

    // With nowhere safe to move it, a plain-text key from an older version is used
    // for the run and stays in the settings file: nothing else would hold it.
    void aPlainTextKeyStaysWithoutACredentialStore()
    {
        store->write("api_key=plain-key\n");
        Window& window = start();
        QCOMPARE(window.w->worker.api_key.get().reveal(), std::string("plain-key"));
        close_window(window.options);
        QCOMPARE(window.w->worker.api_key.get().reveal(), std::string("plain-key"));
        std::string file = stored_file(window);
        QVERIFY(file.find("\napi_key=plain-key\n") != std::string::npos);
        QVERIFY(window.api_key_notice->isHidden());
    }

    void theRunLoggedOneWarningAndNoKey()
    {
        QVERIFY2(is_the_warning(log->messages()), log->messages().c_str());
        for (const char* key : {"run-only-key", "plain-key"})
            QVERIFY2(log->text().find(key) == std::string::npos, key);
    }

    // A settings file that cannot be written is told in a warning once the window
    // has closed; the options still hold for the run.
    void settingsThatCannotBeSavedAreTold()
    {
        std::filesystem::create_directories(store->file());
        Window& window = start();
        window.CSRSpinBox->setValue(3);
        // The box is modal: it is read and answered from inside its own event loop.
        QString title, text;
        QTimer answer;
        QObject::connect(&answer, &QTimer::timeout, [&] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                title = box->windowTitle();
                text = box->text();
                box->button(QMessageBox::Ok)->click();
            }
        });
        answer.start(20);
        close_window(window.options);
        QVERIFY(QTest::qWaitFor([&] { return !title.isEmpty(); }, 10000));
        QCOMPARE(title, QStringLiteral("Αποθήκευση ρυθμίσεων"));
        QVERIFY2(text.contains(QString::fromStdString(store->file().string())), qPrintable(text));
        QCOMPARE(window.w->additional_keys, 3);
    }
};

int main(int argc, char** argv)
{
    // No session bus and no display to autolaunch one: no Secret Service at all.
    static TempDir home;
    std::filesystem::create_directory(home.path() / "run");
    std::filesystem::permissions(home.path() / "run", std::filesystem::perms::owner_all);
    setenv("HOME", home.str().c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (home.path() / "run").c_str(), 1);
    for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY"})
        unsetenv(name);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ApiKeyWithoutKeyringTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "api_key_without_keyring_test.moc"
