// The options, advanced options and About windows over the settings store, with
// the API key kept in a Secret Service (a private, unlocked GNOME keyring) or, on
// Windows, in the user's credential store (of the tests' own wine prefix).

#include "ui/options_fixture.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QRegularExpression>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QSpinBox>
#include <QTimer>
#include <QtTest>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <map>
#include <thread>
#include <optional>

#ifndef _WIN32
#include <unistd.h>
#endif

using namespace options_test;

namespace {

#ifndef _WIN32
// The process that holds the Secret Service's name on the session bus; 0 for none.
pid_t secret_service_pid()
{
    QProcess ask;
    ask.start(QStringLiteral("dbus-send"),
              {QStringLiteral("--session"), QStringLiteral("--print-reply"), QStringLiteral("--dest=org.freedesktop.DBus"),
               QStringLiteral("/org/freedesktop/DBus"), QStringLiteral("org.freedesktop.DBus.GetConnectionUnixProcessID"),
               QStringLiteral("string:org.freedesktop.secrets")});
    ask.waitForFinished(10000);
    const QString reply = QString::fromUtf8(ask.readAllStandardOutput());
    const int at = reply.indexOf(QStringLiteral("uint32 "));
    return at < 0 ? 0 : static_cast<pid_t>(reply.mid(at + 7).trimmed().toLong());
}

bool secret_service_running()
{
    return secret_service_pid() != 0;
}

// Ends the daemon that holds the Secret Service's name, by its process ID.
bool end_secret_service()
{
    const pid_t pid = secret_service_pid();
    if (pid == 0 || ::kill(pid, SIGTERM) != 0)
        return false;
    return QTest::qWaitFor([] { return !secret_service_running(); }, 10000);
}
#endif

QWidget* widget_at(QWidget* window, int row, int column)
{
    auto* grid = qobject_cast<QGridLayout*>(window->layout());
    QLayoutItem* item = grid ? grid->itemAtPosition(row, column) : nullptr;
    return item ? item->widget() : nullptr;
}

QString label_at(QWidget* window, int row, int column)
{
    auto* label = qobject_cast<QLabel*>(widget_at(window, row, column));
    return label ? label->text() : QStringLiteral("<no label>");
}

QStringList items_of(QComboBox* box)
{
    QStringList items;
    for (int i = 0; i < box->count(); ++i)
        items << box->itemText(i);
    return items;
}

// Plays the worker while an options window closes. The command channel is full
// when the close begins, so the "getAPIVersion" that the user interface sends
// waits in its outbox until this side takes a string. A query started by
// that command therefore reads what the worker record holds once the new host is
// in it: that is the moment noted.
class WorkerSide {
public:
    struct Seen {
        std::string api_key;
        std::string api_host;
    };

    WorkerSide(Window& window, std::optional<std::string> new_host)
        : worker_(window.w->worker), outbox_(*window.w->outbox)
    {
        for (std::size_t i = 0; i < command_channel_capacity; ++i)
            window.w->send({filler});
        thread_ = std::thread([this, new_host] {
            if (new_host) {
                auto deadline = std::chrono::steady_clock::now() + 10s;
                while (worker_.api_host.get() != *new_host && std::chrono::steady_clock::now() < deadline)
                    std::this_thread::sleep_for(1ms);
                seen_ = Seen{worker_.api_key.get().reveal(), worker_.api_host.get()};
            }
            for (;;) {
                auto name = worker_.master.receive_for(20ms);
                if (name && *name != filler)
                    commands_.push_back(*name);
                else if (!name && stop_)
                    return;
            }
        });
    }
    ~WorkerSide() { stop(); }

    // Everything sent before the call has been taken once this returns.
    void stop()
    {
        // The outbox's own timer does not run while the test waits here.
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (outbox_.waiting() > 0 && std::chrono::steady_clock::now() < deadline) {
            outbox_.flush();
            std::this_thread::sleep_for(1ms);
        }
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    const std::vector<std::string>& commands() const { return commands_; }
    const std::optional<Seen>& seen() const { return seen_; }

private:
    static constexpr const char* filler = "filler";
    PKCS11Worker& worker_;
    CommandOutbox& outbox_;
    std::atomic<bool> stop_ = false;
    std::optional<Seen> seen_;
    std::vector<std::string> commands_;
    std::thread thread_;
};

}

class OptionsWindowsTest : public QObject {
    Q_OBJECT

