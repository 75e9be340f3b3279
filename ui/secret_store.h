#pragma once
// The API key at rest: kept in the operating system's credential store (the
// Secret Service on Linux, the credential manager on Windows, the Keychain on
// macOS), never in the settings file.

#include "worker/base/secret.h"

class QString;

namespace secret_store {

// The stored API key; empty when none is stored or no credential store can be reached.
Secret read_api_key();

// Stores the API key, or removes the stored one when the key is empty. Returns
// whether the credential store now holds the key. Without a credential store the
// key is kept for this run only, and one warning is logged in the run.
bool write_api_key(const Secret& key);

// Conversions between the toolkit's text and a Secret that leave no unwiped copy
// of the UTF-8 bytes behind.
Secret from_text(const QString& text);
QString to_text(const Secret& secret);

}
