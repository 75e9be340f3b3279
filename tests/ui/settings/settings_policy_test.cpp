// The settings as an administrator hands them out: policies in the [Policies] group of
// the machine's settings file fix a setting, its [General] group gives defaults, and
// the user's own file keeps only what the user changed. The machine's file is read
// through $XDG_CONFIG_DIRS from a folder of the test's own; the API key's credential
// store is a private, unlocked GNOME keyring.

#include "ui/options_fixture.h"
#include "ui/settings/settings_table.h"

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QSpinBox>
#include <QtTest>

#include <map>
#include <utility>

using namespace options_test;

namespace {

const QString set_by_administrator = QStringLiteral("Η τιμή ορίστηκε από τον διαχειριστή του συστήματος.");

// The value that the wizard and the worker use, as text.
QString field_of(Window& window, const QString& key)
{
    Keygen& w = *window.w;
    const std::map<QString, QVariant> fields{
        {"api_host", QString::fromStdString(w.worker.api_host.get())},
        {"legacy_ra", w.legacy_ra},
        {"default_key", w.default_key},
        {"rsa_length", w.rsa_length},
        {"ecdsa_curve", w.ecdsa_curve},
        {"rsa", w.rsa},
        {"ecdsa", w.ecdsa},
        {"additional_keys", static_cast<qlonglong>(w.additional_keys)},
        {"csr_only", w.csr_only},
        {"sign", w.sign},
        {"encrypt", w.encrypt},
        {"wrap", w.wrap},
        {"system_proxy", w.worker.system_proxy.get()}};
    return fields.at(key).toString();
}

// Puts a value into the widget as the user would, whether or not it is open to editing.
void type_into(QWidget* widget, const QString& value)
{
    if (auto* line = qobject_cast<QLineEdit*>(widget))
        line->setText(value);
    else if (auto* box = qobject_cast<QCheckBox*>(widget))
        box->setChecked(value == QLatin1String("true"));
    else if (auto* choice = qobject_cast<QComboBox*>(widget))
        choice->setCurrentText(value);
    else
        qobject_cast<QSpinBox*>(widget)->setValue(value.toInt());
}

std::string line_of(const QString& key, const QVariant& value)
{
    return value.isValid() ? (key + "=" + value.toString() + "\n").toStdString() : std::string();
}

}

class SettingsPolicyTest : public QObject {
    Q_OBJECT

    std::unique_ptr<SettingsFolder> store;
    std::vector<Window*> windows;

    Window& start(bool await_key = true)
    {
        windows.push_back(start_window().window);
        if (await_key)
            await_stored_key(*windows.back());
        return *windows.back();
    }

    // The user's own file, as the program left it.
    QVariant user_value(Window& window, const QString& key)
    {
        window.settings->sync();
        QSettings file(QString::fromStdString(store->file().string()), QSettings::IniFormat);
        return file.contains(key) ? file.value(key) : QVariant();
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

    // One setting as the policy, the machine's default and the user's own file hold it
    // (absent where invalid), what the user then puts into its widget (nothing where
    // invalid), and what the program uses before and after the close and what it
    // leaves in the user's file (nothing where invalid).
    void whatIsUsedAndWhatIsWritten_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QVariant>("policy");
        QTest::addColumn<QVariant>("machine");
        QTest::addColumn<QVariant>("user");
        QTest::addColumn<QVariant>("typed");
        QTest::addColumn<QString>("used");
        QTest::addColumn<bool>("fixed");
        QTest::addColumn<QString>("used_after");
        QTest::addColumn<QVariant>("written");
        const QVariant none;
        auto row = [](const char* name, const char* key, QVariant policy, QVariant machine, QVariant user,
                      QVariant typed, const char* used, bool fixed, const char* used_after, QVariant written) {
            QTest::newRow(name) << QString::fromUtf8(key) << policy << machine << user << typed
                                << QString::fromUtf8(used) << fixed << QString::fromUtf8(used_after) << written;
        };
        row("built-in default", "rsa_length", none, none, none, none, "2048", false, "2048", none);
        row("machine default, untouched", "rsa_length", none, "3072", none, none, "3072", false, "3072", none);
        row("machine default, chosen again", "rsa_length", none, "3072", none, "3072", "3072", false, "3072", none);
        row("machine default, changed", "rsa_length", none, "3072", none, "4096", "3072", false, "4096", "4096");
        row("built-in default chosen over the machine's", "rsa_length", none, "3072", none, "2048", "3072", false,
            "2048", "2048");
        row("user's own over the machine's", "rsa_length", none, "3072", "4096", none, "4096", false, "4096", "4096");
        row("user's own changed to the machine's", "rsa_length", none, "3072", "4096", "3072", "4096", false, "3072",
            "3072");
        row("policy over user and machine", "rsa_length", "4096", "3072", "2048", "3072", "4096", true, "4096",
            "2048");
        row("policy that the box lacks", "rsa_length", "1024", none, none, none, "1024", true, "1024", none);
        row("flag: machine default, untouched", "legacy_ra", none, "false", none, none, "false", false, "false", none);
        row("flag: machine default, changed", "legacy_ra", none, "false", none, "true", "false", false, "true",
            "true");
        row("flag: policy as a number", "legacy_ra", "0", none, "true", "true", "false", true, "false", "true");
        row("flag: odd machine text", "sign", none, "no", none, none, "true", false, "true", none);
        row("number: machine default, changed", "additional_keys", none, "5", none, "7", "5", false, "7", "7");
        row("number: policy beyond the spin box", "additional_keys", "150", none, none, none, "150", true, "150",
            none);
        row("text: machine host emptied", "api_host", none, "ca.machine.test", none, "", "ca.machine.test", false, "",
            "");
        row("text: policy host", "api_host", "ca.policy.test", none, "ca.user.test", "ca.typed.test",
            "ca.policy.test", true, "ca.policy.test", "ca.user.test");
        row("system proxy by policy", "system_proxy", "true", none, none, "false", "true", true, "true", none);
        row("advanced window by policy", "wrap", "false", "true", none, "true", "false", true, "false", none);
    }

