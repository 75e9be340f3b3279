// The settings' layers over the registry of the tests' wine prefix: policies under
// HKLM, then HKCU, Software\Policies\ZELKAR\ormelid, the user's own values under
// HKCU\Software\ZELKAR\ormelid and the machine's defaults under
// HKLM\Software\ZELKAR\ormelid. The values are written as Group Policy and registry
// tools write them: numbers and flags as REG_DWORD, texts as REG_SZ.

#include "ui/settings/settings_layers.h"

#include <gtest/gtest.h>

#include <QSettings>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <windows.h>

// Failures show a value's type and text, not its bytes.
void PrintTo(const QVariant& value, std::ostream* out)
{
    *out << value.typeName() << " " << value.toString().toStdString();
}

namespace {

// A registry value: REG_DWORD when `text` is empty, else REG_SZ.
struct Value {
    // Holds the REG_DWORD's number; text values leave it at 0, so for them `==` in effect compares
    // only the text.
    DWORD number = 0;
    std::wstring text;

    static Value dword(DWORD number) { return {number, {}}; }
    static Value sz(std::wstring text) { return {0, std::move(text)}; }
    // Comparing both fields lets EXPECT_EQ compare the std::optional<Value> that read() returns
    // with a case's expected value.
    bool operator==(const Value& other) const { return number == other.number && text == other.text; }
};

// Lets gtest print a Value in a failure message, with its registry type first.
std::ostream& operator<<(std::ostream& out, const Value& value)
{
    if (value.text.empty())
        return out << "REG_DWORD " << value.number;
    return out << "REG_SZ " << QString::fromStdWString(value.text).toStdString();
}

// A root key and a subkey path: one of the four layers' registry locations.
struct Place {
    HKEY root;
    const wchar_t* path;
};

// The two policy places share a path under different roots, and so do the machine's defaults and
// the user's own store.
const Place machine_policy{HKEY_LOCAL_MACHINE, L"Software\\Policies\\ZELKAR\\ormelid"};
const Place user_policy{HKEY_CURRENT_USER, L"Software\\Policies\\ZELKAR\\ormelid"};
const Place machine_default{HKEY_LOCAL_MACHINE, L"Software\\ZELKAR\\ormelid"};
const Place user_own{HKEY_CURRENT_USER, L"Software\\ZELKAR\\ormelid"};

void write(const Place& place, const std::wstring& name, const Value& value)
{
    // A REG_SZ's size counts the terminating null: L"3072" is 5 wide characters, 10 bytes.
    LSTATUS status =
        value.text.empty()
            ? RegSetKeyValueW(place.root, place.path, name.c_str(), REG_DWORD, &value.number, sizeof value.number)
            : RegSetKeyValueW(place.root, place.path, name.c_str(), REG_SZ, value.text.c_str(),
                              static_cast<DWORD>((value.text.size() + 1) * sizeof(wchar_t)));
    // A fatal assertion here leaves only write(); the calling test goes on to its next steps.
    ASSERT_EQ(status, ERROR_SUCCESS);
}

std::optional<Value> read(const Place& place, const std::wstring& name)
{
    DWORD type = 0;
    DWORD size = 0;
    // The first call passes no buffer and only learns the type and size in bytes. It fails when
    // either the key or the value is missing, and that becomes std::nullopt.
    if (RegGetValueW(place.root, place.path, name.c_str(), RRF_RT_ANY, &type, nullptr, &size) != ERROR_SUCCESS)
        return std::nullopt;
    // The count is rounded up to wide characters, plus one more for a terminator. A REG_DWORD
    // gives 4 / 2 + 1 = 3 characters, which hold its 4 bytes. L"4096" gives 10 / 2 + 1 = 6.
    std::vector<wchar_t> data(size / sizeof(wchar_t) + 1);
    RegGetValueW(place.root, place.path, name.c_str(), RRF_RT_ANY, &type, data.data(), &size);
    // Any type other than REG_DWORD is read back as text.
    if (type == REG_DWORD)
        return Value::dword(*reinterpret_cast<DWORD*>(data.data()));
    return Value::sz(data.data());
}

void remove_all()
{
    // Return values are not checked, so deleting trees that are absent passes.
    for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
        RegDeleteTreeW(root, L"Software\\Policies\\ZELKAR");
        RegDeleteTreeW(root, L"Software\\ZELKAR");
    }
}

// One setting in each place (absent where nothing), the layer and value that the
// program uses, and what the user's own store holds after the program kept `kept`.
struct Case {
    const char* name;
    const wchar_t* key;
    // Their order matches the `placed` table in the test: machine policy, user policy, machine
    // default, user's own.
    std::optional<Value> in_machine_policy, in_user_policy, in_machine_default, in_user_own;
    SettingsLayers::Layer layer;
    QVariant used;
    QVariant kept;
    // std::nullopt when the user's own store has no value for the key after set().
    std::optional<Value> written;
};

