#include "ui/settings/policy_stores.h"

// Group Policy writes the values of an administrative template under the Policies
// branch, the computer's before the user's; the computer's win where both have one.
std::vector<std::unique_ptr<QSettings>> open_policy_stores()
{
    std::vector<std::unique_ptr<QSettings>> stores;
    for (const char* branch : {"HKEY_LOCAL_MACHINE", "HKEY_CURRENT_USER"})
        stores.push_back(std::make_unique<QSettings>(
            QLatin1String(branch) + QStringLiteral("\\Software\\Policies\\ZELKAR\\ormelid"), QSettings::NativeFormat));
    return stores;
}
