#include "ui/settings/window.h"

#include "ui/widgets/dialogs.h"
#include "ui/widgets/first_paint.h"
#include "ui/settings/secret_store.h"
#include "ui/widgets/secret_input.h"
#include "worker/log.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QTimer>
#include <QLineEdit>
#include <QMainWindow>
#include <QSettings>
#include <QSpinBox>

// Every option is read with the toolkit's variant conversion, so a stored value of
// the wrong kind still reads as something: "0", "false" or "" as false and any other
// text as true, a number that does not parse as 0. Defaults apply only to absent keys.

namespace {

QString text_of(QSettings& settings, const char* key, const QString& fallback)
{
    return settings.value(QLatin1String(key), fallback).toString();
}

bool flag_of(QSettings& settings, const char* key, bool fallback)
{
    return settings.value(QLatin1String(key), fallback).toBool();
}

int number_of(QSettings& settings, const char* key, int fallback)
{
    return settings.value(QLatin1String(key), fallback).toInt();
}

// The settings file holds no API key. The "api_key" entry stays, empty, as the
// sign that the key lives in the credential store. A non-empty value there was
// written in plain text by an older version: it is used, and the next save moves
// it into the credential store; it is erased only once the credential store has
// taken the key, since nothing else holds it. Without the entry no key of ours was ever saved,
// so the credential store is not asked at all: that spares the start a round trip
// over the session bus.
bool key_in_credential_store(QSettings& settings)
{
    return settings.contains(QStringLiteral("api_key")) && text_of(settings, "api_key", QString()).isEmpty();
}

Secret plain_api_key(QSettings& settings)
{
    return secret_from_text(text_of(settings, "api_key", QString()));
}

}

void Window::restore_settings()
{
    QSettings& s = *settings;
    w->worker.api_host.set(
        text_of(s, "api_host", QString::fromUtf8(ORMELID_DEFAULT_API_HOST)).toStdString());
    w->legacy_ra = flag_of(s, "legacy_ra", true);
    if (key_in_credential_store(s)) {
        // Read once the first window shows: until the key is in, the version query
        // waits on this side, an issue in the worker, and the options keep their key
        // field closed. Asking the store loads its library and speaks over the
        // session bus, which the first window need not wait for.
        w->worker.api_key.expect();
        after_first_paint(mw, [this] {
            secret_store::read_api_key(mw, [this](std::optional<Secret> key) { api_key_arrived(std::move(key)); });
        });
    } else {
        Secret plain = plain_api_key(s);
        plain_key_pending = !plain.empty();
        plain_api_key_kept = plain;
        w->worker.api_key.set(std::move(plain));
    }
    w->default_key = text_of(s, "default_key", QStringLiteral("RSA"));
    w->rsa_length = text_of(s, "rsa_length", QStringLiteral("2048"));
    w->ecdsa_curve = text_of(s, "ecdsa_curve", QStringLiteral("P-256"));
    w->rsa = flag_of(s, "rsa", true);
    w->ecdsa = flag_of(s, "ecdsa", false);
    w->additional_keys = number_of(s, "additional_keys", 0);
    w->csr_only = flag_of(s, "csr_only", false);
    w->sign = flag_of(s, "sign", true);
    w->encrypt = flag_of(s, "encrypt", true);
    w->wrap = flag_of(s, "wrap", true);
    w->worker.system_proxy.set(flag_of(s, "system_proxy", false));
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

void Window::save_settings()
{
    QSettings& s = *settings;
    s.setValue(QStringLiteral("api_host"), api_host->text());
    s.setValue(QStringLiteral("legacy_ra"), w->legacy_ra);
    // A key still being read is not in the field, and one that could not be read
    // shows empty: the stored one stays as it is unless the user changed the field.
    Secret typed = secret_from_text(api_key->text());
    if (!w->worker.api_key.expected() && (!(typed == stored_api_key) || plain_key_pending)) {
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
    }
    if (!plain_key_pending)
        s.setValue(QStringLiteral("api_key"), QStringLiteral(""));
    s.setValue(QStringLiteral("default_key"), w->default_key);
    s.setValue(QStringLiteral("rsa_length"), w->rsa_length);
    s.setValue(QStringLiteral("ecdsa_curve"), w->ecdsa_curve);
    s.setValue(QStringLiteral("rsa"), w->rsa);
    s.setValue(QStringLiteral("ecdsa"), w->ecdsa);
    s.setValue(QStringLiteral("additional_keys"), static_cast<int>(w->additional_keys));
    s.setValue(QStringLiteral("csr_only"), w->csr_only);
    s.setValue(QStringLiteral("sign"), w->sign);
    s.setValue(QStringLiteral("encrypt"), w->encrypt);
    s.setValue(QStringLiteral("wrap"), w->wrap);
    s.setValue(QStringLiteral("system_proxy"), w->worker.system_proxy.get());
    // Written now, so that a store that cannot be written is told while the user is
    // still there; the warning shows once the closing window is gone.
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
