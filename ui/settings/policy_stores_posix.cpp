#include "ui/settings/policy_stores.h"

// The group [Policies] of the machine's settings file, ZELKAR/ormelid.conf in the
// system's configuration folders ($XDG_CONFIG_DIRS, /etc/xdg when unset), beside
// the machine's defaults in [General]. A user can start a program with folders of
// their own choice: here a policy is what the administrator hands every user, not a
// lock.
std::vector<std::unique_ptr<QSettings>> open_policy_stores()
{
    auto machine = std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::SystemScope,
                                               QStringLiteral("ZELKAR"), QStringLiteral("ormelid"));
    machine->beginGroup(QStringLiteral("Policies"));
    std::vector<std::unique_ptr<QSettings>> stores;
    stores.push_back(std::move(machine));
    return stores;
}
