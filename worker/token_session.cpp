#include "worker/pkcs11worker.h"

#include "protocol/names.h"
#include "worker/base/control_escape.h"
#include "worker/failure_details.h"
#include "worker/log.h"
#include "worker/module_loading.h"
#include "worker/pkcs11/module_context.h"
#include "worker/pkcs11/pkcs11_error.h"
#include "worker/platform/pkcs11_registry.h"
#include "worker/platform/platform.h"
#include "worker/pkcs11/token_info.h"

#include <charconv>
#include <cstdint>
#include <optional>

namespace {

constexpr int icon_warning = 2;
constexpr int icon_critical = 3;

constexpr const char* session_failure_title = "Αποτυχία επικοινωνίας με την συσκευή";
constexpr const char* session_failure_text = "Παρακαλώ ελέγξτε ότι δεν έχει αποσυνδεθεί";
constexpr const char* login_failure_title = "Αποτυχία σύνδεσης";
constexpr const char* pin_locked_text = "Το PIN της ΕΔΔΥ έχει κλειδωθεί.";
constexpr const char* pin_change_failure_text = "Απέτυχε η αλλαγή του PIN της ΕΔΔΥ.";
constexpr const char* new_pin_refused_text = "Η ΕΔΔΥ δεν δέχτηκε το νέο PIN.";

// The word of the "pinStatus" message for the token's PIN tries.
const char* pin_status_word(PinTries tries)
{
    switch (tries) {
    case PinTries::count_low:
        return pin_status::countLow;
    case PinTries::final_try:
        return pin_status::finalTry;
    case PinTries::locked:
        return pin_status::locked;
    case PinTries::unrestricted:
        break;
    }
    return pin_status::unrestricted;
}

// C_Login as the user. An empty PIN goes out as a null pointer with length 0, as
// on a PIN-pad reader, where the module reads the PIN from the keypad.
CK_RV user_login(const ModuleContext& module, CK_SESSION_HANDLE session, const Secret& pin)
{
    const std::string& text = pin.reveal();
    CK_UTF8CHAR_PTR bytes =
        text.empty() ? nullptr : reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(text.data()));
    return module.call(&CK_FUNCTION_LIST::C_Login, session, CK_USER_TYPE(CKU_USER), bytes,
                       static_cast<CK_ULONG>(text.size()));
}

// The "openSession" argument: an unsigned decimal number of at most 32 bits.
std::optional<std::uint32_t> parse_token_index(const std::string& text)
{
    std::uint32_t value = 0;
    const char* end = text.data() + text.size();
    auto [stop, error] = std::from_chars(text.data(), end, value, 10);
    if (text.empty() || error != std::errc() || stop != end)
        return std::nullopt;
    return value;
}

}

namespace {

// A registry's proxy is a driver only while some module registered behind it loads and
// initializes; every one that does not is logged by name with the reason.
bool drivers_behind(const std::string& path)
{
    std::optional<platform::RegisteredModules> registry = platform::modules_behind(path);
    if (!registry)
        return true;
    for (const std::string& message : registry->load_failures) {
        logging::line("PKCS#11 module failed to load");
        logging::line(escape_controls(message));
    }
    for (const auto& [name, rv] : registry->initialize_failures) {
        logging::write("PKCS#11 module failed to initialize", escape_controls(name));
        logging::line(pkcs11_error_text(rv));
    }
    return !registry->usable.empty();
}

}

void PKCS11Worker::find_pkcs11_lib()
{
    pkcs11libs.clear();
    bool only_32_bit = false;
    for (const std::string& path : candidate_modules) {
        if (!platform::file_absent(path)) {
            if (drivers_behind(path))
                pkcs11libs.push_back(path);
        } else if (std::optional<std::string> copy = platform::only_32_bit_copy(path)) {
            logging::write("PKCS#11 module installed only as 32-bit software:", *copy);
            only_32_bit = true;
        }
    }
    if (!pkcs11libs.empty())
        send_message(message::pkcs11libsFound);
    else
        send_message(only_32_bit ? message::pkcs11libOnly32Bit : message::pkcs11libsNotFound);
}