    std::unique_ptr<SettingsFolder> store;
    std::vector<Window*> windows;

    // The windows as at program start; unless told otherwise, once the credential
    // store has answered the read of a stored key.
    Window& start(bool await_key = true)
    {
        windows.push_back(start_window().window);
        if (await_key)
            await_stored_key(*windows.back());
        return *windows.back();
    }

private slots:
    void init()
    {
        store = std::make_unique<SettingsFolder>();
        clear_keyring();
    }

    void cleanup()
    {
        for (Window* window : windows)
            retire(*window);
        windows.clear();
        store.reset();
    }

    void firstStartShowsTheDefaults()
    {
        StartedWindow started = start_window();
        windows.push_back(started.window);
        Window& window = *started.window;
        QCOMPARE(started.startup_commands, (std::vector<std::string>{"findPKCS11Lib", "getAPIVersion"}));

        QCOMPARE(window.w->worker.api_host.get(), std::string(ORMELID_DEFAULT_API_HOST));
        QVERIFY(window.w->worker.api_key.get().empty());
        QCOMPARE(window.w->legacy_ra, true);
        QCOMPARE(window.w->default_key, QStringLiteral("RSA"));
        QCOMPARE(window.w->rsa_length, QStringLiteral("2048"));
        QCOMPARE(window.w->ecdsa_curve, QStringLiteral("P-256"));
        QCOMPARE(window.w->rsa, true);
        QCOMPARE(window.w->ecdsa, false);
        QCOMPARE(window.w->additional_keys, 0);
        QCOMPARE(window.w->csr_only, false);
        QCOMPARE(window.w->sign, true);
        QCOMPARE(window.w->encrypt, true);
        QCOMPARE(window.w->wrap, true);

        // The options window, cell by cell.
        QWidget* options = window.options;
        QCOMPARE(options->windowTitle(), QStringLiteral("Επιλογές"));
        QVERIFY(options->isHidden());
        QVERIFY(options->parent() == nullptr);
        QCOMPARE(label_at(options, 0, 0), QStringLiteral("Τερματικό API:"));
        QCOMPARE(widget_at(options, 0, 1), window.api_host);
        QCOMPARE(window.api_host->text(), QStringLiteral(ORMELID_DEFAULT_API_HOST));
        QCOMPARE(widget_at(options, 1, 0), window.legacyRACheckBox);
        QCOMPARE(window.legacyRACheckBox->text(), QStringLiteral("Χρήση legacy RA"));
        QCOMPARE(window.legacyRACheckBox->checkState(), Qt::Checked);
        // Below the host; shown where the program follows the system's proxy settings,
        // which Linux has none of.
        QCOMPARE(widget_at(options, 1, 1), window.systemProxyCheckBox);
        QCOMPARE(window.systemProxyCheckBox->text(), QStringLiteral("Χρήση του διακομιστή μεσολάβησης του συστήματος"));
        QCOMPARE(window.systemProxyCheckBox->checkState(), Qt::Unchecked);
#ifdef _WIN32
        QVERIFY(!window.systemProxyCheckBox->isHidden());
#else
        QVERIFY(window.systemProxyCheckBox->isHidden());
#endif
        QCOMPARE(window.w->worker.system_proxy.get(), false);
        QCOMPARE(label_at(options, 2, 0), QStringLiteral("Κλειδί API:"));
        QCOMPARE(widget_at(options, 2, 1), window.api_key);
        QCOMPARE(window.api_key->text(), QString());
        QCOMPARE(window.api_key->echoMode(), QLineEdit::Password);
        QCOMPARE(label_at(options, 3, 0), QStringLiteral("Προεπιλεγμένο είδος κλειδιού:"));
        QCOMPARE(widget_at(options, 3, 1), window.defKeyComboBox);
        QCOMPARE(items_of(window.defKeyComboBox), (QStringList{"RSA", "ECDSA"}));
        QCOMPARE(window.defKeyComboBox->currentText(), QStringLiteral("RSA"));
        QCOMPARE(label_at(options, 4, 0), QStringLiteral("Μήκος RSA κλειδιών:"));
        QCOMPARE(widget_at(options, 4, 1), window.RSAlengthCB);
        QCOMPARE(items_of(window.RSAlengthCB), (QStringList{"2048", "3072", "4096"}));
        QCOMPARE(window.RSAlengthCB->currentText(), QStringLiteral("2048"));
        QCOMPARE(label_at(options, 5, 0), QStringLiteral("Καμπύλη ECDSA κλειδιών:"));
        QCOMPARE(widget_at(options, 5, 1), window.ECcurveCB);
        QCOMPARE(items_of(window.ECcurveCB), (QStringList{"P-256", "P-384"}));
        QCOMPARE(window.ECcurveCB->currentText(), QStringLiteral("P-256"));
        for (QComboBox* box : {window.defKeyComboBox, window.RSAlengthCB, window.ECcurveCB})
            QVERIFY(!box->isEditable());
        QCOMPARE(widget_at(options, 6, 0), window.RSACheckBox);
        QCOMPARE(window.RSACheckBox->text(), QStringLiteral("Δημιουργία RSA κλειδιού(-ών)"));
        QCOMPARE(window.RSACheckBox->checkState(), Qt::Checked);
        QCOMPARE(widget_at(options, 7, 0), window.ECDSACheckBox);
        QCOMPARE(window.ECDSACheckBox->text(), QStringLiteral("Δημιουργία ECDSA κλειδιού(-ών)"));
        QCOMPARE(window.ECDSACheckBox->checkState(), Qt::Unchecked);
        QCOMPARE(label_at(options, 8, 0), QStringLiteral("CSR για μελλοντική χρήση:"));
        QCOMPARE(widget_at(options, 8, 1), window.CSRSpinBox);
        QCOMPARE(window.CSRSpinBox->value(), 0);
        QCOMPARE(window.CSRSpinBox->minimum(), 0);
        QCOMPARE(window.CSRSpinBox->maximum(), 99);
        QCOMPARE(window.CSRSpinBox->singleStep(), 1);
        QCOMPARE(widget_at(options, 9, 0), window.CSRCheckBox);
        QCOMPARE(window.CSRCheckBox->text(), QStringLiteral("Δημιουργία μόνο του/-ων CSR"));
        QCOMPARE(window.CSRCheckBox->checkState(), Qt::Unchecked);
        for (int row : {6, 7, 9})
            QCOMPARE(widget_at(options, row, 1), nullptr);

        // The advanced options window.
        QWidget* advanced = window.advanced_options;
        QCOMPARE(advanced->windowTitle(), QStringLiteral("Προηγμένες Επιλογές"));
        QVERIFY(advanced->isHidden());
        QCOMPARE(label_at(advanced, 0, 0), QStringLiteral("Δυνατότητες κλειδιών:"));
        QCOMPARE(widget_at(advanced, 1, 0), window.SignCheckBox);
        QCOMPARE(widget_at(advanced, 1, 1), window.EncryptCheckBox);
        QCOMPARE(widget_at(advanced, 1, 2), window.WrapCheckBox);
        QCOMPARE(window.SignCheckBox->text(), QStringLiteral("Υπογραφή"));
        QCOMPARE(window.EncryptCheckBox->text(), QStringLiteral("Kρυπτογράφηση"));
        QCOMPARE(window.EncryptCheckBox->text().at(0), QChar(0x004B));
        QCOMPARE(window.WrapCheckBox->text(), QStringLiteral("Αναδίπλωση"));
        for (QCheckBox* box : {window.SignCheckBox, window.EncryptCheckBox, window.WrapCheckBox})
            QCOMPARE(box->checkState(), Qt::Checked);

        // The About window, before any version has come.
        QWidget* about = window.about;
        QCOMPARE(about->windowTitle(), QStringLiteral("Πληροφορίες"));
        QVERIFY(about->isHidden());
        QCOMPARE(label_at(about, 0, 0), QStringLiteral("Έκδοση: 0.6.0"));
        // The commit built from, or a build outside git that says so.
        QRegularExpression revision(QStringLiteral("^Revision: ([0-9a-f]{8}|άγνωστη \\(build εκτός git\\))$"));
        QVERIFY2(revision.match(label_at(about, 1, 0)).hasMatch(), qPrintable(label_at(about, 1, 0)));
        QCOMPARE(label_at(about, 4, 0), QStringLiteral("Άδεια χρήσης: EUPL-1.2"));
        QCOMPARE(static_cast<QGridLayout*>(about->layout())->count(), 3);
        // Shown, it is wider than its lines need: room for the title in the window
        // manager's bold face beside the title bar's buttons.
        about->show();
        QVERIFY2(about->width() > about->layout()->minimumSize().width(),
                 qPrintable(QStringLiteral("%1 <= %2").arg(about->width()).arg(about->layout()->minimumSize().width())));
        about->hide();
    }

