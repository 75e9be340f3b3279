#pragma once
// The API key at rest: kept in the operating system's credential store (the
// Secret Service on Linux, the credential manager on Windows, the Keychain on
// macOS), never in the settings file.

#include "worker/base/secret.h"

#include <functional>
#include <optional>

class QObject;
class QString;

namespace secret_store {

// Starts reading the stored API key and returns at once; `done` gets it when the
// credential store answers (an empty key when none is stored), or nothing when the
// key could not be read (access refused, no credential store reachable, no answer
// in time), unless `context` is gone by then. The store may be waiting for the user
// to unlock it: nothing else waits for it meanwhile.
void read_api_key(QObject* context, std::function<void(std::optional<Secret>)> done);

// Starts storing the API key, or removing the stored one when the key is empty, and
// returns at once: the credential store may be waiting for the user to unlock it, and
// the wizard must not be held up or re-entered meanwhile. A failure is logged when
// the store answers; without a credential store the key is kept for this run only,
// and one warning is logged in the run. `done`, when given, learns whether the store
// now holds the key (or holds none, for an empty key), unless `context` is gone.
void write_api_key(const Secret& key, QObject* context = nullptr, std::function<void(bool)> done = {});
// Writes started and not yet answered by the credential store.
int writes_in_flight();

}
