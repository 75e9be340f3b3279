#include "worker/pkcs11worker.h"

#include "protocol/names.h"
#include "worker/base/control_escape.h"
#include "worker/log.h"
#include "worker/pkcs11/module_context.h"
#include "worker/pkcs11/pkcs11_error.h"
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

std::string token_line(std::string_view verb, const TokenTexts& texts, CK_SLOT_ID slot)
{
    // The texts are the token's own: they may hold anything.
    std::string line(verb);
    line.append(" token ").append(escape_controls(texts.label)).append(" ");
    line.append(escape_controls(texts.manufacturer)).append(" ").append(escape_controls(texts.model));
    line.append(" on slot ").append(std::to_string(slot));
    return line + "\n";
}

// The modules opened by one discovery. They are let go when the discovery ends, after
// all its messages were sent, the last created first: finalized if their
// initialization succeeded, then released.
class DiscoveryModules {
public:
    DiscoveryModules() = default;
    DiscoveryModules(const DiscoveryModules&) = delete;
    DiscoveryModules& operator=(const DiscoveryModules&) = delete;

    ~DiscoveryModules()
    {
        for (auto it = modules_.rbegin(); it != modules_.rend(); ++it) {
            if (it->initialized)
                it->context->call(&CK_FUNCTION_LIST::C_Finalize, CK_VOID_PTR(nullptr));
            it->context->release();
        }
    }

    // Keeps the context; returns whether its C_Initialize succeeded.
    bool add(std::unique_ptr<ModuleContext> context)
    {
        bool initialized = context->initialize() == CKR_OK;
        modules_.push_back({std::move(context), initialized});
        return initialized;
    }

private:
    struct Module {
        std::unique_ptr<ModuleContext> context;
        bool initialized;
    };
    std::vector<Module> modules_;
};

}

void PKCS11Worker::find_pkcs11_lib()
{
    pkcs11libs.clear();
    for (const std::string& path : candidate_modules) {
        if (!platform::file_absent(path))
            pkcs11libs.push_back(path);
    }
    send_message(pkcs11libs.empty() ? message::pkcs11libsNotFound : message::pkcs11libsFound);
}

void PKCS11Worker::find_qscd()
{
    tokens.clear();
    bool found = false;
    DiscoveryModules modules;
    for (const std::string& path : pkcs11libs) {
        std::unique_ptr<ModuleContext> context = ModuleContext::create(path);
        if (!context)
            continue;
        const ModuleContext& module = *context;
        if (!modules.add(std::move(context)))
            continue;
        logging::write("Trying PKCS#11 library", path);

        std::vector<CK_SLOT_ID> slots;
        present_slots(module, slots);
        for (CK_SLOT_ID slot_id : slots) {
            TokenTexts texts;
            if (read_token_texts(module, slot_id, texts) != CKR_OK)
                continue;
            tokens.push_back(Token{path, slot_id});
            logging::line(token_line("Found", texts, slot_id));
            send_message(message::QSCDFound, {texts.label, texts.manufacturer, texts.model, texts.serial});
            found = true;
        }
    }
    if (!found) {
        logging::line("Couldn't find any tokens");
        send_message(message::QSCDNotFound);
    }
}

void PKCS11Worker::open_session(const std::string& index)
{
    std::optional<std::uint32_t> position = parse_token_index(index);
    if (!position || *position >= tokens.size()) {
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
    std::unique_ptr<ModuleContext> context = ModuleContext::create(lib);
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
        report_failure(icon_warning, session_failure_title, session_failure_text);
        return;
    }

    TokenTexts texts;
    CK_FLAGS flags = 0;
    if (read_token_info(*pkcs11, slot, texts, flags) != CKR_OK) {
        report_failure(icon_warning, session_failure_title, session_failure_text);
        return;
    }
    label = texts.label;
    token_serial = texts.serial;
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
    send_message(message::sessionOpened);
}

void PKCS11Worker::login(Secret pin_entered)
{
    logging::line("Attempting to login");
    const std::string& text = pin_entered.reveal();
    // An empty PIN goes out as a null pointer with length 0.
    CK_UTF8CHAR_PTR bytes =
        text.empty() ? nullptr : reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(text.data()));
    CK_RV rv = context_or_none(pkcs11).call(&CK_FUNCTION_LIST::C_Login, session,
                                            CK_USER_TYPE(CKU_USER), bytes,
                                            static_cast<CK_ULONG>(text.size()));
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
                       rv == CKR_PIN_INCORRECT ? "Λανθασμένο PIN!" : "Απέτυχε η σύνδεση στην ΕΔΔΥ.");
        return;
    }
    pin = std::move(pin_entered);
    logging::line("Successfully logged in");
    send_message(message::loginSuccess);
}

void PKCS11Worker::cleanup()
{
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
