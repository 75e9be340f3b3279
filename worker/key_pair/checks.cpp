/*
 * Asks a token whether a key pair can be made and whether the made pair is as wanted. Before
 * generation, the slot's mechanisms and their key sizes are compared with the key to make. After
 * it, the private key's protection flags are read, and unchosen capability flags are cleared and
 * read back. Each check returns at the first problem it meets and gives nothing when all is well.
 */
#include "worker/key_pair/checks.h"

#include "worker/pkcs11/attribute_flags.h"
#include "worker/pkcs11/mechanism_info.h"
#include "worker/pkcs11/pkcs11_error.h"

#include <algorithm>
#include <array>
#include <cstdio>

// Each flag is true when its letter appears anywhere, so "ws" and "sw" give the same, and an empty
// string chooses nothing.
Capabilities capabilities_of(const std::string& letters)
{
    auto has = [&](char letter) { return letters.find(letter) != std::string::npos; };
    return Capabilities{has('s'), has('e'), has('w')};
}

namespace {

// Names the four mechanisms used here for the log; any other type is printed in hexadecimal, a
// type of 255 as "0xFF".
std::string mechanism_name(CK_MECHANISM_TYPE type)
{
    switch (type) {
    case CKM_RSA_PKCS_KEY_PAIR_GEN:
        return "CKM_RSA_PKCS_KEY_PAIR_GEN";
    case CKM_RSA_PKCS:
        return "CKM_RSA_PKCS";
    case CKM_EC_KEY_PAIR_GEN:
        return "CKM_EC_KEY_PAIR_GEN";
    case CKM_ECDSA:
        return "CKM_ECDSA";
    }
    char text[32];
    std::snprintf(text, sizeof text, "0x%lX", static_cast<unsigned long>(type));
    return text;
}

// Some modules give the key sizes of EC mechanisms in bytes rather than bits; a
// maximum below any curve's bit length can only be such a one.
bool within(CK_ULONG key_size, const KeySizes& sizes)
{
    if (sizes.max == 0)
        return true;  // no sizes given
    // Example: an EC mechanism given as 32 to 32 has a maximum below 128, so a 256-bit curve
    // becomes (256 + 7) / 8 = 32 and passes; an RSA mechanism given as 1024 to 4096 compares the
    // bits themselves, both bounds included.
    const CK_ULONG size = sizes.max < 128 ? (key_size + 7) / 8 : key_size;
    return size >= sizes.min && size <= sizes.max;
}

}

std::optional<UnsupportedKey> unsupported_key(const ModuleContext& module, CK_SLOT_ID slot,
                                              CK_MECHANISM_TYPE generation, CK_MECHANISM_TYPE signing,
                                              CK_ULONG key_size, const std::string& key_name)
{
    const std::string text = "Η ΕΔΔΥ δεν υποστηρίζει κλειδιά " + key_name + ".";
    std::vector<CK_MECHANISM_TYPE> offered;
    if (mechanism_list(module, slot, offered) != CKR_OK)
        return std::nullopt;
    for (CK_MECHANISM_TYPE mechanism : {generation, signing}) {
        if (std::find(offered.begin(), offered.end(), mechanism) == offered.end())
            return UnsupportedKey{"The token offers no mechanism " + mechanism_name(mechanism), text};
        KeySizes sizes = mechanism_key_sizes(module, slot, mechanism);
        // A mechanism whose sizes cannot be read is not held against the token; only sizes that
        // were read can refuse it.
        if (sizes.rv == CKR_OK && !within(key_size, sizes))
            return UnsupportedKey{"The token's mechanism " + mechanism_name(mechanism) + " takes keys of " +
                                      std::to_string(sizes.min) + " to " + std::to_string(sizes.max) + ", not " +
                                      std::to_string(key_size) + " bits",
                                  text};
    }
    return std::nullopt;
}