    void whatIsUsedAndWhatIsWritten()
    {
        QFETCH(QString, key);
        QFETCH(QVariant, policy);
        QFETCH(QVariant, machine);
        QFETCH(QVariant, user);
        QFETCH(QVariant, typed);
        QFETCH(QString, used);
        QFETCH(bool, fixed);
        QFETCH(QString, used_after);
        QFETCH(QVariant, written);
        store->write_machine(line_of(key, machine), line_of(key, policy));
        store->write(line_of(key, user));

        Window& window = start();
        QCOMPARE(field_of(window, key), used);
        QWidget* widget = widget_of(window, key);
        QCOMPARE(widget->isEnabled(), !fixed);
        if (typed.isValid())
            type_into(widget, typed.toString());
        close_window(window.options);

        QCOMPARE(field_of(window, key), used_after);
        QCOMPARE(user_value(window, key), written);
        // Nothing else was written either.
        QCOMPARE(window.settings->allKeys(), written.isValid() ? QStringList{key} : QStringList{});
    }

    // Each setting of the table reaches the program through the widget that shows it.
    void everySettingHasItsWidget()
    {
        Window& window = start();
        const std::vector<OptionField> fields = window.option_fields();
        QCOMPARE(fields.size(), settings_table().size());
        for (std::size_t i = 0; i < fields.size(); ++i) {
            const QString& key = settings_table()[i].key;
            QCOMPARE(fields[i].setting.key, key);
            QVERIFY2(fields[i].widget == widget_of(window, key), qPrintable(key));
        }
    }

    // A user who never touched a setting gets the machine's default as it is at each
    // start, not as it was when an options window first closed.
    void aChangedMachineDefaultReachesTheUser()
    {
        store->write_machine("additional_keys=5\n");
        Window& first = start();
        close_window(first.options);
        close_window(first.advanced_options);
        QCOMPARE(first.w->additional_keys, 5);

        // Of another length: the toolkit notices a changed file by its size and time.
        store->write_machine("additional_keys=12\n");
        Window& second = start();
        QCOMPARE(second.w->additional_keys, 12);
        QCOMPARE(second.CSRSpinBox->value(), 12);
    }

    // The machine's file is looked for in every configuration folder of
    // $XDG_CONFIG_DIRS, the first that holds a value giving it.
    void theMachineFileIsFoundInEveryConfigurationFolder()
    {
        store->write_machine("rsa_length=3072\n", "api_host=ca.policy.test\n");
        TempDir before;
        std::filesystem::create_directories(before.path() / "ZELKAR");
        std::ofstream(before.path() / "ZELKAR" / "ormelid.conf") << "[General]\nrsa_length=4096\n";
        EnvGuard folders("XDG_CONFIG_DIRS",
                         before.str() + ":" + store->machine_file().parent_path().parent_path().string());
        Window& window = start();
        QCOMPARE(window.w->rsa_length, QStringLiteral("4096"));
        QCOMPARE(window.w->worker.api_host.get(), std::string("ca.policy.test"));
        QVERIFY(!window.api_host->isEnabled());
    }

