/*
 * Holds the one table of settings, built on first use, and looks settings up and converts stored
 * values by it.
 */
#include "ui/settings/settings_table.h"

#include <cstdlib>

const std::vector<Setting>& settings_table()
{
    // A function-local static is built once, on the first call, and is the same object for every
    // later call, so references that setting_named returns stay valid.
    static const std::vector<Setting> table{
        {QStringLiteral("api_host"), SettingKind::text, QString::fromUtf8(ORMELID_DEFAULT_API_HOST)},
        {QStringLiteral("legacy_ra"), SettingKind::flag, true},
        {QStringLiteral("api_key"), SettingKind::secret, QString()},
        {QStringLiteral("default_key"), SettingKind::text, QStringLiteral("RSA")},
        {QStringLiteral("rsa_length"), SettingKind::text, QStringLiteral("2048")},
        {QStringLiteral("ecdsa_curve"), SettingKind::text, QStringLiteral("P-256")},
        {QStringLiteral("rsa"), SettingKind::flag, true},
        {QStringLiteral("ecdsa"), SettingKind::flag, false},
        {QStringLiteral("additional_keys"), SettingKind::number, 0},
        {QStringLiteral("csr_only"), SettingKind::flag, false},
        {QStringLiteral("sign"), SettingKind::flag, true},
        {QStringLiteral("encrypt"), SettingKind::flag, true},
        {QStringLiteral("wrap"), SettingKind::flag, true},
        {QStringLiteral("system_proxy"), SettingKind::flag, false},
    };
    return table;
}

const Setting& setting_named(const QString& key)
{
    for (const Setting& setting : settings_table())
        if (setting.key == key)
            return setting;
    // An unknown name ends the program at once instead of returning a reference to nothing.
    std::abort();
}

QVariant as_kind(const Setting& setting, const QVariant& stored)
{
    // Example: a flag stored as the text "0" gives false, and a number stored as "abc" gives 0.
    switch (setting.kind) {
    case SettingKind::flag:
        return stored.toBool();
    case SettingKind::number:
        return stored.toInt();
    case SettingKind::text:
    // Text and secret settings fall through to the toString below.
    case SettingKind::secret:
        break;
    }
    return stored.toString();
}
