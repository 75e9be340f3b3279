#pragma once
// The log lines of a key pair's removal, wherever the worker removes one.

#include "worker/base/bytes.h"

#include <optional>
#include <string>

// "Destroyed the key pair ID …", or that destroying it failed and why (`problem`);
// whether the pair went.
bool log_pair_removal(const std::optional<std::string>& problem, const Bytes& id);