    // Only what the user changed is kept: the defaults stay out of the user's file,
    // so that a default changed later still reaches them.
    void closingWithoutChangesWritesNothingAndSendsNothing()
    {
        Window& window = start();
        close_window(window.options);
        close_window(window.advanced_options);
        QVERIFY(window.options->isHidden());
        window.settings->sync();
#ifndef _WIN32
        QVERIFY(!std::filesystem::exists(store->file()));
#endif
        QCOMPARE(window.settings->allKeys(), QStringList());
        QCOMPARE(drain_commands(window), std::vector<std::string>{});
        // An empty key is nothing to keep.
        QCOMPARE(keyring_entry(), std::nullopt);
    }

    // Both windows share one handler: whichever closes, every widget of both is copied.
    void closingEitherWindowSavesBoth_data()
    {
        QTest::addColumn<QString>("closed");
        QTest::newRow("options") << QStringLiteral("options");
        QTest::newRow("advanced options") << QStringLiteral("advanced_options");
    }

    void closingEitherWindowSavesBoth()
    {
        QFETCH(QString, closed);
        Window& window = start();
        window.legacyRACheckBox->setChecked(false);
        window.defKeyComboBox->setCurrentText(QStringLiteral("ECDSA"));
        window.RSAlengthCB->setCurrentText(QStringLiteral("4096"));
        window.ECcurveCB->setCurrentText(QStringLiteral("P-384"));
        window.RSACheckBox->setChecked(false);
        window.ECDSACheckBox->setChecked(true);
        window.CSRSpinBox->setValue(7);
        window.CSRCheckBox->setChecked(true);
        window.SignCheckBox->setChecked(false);
        window.EncryptCheckBox->setChecked(false);
        window.WrapCheckBox->setChecked(true);
        window.systemProxyCheckBox->setChecked(true);

        close_window(closed == QLatin1String("options") ? window.options : window.advanced_options);

        QCOMPARE(window.w->legacy_ra, false);
        QCOMPARE(window.w->default_key, QStringLiteral("ECDSA"));
        QCOMPARE(window.w->rsa_length, QStringLiteral("4096"));
        QCOMPARE(window.w->ecdsa_curve, QStringLiteral("P-384"));
        QCOMPARE(window.w->rsa, false);
        QCOMPARE(window.w->ecdsa, true);
        QCOMPARE(window.w->additional_keys, 7);
        QCOMPARE(window.w->csr_only, true);
        QCOMPARE(window.w->sign, false);
        QCOMPARE(window.w->encrypt, false);
        QCOMPARE(window.w->wrap, true);
        QCOMPARE(window.w->worker.system_proxy.get(), true);
        // The host, the key and "wrap" kept their defaults.
        QCOMPARE(stored_file(window), std::string("[General]\n"
                                                  "additional_keys=7\n"
                                                  "csr_only=true\n"
                                                  "default_key=ECDSA\n"
                                                  "ecdsa=true\n"
                                                  "ecdsa_curve=P-384\n"
                                                  "encrypt=false\n"
                                                  "legacy_ra=false\n"
                                                  "rsa=false\n"
                                                  "rsa_length=4096\n"
                                                  "sign=false\n"
                                                  "system_proxy=true\n"));
        QCOMPARE(drain_commands(window), std::vector<std::string>{});
    }