    // Every field that a policy fixes is closed to editing and says why, to the mouse
    // and to a screen reader; the others stay open and say nothing.
    void fixedFieldsAreClosedWithTheReason()
    {
        const QStringList fixed{"api_host", "api_key", "rsa_length", "additional_keys", "csr_only", "sign"};
        std::string policies;
        for (const QString& key : fixed)
            policies += line_of(key, key == "additional_keys" ? "3" : key == "rsa_length" ? "3072" : "x");
        store->write_machine("", policies);
        Window& window = start();
        for (const auto& [key, widget] : widgets_of(window)) {
            const bool is_fixed = fixed.contains(key);
            QVERIFY2(widget->isEnabled() == !is_fixed, qPrintable(key));
            QCOMPARE(widget->toolTip(), is_fixed ? set_by_administrator : QString());
            QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(widget);
            QVERIFY(accessible);
            QCOMPARE(accessible->text(QAccessible::Description), is_fixed ? set_by_administrator : QString());
        }
    }

    // The administrator's key is used from the policy and never reaches the user's
    // credential store: the user's own key there stays as it was, and none is added.
    void aPolicyKeyIsUsedAndNeverStored_data()
    {
        QTest::addColumn<QString>("users_own");
        QTest::newRow("user without a key") << QString();
        QTest::newRow("user with a key of their own") << QStringLiteral("user-key");
    }

    void aPolicyKeyIsUsedAndNeverStored()
    {
        QFETCH(QString, users_own);
        Window& first = start();
        first.api_key->setText(users_own);
        close_window(first.options);
        const std::optional<QString> kept = users_own.isEmpty() ? std::nullopt : std::optional(users_own);
        QCOMPARE(keyring_entry(), kept);
        const QVariant marker = user_value(first, "api_key");

        store->write_machine("", "api_key=policy-key\n");
        Window& second = start(false);
        // In use at once: the credential store is not asked.
        QVERIFY(!second.w->worker.api_key.expected());
        QCOMPARE(second.w->worker.api_key.get().reveal(), std::string("policy-key"));
        QCOMPARE(second.api_key->echoMode(), QLineEdit::Password);
        QVERIFY(!second.api_key->isEnabled());

        // A changed host has the version asked for with the policy's key, whatever
        // the closed key field was made to hold.
        drain_commands(second);
        second.api_host->setText(QStringLiteral("ca.test.invalid"));
        second.api_key->setText(QStringLiteral("typed-key"));
        close_window(second.options);
        close_window(second.advanced_options);
        QCOMPARE(drain_commands(second), std::vector<std::string>{"getAPIVersion"});
        QCOMPARE(second.w->worker.api_key.get().reveal(), std::string("policy-key"));
        QCOMPARE(keyring_entry(), kept);
        QCOMPARE(user_value(second, "api_key"), marker);
        QVERIFY(read_file(store->file()).find("policy-key") == std::string::npos);
    }

    // A key among the machine's defaults serves users who have none of their own and
    // is not copied into their credential store; one that a user types replaces it.
    void aMachineDefaultKeyServesUntilTheUserTypesOne()
    {
        store->write_machine("api_key=machine-key\n");
        Window& first = start(false);
        QVERIFY(!first.w->worker.api_key.expected());
        QCOMPARE(first.w->worker.api_key.get().reveal(), std::string("machine-key"));
        QCOMPARE(first.api_key->text(), QStringLiteral("machine-key"));
        QVERIFY(first.api_key->isEnabled());
        close_window(first.options);
        QCOMPARE(keyring_entry(), std::nullopt);
        QCOMPARE(user_value(first, "api_key"), QVariant());

        first.api_key->setText(QStringLiteral("own-key"));
        close_window(first.options);
        QCOMPARE(keyring_entry(), std::optional<QString>(QStringLiteral("own-key")));
        QCOMPARE(user_value(first, "api_key"), QVariant(QString()));

        Window& second = start();
        QCOMPARE(second.w->worker.api_key.get().reveal(), std::string("own-key"));
    }
};

int main(int argc, char** argv)
{
    enter_private_keyring(argc, argv);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    SettingsPolicyTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "settings_policy_test.moc"
