#pragma once
// The settings as the program uses them, from four layers, the strongest first: the
// administrator's policies, the user's own store, the machine's defaults and the
// program's built-in defaults. Only the user's own store is ever written, and only
// with what the user changed: a machine default that the user never touched keeps
// reaching them when the administrator changes it.

#include "ui/settings/settings_table.h"

#include <QSettings>

#include <memory>
#include <vector>

class SettingsLayers {
public:
    enum class Layer { policy, user, machine, built_in };

    // Over the user's own store (read without the toolkit's fallbacks, which would
    // mix the machine's values into it), with this platform's policy stores and the
    // machine's defaults: on Windows HKLM\Software\ZELKAR\ormelid, elsewhere
    // ZELKAR/ormelid.conf in the system's configuration folders.
    explicit SettingsLayers(QSettings& user);

    // The strongest layer that holds the setting.
    Layer layer_of(const Setting& setting) const { return find(setting).layer; }
    bool fixed(const Setting& setting) const { return layer_of(setting) == Layer::policy; }
    // The value in use, in the setting's kind.
    QVariant value(const Setting& setting) const;
    // Keeps `value` in the user's own store when it is not the value in use already.
    // A setting fixed by policy is never written: the user could not have changed it.
    // Nor is a secret: the user's own is kept in the credential store.
    void set(const Setting& setting, const QVariant& value);

private:
    struct Found {
        Layer layer;
        QSettings* store;  // none for the built-in default
    };
    Found find(const Setting& setting) const;

    QSettings& user_;
    std::vector<std::unique_ptr<QSettings>> policies_;
    std::unique_ptr<QSettings> machine_;
};