    // The version query goes out only when the host changed, and by then the worker
    // record already holds the new host and the new key.
    void versionQueryFollowsAHostChange_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("key");
        QTest::addColumn<bool>("queried");
        const QString host = QStringLiteral(ORMELID_DEFAULT_API_HOST);
        QTest::newRow("nothing changed") << host << QString() << false;
        QTest::newRow("key only") << host << QStringLiteral("new-key") << false;
        QTest::newRow("host only") << QStringLiteral("ca.test.invalid") << QString() << true;
        QTest::newRow("host and key") << QStringLiteral("ca.test.invalid:8443") << QStringLiteral("new-key")
                                      << true;
        QTest::newRow("host differs in case only") << host.toUpper() << QStringLiteral("k") << true;
        QTest::newRow("host emptied") << QString() << QStringLiteral("k") << true;
    }

    void versionQueryFollowsAHostChange()
    {
        QFETCH(QString, host);
        QFETCH(QString, key);
        QFETCH(bool, queried);
        Window& window = start();
        window.api_host->setText(host);
        window.api_key->setText(key);

        WorkerSide worker(window, queried ? std::optional(host.toStdString()) : std::nullopt);
        close_window(window.options);
        worker.stop();

        QCOMPARE(worker.commands(), queried ? std::vector<std::string>{"getAPIVersion"}
                                            : std::vector<std::string>{});
        if (queried) {
            QVERIFY(worker.seen());
            QCOMPARE(QString::fromStdString(worker.seen()->api_host), host);
            QCOMPARE(QString::fromStdString(worker.seen()->api_key), key);
        }
        QCOMPARE(QString::fromStdString(window.w->worker.api_host.get()), host);
        QCOMPARE(QString::fromStdString(window.w->worker.api_key.get().reveal()), key);
    }