std::optional<std::string> exposed_private_key(const ModuleContext& module, CK_SESSION_HANDLE session,
                                               CK_OBJECT_HANDLE private_key)
{
    struct Rule {
        CK_ATTRIBUTE_TYPE type;
        const char* name;
        bool wanted;
        bool required;  // every private key has it; the other two only where the module keeps them
    };
    constexpr Rule rules[] = {
        {CKA_SENSITIVE, "CKA_SENSITIVE", true, true},
        {CKA_EXTRACTABLE, "CKA_EXTRACTABLE", false, true},
        {CKA_ALWAYS_SENSITIVE, "CKA_ALWAYS_SENSITIVE", true, false},
        {CKA_NEVER_EXTRACTABLE, "CKA_NEVER_EXTRACTABLE", true, false},
    };
    for (const Rule& rule : rules) {
        FlagValue flag = read_flag(module, session, private_key, rule.type);
        // A failed read fails the check for any of the four flags, optional or not; only an absent
        // value is let pass, and only where the rule does not require it.
        if (flag.rv != CKR_OK)
            return "The new private key's " + std::string(rule.name) + " cannot be read: " + pkcs11_error_text(flag.rv);
        if (!flag.value) {
            if (rule.required)
                return "The new private key has no " + std::string(rule.name);
            continue;
        }
        // Example: CKA_EXTRACTABLE read as true gives "The new private key has CKA_EXTRACTABLE
        // true".
        if (*flag.value != rule.wanted)
            return "The new private key has " + std::string(rule.name) + (*flag.value ? " true" : " false");
    }
    return std::nullopt;
}

std::optional<KeptCapability> withdraw_unchosen(const ModuleContext& module, CK_SESSION_HANDLE session,
                                                CK_OBJECT_HANDLE public_key, CK_OBJECT_HANDLE private_key,
                                                Capabilities chosen)
{
    struct Flag {
        CK_OBJECT_HANDLE object;
        CK_ATTRIBUTE_TYPE type;
        const char* name;
        bool chosen;
        const char* capability;
    };
    // The private key's CKA_SIGN is not here: it is withdrawn once the request is signed.
    // Signing with recovery is signing too; SoftHSM2 gives it to every RSA key.
    const std::array<Flag, 6> flags{{
        {public_key, CKA_VERIFY, "CKA_VERIFY", chosen.sign, "Υπογραφή"},
        {private_key, CKA_SIGN_RECOVER, "CKA_SIGN_RECOVER", chosen.sign, "Υπογραφή"},
        {public_key, CKA_ENCRYPT, "CKA_ENCRYPT", chosen.encrypt, "Κρυπτογράφηση"},
        {private_key, CKA_DECRYPT, "CKA_DECRYPT", chosen.encrypt, "Κρυπτογράφηση"},
        {public_key, CKA_WRAP, "CKA_WRAP", chosen.wrap, "Αναδίπλωση"},
        {private_key, CKA_UNWRAP, "CKA_UNWRAP", chosen.wrap, "Αναδίπλωση"},
    }};
    // Rows run in table order, so for an unchosen capability the public key's flag is handled
    // before the private key's, and the first that stays true stops the walk with that row's
    // capability name.
    for (const Flag& flag : flags) {
        if (flag.chosen)
            continue;
        const std::string which = std::string(flag.object == public_key ? "public" : "private") + " key's " + flag.name;
        FlagValue now = read_flag(module, session, flag.object, flag.type);
        if (now.rv != CKR_OK)
            return KeptCapability{"The new " + which + " cannot be read: " + pkcs11_error_text(now.rv), flag.capability};
        // A flag already false, or absent, needs no write, so the module is never asked to change
        // a flag it does not set.
        if (!now.value.value_or(false))
            continue;
        if (CK_RV rv = write_flag(module, session, flag.object, flag.type, false); rv != CKR_OK)
            return KeptCapability{"The token keeps the new " + which + " true: " + pkcs11_error_text(rv),
                                  flag.capability};
        // A module may answer CKR_OK and keep the value; only a second read tells.
        now = read_flag(module, session, flag.object, flag.type);
        // A failed second read counts as kept too, since the value is then unknown.
        if (now.rv != CKR_OK || now.value.value_or(false))
            return KeptCapability{"The token keeps the new " + which + " true", flag.capability};
    }
    return std::nullopt;
}
