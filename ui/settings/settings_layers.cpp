/*
 * Finds, for each setting, the first store that holds its key: each policy store in turn, then the
 * user's store, then the machine's defaults, else the built-in default. value converts what that
 * store holds with as_kind, and set writes to the user's store only when the converted value
 * differs from the one in use.
 */
#include "ui/settings/settings_layers.h"

#include "ui/settings/policy_stores.h"

namespace {

std::unique_ptr<QSettings> open_machine_defaults()
{
    // With the toolkit's fallbacks, so that every folder of $XDG_CONFIG_DIRS is read.
    return std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::SystemScope, QStringLiteral("ZELKAR"),
                                       QStringLiteral("ormelid"));
}

}

SettingsLayers::SettingsLayers(QSettings& user)
    : user_(user), policies_(open_policy_stores()), machine_(open_machine_defaults())
{
    // Without this, contains on the user's store would also see system-scope keys, and find would
    // report machine defaults as the user's.
    user_.setFallbacksEnabled(false);
}

SettingsLayers::Found SettingsLayers::find(const Setting& setting) const
{
    for (const auto& policy : policies_)
        if (policy->contains(setting.key))
            return {Layer::policy, policy.get()};
    if (user_.contains(setting.key))
        return {Layer::user, &user_};
    if (machine_->contains(setting.key))
        return {Layer::machine, machine_.get()};
    return {Layer::built_in, nullptr};
}

QVariant SettingsLayers::value(const Setting& setting) const
{
    const Found found = find(setting);
    return as_kind(setting, found.store ? found.store->value(setting.key) : setting.built_in);
}

void SettingsLayers::set(const Setting& setting, const QVariant& value)
{
    if (setting.kind == SettingKind::secret || fixed(setting))
        return;
    const QVariant kept = as_kind(setting, value);
    // Example: a flag whose machine default is true, set to true, leaves the user's store without
    // the key.
    if (kept != this->value(setting))
        user_.setValue(setting.key, kept);
}