    void anEmptiedHostStaysEmptyAfterARestart()
    {
        Window& first = start();
        first.api_host->clear();
        close_window(first.options);
        QVERIFY(stored_file(first).find("\napi_host=\n") != std::string::npos);

        Window& second = start();
        QCOMPARE(second.w->worker.api_host.get(), std::string());
        QCOMPARE(second.api_host->text(), QString());
    }

    // A stored text that is no item of its combo box: the box shows its first item,
    // the field keeps the stored text until a close replaces it with the box's text.
    void unknownChoiceShowsTheFirstItemUntilAClose_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("shown");
        QTest::newRow("rsa_length 1024") << "rsa_length" << "1024" << "2048";
        QTest::newRow("default_key DSA") << "default_key" << "DSA" << "RSA";
        QTest::newRow("ecdsa_curve lower case") << "ecdsa_curve" << "p-384" << "P-256";
    }

    void unknownChoiceShowsTheFirstItemUntilAClose()
    {
        QFETCH(QString, key);
        QFETCH(QString, stored);
        QFETCH(QString, shown);
        store->write((key + "=" + stored + "\n").toStdString());
        Window& window = start();
        auto field = [&]() -> QString& {
            return key == "rsa_length" ? window.w->rsa_length
                 : key == "default_key" ? window.w->default_key
                                        : window.w->ecdsa_curve;
        };
        QComboBox* box = key == "rsa_length" ? window.RSAlengthCB
                       : key == "default_key" ? window.defKeyComboBox
                                              : window.ECcurveCB;
        QCOMPARE(box->currentText(), shown);
        QCOMPARE(box->currentIndex(), 0);
        QCOMPARE(field(), stored);

        close_window(window.advanced_options);
        QCOMPARE(field(), shown);
        QCOMPARE(window.settings->value(key).toString(), shown);
    }

    // Values that another program or a hand edit left in the store: read with the
    // toolkit's conversions, never replaced by the defaults.
    void oddStoredValuesAreReadByConversion_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QVariant>("field");
        QTest::addColumn<QVariant>("widget");
        QTest::newRow("bool 0") << "legacy_ra=0" << "legacy_ra" << QVariant(false) << QVariant(false);
        QTest::newRow("bool false") << "legacy_ra=false" << "legacy_ra" << QVariant(false) << QVariant(false);
        QTest::newRow("bool FALSE") << "sign=FALSE" << "sign" << QVariant(false) << QVariant(false);
        QTest::newRow("bool empty") << "wrap=" << "wrap" << QVariant(false) << QVariant(false);
        QTest::newRow("bool yes") << "ecdsa=yes" << "ecdsa" << QVariant(true) << QVariant(true);
        QTest::newRow("bool no") << "csr_only=no" << "csr_only" << QVariant(true) << QVariant(true);
        QTest::newRow("bool 2") << "encrypt=2" << "encrypt" << QVariant(true) << QVariant(true);
        QTest::newRow("int abc") << "additional_keys=abc" << "additional_keys" << QVariant(0) << QVariant(0);
        QTest::newRow("int 150") << "additional_keys=150" << "additional_keys" << QVariant(150) << QVariant(99);
        QTest::newRow("int -5") << "additional_keys=-5" << "additional_keys" << QVariant(-5) << QVariant(0);
        QTest::newRow("int 42") << "additional_keys=42" << "additional_keys" << QVariant(42) << QVariant(42);
        QTest::newRow("empty host") << "api_host=" << "api_host" << QVariant(QString()) << QVariant(QString());
        QTest::newRow("empty key type") << "default_key=" << "default_key" << QVariant(QString())
                                        << QVariant(QStringLiteral("RSA"));
    }

    void oddStoredValuesAreReadByConversion()
    {
        QFETCH(QString, line);
        QFETCH(QString, key);
        QFETCH(QVariant, field);
        QFETCH(QVariant, widget);
        store->write((line + "\n").toStdString());
        Window& window = start();
        Keygen& w = *window.w;

        const std::map<QString, std::pair<bool, QCheckBox*>> flags{
            {"legacy_ra", {w.legacy_ra, window.legacyRACheckBox}}, {"rsa", {w.rsa, window.RSACheckBox}},
            {"ecdsa", {w.ecdsa, window.ECDSACheckBox}},           {"csr_only", {w.csr_only, window.CSRCheckBox}},
            {"sign", {w.sign, window.SignCheckBox}},              {"encrypt", {w.encrypt, window.EncryptCheckBox}},
            {"wrap", {w.wrap, window.WrapCheckBox}}};
        if (auto flag = flags.find(key); flag != flags.end()) {
            QCOMPARE(QVariant(flag->second.first), field);
            QCOMPARE(QVariant(flag->second.second->isChecked()), widget);
        } else if (key == "additional_keys") {
            QCOMPARE(QVariant(static_cast<int>(w.additional_keys)), field);
            QCOMPARE(QVariant(window.CSRSpinBox->value()), widget);
        } else if (key == "api_host") {
            QCOMPARE(QVariant(QString::fromStdString(w.worker.api_host.get())), field);
            QCOMPARE(QVariant(window.api_host->text()), widget);
        } else {
            QCOMPARE(QVariant(w.default_key), field);
            QCOMPARE(QVariant(window.defKeyComboBox->currentText()), widget);
        }
    }

    void aCountOutsideTheRangeIsClampedAtTheNextClose()
    {
        store->write("additional_keys=150\n");
        Window& window = start();
        QCOMPARE(window.w->additional_keys, 150);
        close_window(window.options);
        QCOMPARE(window.w->additional_keys, 99);
        QCOMPARE(window.settings->value(QStringLiteral("additional_keys")).toInt(), 99);
    }

    void closingAboutChangesNothing()
    {
        // A plain-text key too: only a save may move it.
        store->write("api_key=plain-key\nlegacy_ra=false\nrsa_length=1024\nadditional_keys=150\n");
        const std::string before = store->contents();
        Window& window = start();
        window.api_host->setText(QStringLiteral("ca.test.invalid"));
        window.SignCheckBox->setChecked(false);

        close_window(window.about);
        QVERIFY(window.about->isHidden());
        QCOMPARE(stored_file(window), before);
        QCOMPARE(window.w->worker.api_host.get(), std::string(ORMELID_DEFAULT_API_HOST));
        QCOMPARE(window.w->sign, true);
        QCOMPARE(window.w->rsa_length, QStringLiteral("1024"));
        QCOMPARE(window.w->additional_keys, 150);
        QCOMPARE(drain_commands(window), std::vector<std::string>{});
        QCOMPARE(keyring_entry(), std::nullopt);
    }

    // Closing a window does not wait for the credential store: nothing else runs
    // inside the close (no poll tick, so no wizard dialog), the window is gone at
    // once, and the key reaches the keyring afterwards in the program's own loop.
    void closingReturnsBeforeTheCredentialStoreAnswers()
    {
        Window& window = start();
        window.api_key->setText(QStringLiteral("late-key"));
        window.options->show();
        bool closing = true;
        bool ran_inside_close = false;
        QTimer::singleShot(0, [&] { ran_inside_close = closing; });
        window.options->close();
        closing = false;
        QVERIFY(window.options->isHidden());
        QVERIFY(!ran_inside_close);
        QCOMPARE(secret_store::writes_in_flight(), 1);
        QTRY_COMPARE_WITH_TIMEOUT(secret_store::writes_in_flight(), 0, 30000);
        QCOMPARE(keyring_entry(), std::optional<QString>(QStringLiteral("late-key")));
    }

    // Quitting right after a close waits for the keyring write that the close began.
    void quittingWaitsForAKeyBeingStored()
    {
        Window& window = start();
        window.api_key->setText(QStringLiteral("quit-key"));
        window.options->show();
        window.options->close();
        QCOMPARE(secret_store::writes_in_flight(), 1);
        // No worker here: its part of the quit gives up at once.
        on_quit(window, std::chrono::milliseconds(0));
        QCOMPARE(secret_store::writes_in_flight(), 0);
        QCOMPARE(keyring_entry(), std::optional<QString>(QStringLiteral("quit-key")));
    }

    // Closing the main window closes an options window left open, which saves it,
    // so that no window is left to keep the program running.
    void closingTheMainWindowSavesAndClosesTheOthers()
    {
        Window& window = start();
        window.mw->show();
        window.options->show();
        window.about->show();
        window.CSRSpinBox->setValue(5);
        window.mw->close();
        QVERIFY(QTest::qWaitFor([] { return secret_store::writes_in_flight() == 0; }, 30000));
        for (QWidget* top : QApplication::topLevelWidgets())
            QVERIFY2(!top->isVisible(), qPrintable(top->windowTitle()));
        QCOMPARE(window.w->additional_keys, 5);
        QVERIFY(stored_file(window).find("\nadditional_keys=5\n") != std::string::npos);
    }

    void theKeyRoundTripsThroughTheKeyringOnly()
    {
        const QString key = QStringLiteral("k3y-Ωμέγα #1");
        Window& first = start();
        first.api_key->setText(key);
        close_window(first.options);

        QCOMPARE(keyring_entry(), std::optional<QString>(key));
        std::string file = stored_file(first);
        QVERIFY(file.find("\napi_key=\n") != std::string::npos);
        QVERIFY(file.find(key.toStdString()) == std::string::npos);
        QVERIFY(file.find("k3y") == std::string::npos);

        // The windows show before the credential store answers; the key field opens
        // when it has.
        Window& second = start(false);
        QVERIFY(second.w->worker.api_key.expected());
        QVERIFY(!second.api_key->isEnabled());
        await_stored_key(second);
        QCOMPARE(QString::fromStdString(second.w->worker.api_key.get().reveal()), key);
        QCOMPARE(second.api_key->text(), key);
        QVERIFY(second.api_key->isEnabled());
        QCOMPARE(second.api_key->echoMode(), QLineEdit::Password);

        // Emptying the key removes it from the keyring; the next start has none.
        second.api_key->clear();
        close_window(second.advanced_options);
        QCOMPARE(keyring_entry(), std::nullopt);
        Window& third = start();
        QVERIFY(third.w->worker.api_key.get().empty());
        QVERIFY(third.api_key->isEnabled());
    }

    // Options closed before the stored key has arrived leave it as it is, and the key
    // that then arrives is the one in use.
    void closingBeforeTheStoredKeyArrivesKeepsIt()
    {
        const QString key = QStringLiteral("kept-key");
        Window& first = start();
        first.api_key->setText(key);
        close_window(first.options);

        Window& second = start(false);
        QVERIFY(second.w->worker.api_key.expected());
        close_window(second.options);
        await_stored_key(second);
        QCOMPARE(keyring_entry(), std::optional<QString>(key));
        QCOMPARE(QString::fromStdString(second.w->worker.api_key.get().reveal()), key);
        QCOMPARE(second.api_key->text(), key);
    }

    void aPlainTextKeyIsUsedAndMovedAtTheNextSave()
    {
        store->write("api_key=plain-key\n");
        Window& first = start();
        QCOMPARE(first.w->worker.api_key.get().reveal(), std::string("plain-key"));
        QCOMPARE(first.api_key->text(), QStringLiteral("plain-key"));
        QCOMPARE(keyring_entry(), std::nullopt);

        close_window(first.options);
        QCOMPARE(keyring_entry(), std::optional<QString>(QStringLiteral("plain-key")));
        std::string file = stored_file(first);
        QVERIFY(file.find("plain-key") == std::string::npos);
        QVERIFY(file.find("\napi_key=\n") != std::string::npos);

        Window& second = start();
        QCOMPARE(second.w->worker.api_key.get().reveal(), std::string("plain-key"));
    }

    // A plain-text value left by an older version is newer than what the keyring
    // holds: that version could not have read the keyring entry.
    void aPlainTextKeyWinsOverTheKeyring()
    {
        Window& first = start();
        first.api_key->setText(QStringLiteral("keyring-key"));
        close_window(first.options);
        first.settings->setValue(QStringLiteral("api_key"), QStringLiteral("plain-key"));
        first.settings->sync();

        Window& second = start();
        QCOMPARE(second.w->worker.api_key.get().reveal(), std::string("plain-key"));
        close_window(second.options);
        QCOMPARE(keyring_entry(), std::optional<QString>(QStringLiteral("plain-key")));
    }

    // A read that the credential store refuses is no empty key: closing the options
    // windows afterwards, with the store open again, leaves the stored key alone.
    // The keyring daemon is ended, so the read has the bus start another, whose
    // keyring stays locked (no display for its unlock prompt); then an unlocked one
    // takes its place, as when the user unlocks the store later. Runs last: it
    // replaces the session's keyring daemon.
    void aRefusedReadKeepsTheStoredKey()
    {
#ifdef _WIN32
        QSKIP("the keyring daemon that is ended and replaced here is the Linux desktop's");
#else
        Window& first = start();
        first.api_key->setText(QStringLiteral("kept-key"));
        close_window(first.options);
        QCOMPARE(keyring_entry(), std::optional<QString>(QStringLiteral("kept-key")));

        const auto daemon = static_cast<pid_t>(std::atol(std::getenv("ORMELID_KEYRING_PID")));
        QCOMPARE(::kill(daemon, SIGTERM), 0);
        QVERIFY(QTest::qWaitFor([&] { return !secret_service_running(); }, 10000));

        Window& second = start();
        QVERIFY(second.w->worker.api_key.get().empty());
        QVERIFY(second.api_key->isEnabled());

        // The locked daemon that the read started gives way to an unlocked one.
        QVERIFY(end_secret_service());
        QProcess unlocked;
        unlocked.start(QStringLiteral("gnome-keyring-daemon"),
                       {QStringLiteral("--foreground"), QStringLiteral("--unlock"),
                        QStringLiteral("--components=secrets")});
        QVERIFY(unlocked.waitForStarted());
        unlocked.write("test");
        unlocked.closeWriteChannel();
        QVERIFY(QTest::qWaitFor([] { return secret_service_running(); }, 10000));
        close_window(second.options);
        close_window(second.advanced_options);
        QVERIFY(second.settings->value(QStringLiteral("api_key")).toString().isEmpty());
        QCOMPARE(keyring_entry(), std::optional<QString>(QStringLiteral("kept-key")));
        unlocked.terminate();
        unlocked.waitForFinished(10000);
#endif
    }
};

int main(int argc, char** argv)
{
    enter_private_keyring(argc, argv);
    // Windows has its own platform only: the tests' wine prefix shows no window.
#ifndef _WIN32
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
#endif
    QApplication app(argc, argv);
    OptionsWindowsTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "options_windows_test.moc"