void PKCS11Worker::open_session(const std::string& index)
{
    std::optional<std::uint32_t> position = parse_token_index(index);
    // A token that was taken out since it was listed: its slot may hold another one.
    if (!position || *position >= tokens.size() || !tokens[*position].present) {
        report_failure(icon_warning, session_failure_title, session_failure_text);
        return;
    }
    lib = tokens[*position].lib;
    slot = tokens[*position].slot;
    get_token_session();
}

void PKCS11Worker::get_token_session()
{
    // A new session replaces the one of an earlier "openSession" (a Retry after a
    // failure): that one is let go first, since with a module that gives every load an
    // instance of its own (p11-kit's proxy) nothing would ever finalize it.
    cleanup();
    // A module that loaded for the discovery may be gone now.
    std::unique_ptr<ModuleContext> context = load_module(lib);
    if (!context) {
        report_failure(icon_warning, session_failure_title, session_failure_text);
        return;
    }
    pkcs11 = std::move(context);
    // An earlier context on the same module may have left it initialized; the module
    // then answers CKR_CRYPTOKI_ALREADY_INITIALIZED and is as usable as before.
    pkcs11->initialize();
    logging::write("Using PKCS#11 library", lib);

    // A token that is write-protected, removed or out of sessions is reported now,
    // before the user is asked for a PIN that could not be used.
    CK_SESSION_HANDLE opened = CK_INVALID_HANDLE;
    CK_RV rv = pkcs11->call(&CK_FUNCTION_LIST::C_OpenSession, slot, CK_FLAGS(CKF_SERIAL_SESSION | CKF_RW_SESSION),
                            CK_VOID_PTR(nullptr), CK_NOTIFY(nullptr), &opened);
    session = rv == CKR_OK ? opened : CK_INVALID_HANDLE;
    if (rv != CKR_OK) {
        logging::line("Session opening failed");
        logging::line(pkcs11_error_text(rv));
        report_failure(icon_warning, session_failure_title, session_failure_text,
                       token_details("C_OpenSession", rv));
        return;
    }

    TokenTexts texts;
    CK_FLAGS flags = 0;
    if (CK_RV info = read_token_info(*pkcs11, slot, texts, flags); info != CKR_OK) {
        report_failure(icon_warning, session_failure_title, session_failure_text,
                       token_details("C_GetTokenInfo", info));
        return;
    }
    label = texts.label;
    token_serial = texts.serial;
    protected_path = (flags & CKF_PROTECTED_AUTHENTICATION_PATH) != 0;
    logging::line(token_line("Using", texts, slot));
    // A locked PIN takes no more tries: the user is not asked for one.
    const PinTries tries = pin_tries(flags);
    if (tries == PinTries::locked) {
        logging::line("The token's user PIN is locked");
        report_failure(icon_critical, login_failure_title, pin_locked_text);
        return;
    }
    if (tries != PinTries::unrestricted)
        send_message(message::pinStatus, {pin_status_word(tries)});
    if (protected_path) {
        logging::line("The token takes the PIN on the reader's keypad");
        send_message(message::pinPad);
    }
    send_message(message::sessionOpened);
}

