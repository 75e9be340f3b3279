#pragma once
// Where an administrator fixes settings for the users of a machine: the values found
// there are used whatever the user's own store holds, and the options windows show
// them closed to editing.

#include <QSettings>

#include <memory>
#include <vector>

// The policy stores of this platform, the strongest first; reading only.
std::vector<std::unique_ptr<QSettings>> open_policy_stores();
