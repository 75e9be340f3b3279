#pragma once
// The settings that the options windows show, under the names by which every store
// keeps them: the user's own, the machine's defaults and the administrator's policies.

#include <QString>
#include <QVariant>

#include <vector>

enum class SettingKind {
    text,    // a string value
    flag,    // a boolean value
    number,  // a 32-bit integer value
    secret,  // a string value that the user's own store never holds (the credential store does)
};

struct Setting {
    QString key;
    SettingKind kind;
    // What is used when no store holds the setting.
    QVariant built_in;
};

// Every setting, in the order in which they are read and written.
const std::vector<Setting>& settings_table();
// The setting of that name; the names are the table's, so an unknown one is a
// programming error.
const Setting& setting_named(const QString& key);
// A stored value in the setting's kind, by the toolkit's variant conversion: a flag
// stored as text is false only when empty, "0" or "false" (in any letter case), a
// number that does not parse is 0.
QVariant as_kind(const Setting& setting, const QVariant& stored);