using Layer = SettingsLayers::Layer;
// Shortens the table's columns for absent values.
const std::nullopt_t none = std::nullopt;

// Traced from the rows: when `kept` equals the machine default (3072 kept), nothing is written.
// Changing it writes REG_SZ "4096". Under a policy, set() leaves the user's own value as it was
// (2048 stays) or absent. Flags kept by the user are written as the texts "true"/"false", while
// numbers such as additional_keys 7 are written as REG_DWORD. A policy's 150 is used even though
// it is beyond the options' range.
const std::vector<Case> cases{
    {"built-in default", L"rsa_length", none, none, none, none, Layer::built_in, "2048", "2048", none},
    {"machine default, kept", L"rsa_length", none, none, Value::sz(L"3072"), none, Layer::machine, "3072", "3072",
     none},
    {"machine default, changed", L"rsa_length", none, none, Value::sz(L"3072"), none, Layer::machine, "3072",
     "4096", Value::sz(L"4096")},
    {"user's own over the machine's", L"rsa_length", none, none, Value::sz(L"3072"), Value::sz(L"4096"),
     Layer::user, "4096", "4096", Value::sz(L"4096")},
    {"computer policy over user policy", L"rsa_length", Value::sz(L"4096"), Value::sz(L"3072"), none,
     Value::sz(L"2048"), Layer::policy, "4096", "3072", Value::sz(L"2048")},
    {"user policy alone", L"rsa_length", none, Value::sz(L"3072"), Value::sz(L"4096"), Value::sz(L"2048"),
     Layer::policy, "3072", "2048", Value::sz(L"2048")},
    {"flag: policy 0", L"legacy_ra", Value::dword(0), none, none, none, Layer::policy, false, true, none},
    {"flag: policy 1 over the user's", L"ecdsa", none, Value::dword(1), none, Value::sz(L"false"), Layer::policy,
     true, false, Value::sz(L"false")},
    {"flag: machine default 0, changed", L"legacy_ra", none, none, Value::dword(0), none, Layer::machine, false,
     true, Value::sz(L"true")},
    {"flag: machine default 1, kept", L"system_proxy", none, none, Value::dword(1), none, Layer::machine, true,
     true, none},
    {"number: policy beyond the options' range", L"additional_keys", Value::dword(150), none, none, none,
     Layer::policy, 150, 3, none},
    {"number: machine default, changed", L"additional_keys", none, none, Value::dword(5), none, Layer::machine, 5,
     7, Value::dword(7)},
    {"text: machine host emptied", L"api_host", none, none, Value::sz(L"ca.machine.test"), none, Layer::machine,
     "ca.machine.test", "", Value::sz(L"")},
    {"API key by policy", L"api_key", Value::sz(L"policy-key"), none, none, none, Layer::policy, "policy-key",
     "typed-key", none},
};

}

TEST(SettingsPolicyWin, WhatIsUsedAndWhatIsWritten)
{
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with none of the four trees, so values from the previous case cannot
        // leak into its layers.
        remove_all();
        const std::pair<const Place*, const std::optional<Value>*> placed[] = {
            {&machine_policy, &c.in_machine_policy},
            {&user_policy, &c.in_user_policy},
            {&machine_default, &c.in_machine_default},
            {&user_own, &c.in_user_own}};
        // Only the places that a case fills get a value.
        for (const auto& [place, value] : placed)
            if (*value)
                write(*place, c.key, **value);

        // With the native format and user scope, Qt keeps these settings under
        // HKCU\Software\<organization>\<application>, which is the same key as user_own.
        QSettings user(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("ZELKAR"), QStringLiteral("ormelid"));
        SettingsLayers layers(user);
        const Setting& setting = setting_named(QString::fromWCharArray(c.key));
        EXPECT_EQ(layers.layer_of(setting), c.layer);
        EXPECT_EQ(layers.value(setting), c.used);
        layers.set(setting, c.kept);
        // Writes pending changes to the registry before read() looks at it directly.
        user.sync();
        EXPECT_EQ(read(user_own, c.key), c.written);
        // The policies and the machine's defaults are never written.
        EXPECT_EQ(read(machine_policy, c.key), c.in_machine_policy);
        EXPECT_EQ(read(user_policy, c.key), c.in_user_policy);
        EXPECT_EQ(read(machine_default, c.key), c.in_machine_default);
    }
    // Leaves the wine prefix's registry without these trees after the last case.
    remove_all();
}
