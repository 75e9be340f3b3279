#include "ui/settings/window.h"

#include "ui/settings/settings_table.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QSpinBox>
#include <QVariant>

// Which field and widget each setting has: the one place where the settings table
// meets the records and the windows.

namespace {

// A field of the wizard's record, of the setting's own type.
template <typename T>
OptionField field_of(const QString& key, QWidget* widget, T& field)
{
    return {setting_named(key), widget, [&field] { return QVariant::fromValue(field); },
            [&field](const QVariant& value) { field = value.value<T>(); }};
}

}

std::vector<OptionField> Window::option_fields()
{
    PKCS11Worker& worker = w->worker;
    return {
        {setting_named(QStringLiteral("api_host")), api_host,
         [&worker] { return QVariant(QString::fromStdString(worker.api_host.get())); },
         [&worker](const QVariant& value) { worker.api_host.set(value.toString().toStdString()); }},
        field_of(QStringLiteral("legacy_ra"), legacyRACheckBox, w->legacy_ra),
        {setting_named(QStringLiteral("api_key")), api_key, {}, {}},
        field_of(QStringLiteral("default_key"), defKeyComboBox, w->default_key),
        field_of(QStringLiteral("rsa_length"), RSAlengthCB, w->rsa_length),
        field_of(QStringLiteral("ecdsa_curve"), ECcurveCB, w->ecdsa_curve),
        field_of(QStringLiteral("rsa"), RSACheckBox, w->rsa),
        field_of(QStringLiteral("ecdsa"), ECDSACheckBox, w->ecdsa),
        // Wider in the record than in the store: the store keeps a 32-bit number.
        {setting_named(QStringLiteral("additional_keys")), CSRSpinBox,
         [this] { return QVariant(static_cast<int>(w->additional_keys)); },
         [this](const QVariant& value) { w->additional_keys = value.toInt(); }},
        field_of(QStringLiteral("csr_only"), CSRCheckBox, w->csr_only),
        field_of(QStringLiteral("sign"), SignCheckBox, w->sign),
        field_of(QStringLiteral("encrypt"), EncryptCheckBox, w->encrypt),
        field_of(QStringLiteral("wrap"), WrapCheckBox, w->wrap),
        {setting_named(QStringLiteral("system_proxy")), systemProxyCheckBox,
         [&worker] { return QVariant(worker.system_proxy.get()); },
         [&worker](const QVariant& value) { worker.system_proxy.set(value.toBool()); }},
    };
}