void PKCS11Worker::login(Secret pin_entered)
{
    logging::line("Attempting to login");
    // On a PIN-pad reader nothing typed into the program is ever sent: the module
    // reads the PIN from the keypad while C_Login waits.
    if (protected_path) {
        pin_entered.clear();
        send_message(message::pinPadLogin);
    }
    CK_RV rv = user_login(context_or_none(pkcs11), session, pin_entered);
    // A transport PIN: the session is logged in, but takes nothing but C_SetPIN.
    if (rv == CKR_PIN_EXPIRED) {
        logging::line("The token's user PIN must be changed before first use");
        PinLengths lengths;
        read_pin_lengths(context_or_none(pkcs11), slot, lengths);
        // A bound below the least is no bound.
        const CK_ULONG longest = lengths.max >= lengths.min ? lengths.max : 0;
        pin_to_change = std::move(pin_entered);
        send_message(message::pinChangeRequired, {std::to_string(lengths.min), std::to_string(longest)});
        return;
    }
    if (rv != CKR_OK) {
        logging::line("Login failed");
        logging::line(pkcs11_error_text(rv));
        // The tries left may have changed: the next PIN dialog warns as the token
        // tells now, or asks no PIN at all once it is locked.
        TokenTexts texts;
        CK_FLAGS flags = 0;
        if (read_token_info(context_or_none(pkcs11), slot, texts, flags) == CKR_OK &&
            pin_tries(flags) != PinTries::unrestricted)
            send_message(message::pinStatus, {pin_status_word(pin_tries(flags))});
        report_failure(icon_critical, login_failure_title,
                       rv == CKR_PIN_INCORRECT ? "Λανθασμένο PIN!" : "Απέτυχε η σύνδεση στην ΕΔΔΥ.",
                       token_details("C_Login", rv));
        return;
    }
    pin = std::move(pin_entered);
    logging::line("Successfully logged in");
    send_message(message::loginSuccess);
}

void PKCS11Worker::change_pin(Secret new_pin)
{
    logging::line("Changing the user PIN");
    if (!pin_to_change) {
        logging::line("No login awaits a new PIN");
        report_failure(icon_critical, login_failure_title, pin_change_failure_text);
        return;
    }
    // On a PIN-pad reader both PINs are typed on the keypad.
    if (protected_path) {
        new_pin.clear();
        send_message(message::pinPadLogin);
    }
    const std::string& old_text = pin_to_change->reveal();
    const std::string& new_text = new_pin.reveal();
    auto bytes_of = [](const std::string& text) {
        return text.empty() ? nullptr : reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(text.data()));
    };
    CK_RV rv = context_or_none(pkcs11).call(&CK_FUNCTION_LIST::C_SetPIN, session, bytes_of(old_text),
                                            static_cast<CK_ULONG>(old_text.size()), bytes_of(new_text),
                                            static_cast<CK_ULONG>(new_text.size()));
    if (rv != CKR_OK) {
        // The session stays as the expired login left it: Retry asks for a new PIN again.
        logging::line("PIN change failed");
        logging::line(pkcs11_error_text(rv));
        report_failure(icon_critical, login_failure_title,
                       rv == CKR_PIN_INVALID || rv == CKR_PIN_LEN_RANGE ? new_pin_refused_text
                                                                        : pin_change_failure_text,
                       token_details("C_SetPIN", rv));
        return;
    }
    pin_to_change.reset();
    logging::line("Successfully changed the user PIN");
    // Some modules log the session out again when they answer CKR_PIN_EXPIRED; others
    // keep it logged in, and say so now.
    if (protected_path)
        send_message(message::pinPadLogin);
    rv = user_login(context_or_none(pkcs11), session, new_pin);
    if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN) {
        logging::line("Login failed");
        logging::line(pkcs11_error_text(rv));
        report_failure(icon_critical, login_failure_title, "Απέτυχε η σύνδεση στην ΕΔΔΥ.",
                       token_details("C_Login", rv));
        return;
    }
    pin = std::move(new_pin);
    logging::line("Successfully logged in");
    send_message(message::loginSuccess);
}

void PKCS11Worker::cleanup()
{
    pin_to_change.reset();
    if (!pkcs11)
        return;
    // While the session is still logged in: private keys are reached only then.
    end_run_pair();
    // Every answer is ignored: the session may be gone, the token removed, or the
    // context already released by an earlier "restart".
    pkcs11->call(&CK_FUNCTION_LIST::C_Logout, session);
    pkcs11->call(&CK_FUNCTION_LIST::C_CloseSession, session);
    pkcs11->call(&CK_FUNCTION_LIST::C_Finalize, CK_VOID_PTR(nullptr));
    pkcs11->release();
}
