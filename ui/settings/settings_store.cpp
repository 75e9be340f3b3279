#include "ui/settings/window.h"

#include "ui/widgets/dialogs.h"
#include "ui/widgets/first_paint.h"
#include "ui/settings/secret_store.h"
#include "ui/settings/settings_layers.h"
#include "ui/widgets/secret_input.h"
#include "worker/log.h"

#include <QDir>
#include <QLabel>
#include <QTimer>
#include <QLineEdit>
#include <QMainWindow>
#include <QSettings>

// Every option is read with the toolkit's variant conversion, so a stored value of
// the wrong kind still reads as something: "0", "false" or "" as false and any other
// text as true, a number that does not parse as 0. Defaults apply only to keys that
// no store holds.

namespace {

const Setting& api_key_setting()
{
    return setting_named(QStringLiteral("api_key"));
}

}

void Window::restore_settings()
{
    for (const OptionField& option : option_fields()) {
        if (option.setting.kind == SettingKind::secret)
            restore_api_key();
        else
            option.set(layers->value(option.setting));
    }
}

// The user's own settings file holds no API key. Its "api_key" entry stays, empty,
// as the sign that the key lives in the credential store. A non-empty value there
// was written in plain text by an older version: it is used, and the next save
// moves it into the credential store; it is erased only once the credential store
// has taken the key, since nothing else holds it. Without the entry no key of the
// user's was ever saved, so the credential store is not asked at all: that spares
// the start a round trip over the session bus. A key that an administrator set, by
// policy or as the machine's default, is used as it is and never copied into the
// user's credential store.
void Window::restore_api_key()
{
    const Setting& setting = api_key_setting();
    const SettingsLayers::Layer layer = layers->layer_of(setting);
    Secret key = secret_from_text(layers->value(setting).toString());
    if (layer == SettingsLayers::Layer::user && key.empty()) {
        // Read once the first window shows: until the key is in, the version query
        // waits on this side, an issue in the worker, and the options keep their key
        // field closed. Asking the store loads its library and speaks over the
        // session bus, which the first window need not wait for.
        w->worker.api_key.expect();
        after_first_paint(mw, [this] {
            secret_store::read_api_key(mw, [this](std::optional<Secret> read) { api_key_arrived(std::move(read)); });
        });
        return;
    }
    plain_key_pending = layer == SettingsLayers::Layer::user;
    if (plain_key_pending)
        plain_api_key_kept = key;
    stored_api_key = key;
    w->worker.api_key.set(std::move(key));
}

void Window::api_key_arrived(std::optional<Secret> read)
{
    // A key that could not be read is not a key that is absent: the store keeps it,
    // and it is written or removed only when the user changes the field.
    Secret key = read ? std::move(*read) : Secret();
    stored_api_key = key;
    if (api_key) {
        api_key->setText(secret_to_text(key));
        api_key->setEnabled(true);
    }
    w->worker.api_key.set(std::move(key));
    if (version_query_waiting)
        query_api_version();
}

// Only what the user changed reaches the user's own store; each setting is compared
// with the value in use, whichever layer holds it.
void Window::save_settings()
{
    for (const OptionField& option : option_fields()) {
        if (option.setting.kind == SettingKind::secret)
            save_api_key();
        else
            layers->set(option.setting, option.get());
    }
    // Written now, so that a store that cannot be written is told while the user is
    // still there; the warning shows once the closing window is gone.
    QSettings& s = *settings;
    s.sync();
    if (s.status() != QSettings::NoError) {
        logging::write("The settings could not be saved to", s.fileName().toStdString());
        const QString file = QDir::toNativeSeparators(s.fileName());
        QTimer::singleShot(0, mw, [this, file] {
            show_message(mw, QMessageBox::Warning, QStringLiteral("Αποθήκευση ρυθμίσεων"),
                         QStringLiteral("Δεν ήταν δυνατή η αποθήκευση των ρυθμίσεων στο «%1». Οι αλλαγές "
                                        "ισχύουν μόνο μέχρι να κλείσει το πρόγραμμα.")
                             .arg(file),
                         QMessageBox::Ok);
        });
    }
}

void Window::save_api_key()
{
    // A key fixed by policy is the administrator's, not the user's to keep.
    if (layers->fixed(api_key_setting()))
        return;
    // A key still being read is not in the field, and one that could not be read
    // shows empty: the stored one stays as it is unless the user changed the field.
    Secret typed = secret_from_text(api_key->text());
    if (w->worker.api_key.expected() || ((typed == stored_api_key) && !plain_key_pending))
        return;
    stored_api_key = typed;
    // Without the credential store, a key that the settings file already holds in
    // plain text still outlasts the run; any other does not.
    const bool lost_at_exit = !typed.empty() && !(plain_key_pending && typed == plain_api_key_kept);
    secret_store::write_api_key(typed, mw, [this, lost_at_exit](bool kept) {
        if (api_key_notice)
            api_key_notice->setVisible(!kept && lost_at_exit);
        if (!kept || !plain_key_pending)
            return;
        plain_key_pending = false;
        plain_api_key_kept.clear();
        settings->setValue(QStringLiteral("api_key"), QStringLiteral(""));
    });
    if (!plain_key_pending)
        settings->setValue(QStringLiteral("api_key"), QStringLiteral(""));
}
