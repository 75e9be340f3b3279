#pragma once
// The worker's record and its operations. The worker task runs execute_command for
// the life of the process; each command runs one operation, which reports only
// through the message channel.

#include "protocol/channel.h"
#include "worker/pkcs11/cryptoki.h"
#include "worker/pkcs11/token_info.h"
#include "worker/base/guarded.h"
#include "worker/x509/openssl_ptr.h"
#include "worker/platform/platform.h"
#include "worker/base/secret.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class ModuleContext;
class HttpsClient;
class TokenWatch;

#include "worker/base/bytes.h"

// A found token: the module that reported it and its slot. While the first page shows,
// entries are only ever appended, and a token taken out is marked absent rather than
// erased, so that the index the wizard sends back always names the token it listed.
struct Token {
    std::string lib;
    CK_SLOT_ID slot = 0;
    TokenTexts texts;
    bool present = true;
};

class PKCS11Worker {
public:
    PKCS11Worker();
    PKCS11Worker(const PKCS11Worker&) = delete;
    PKCS11Worker& operator=(const PKCS11Worker&) = delete;
    ~PKCS11Worker();

    // Written by the user interface, read by the worker at the start of an operation.
    Guarded<Secret> api_key;
    Guarded<std::string> api_host;
    // Whether a request without a proxy variable goes through the proxy that the
    // operating system's settings name (system_proxy.h).
    Guarded<bool> system_proxy{false};
    // How long an issue waits for a stored key still being read; a credential store
    // that never answers must not hold the worker.
    std::chrono::milliseconds api_key_wait{std::chrono::seconds(30)};

    ReceiveEnd master;  // commands from the user interface
    SendEnd slave;      // messages to the user interface

    std::vector<std::string> pkcs11libs;
    std::shared_ptr<ModuleContext> pkcs11;
    CK_SLOT_ID slot = 0;
    std::string lib;
    std::string label;
    CK_SESSION_HANDLE session = 0;
    Secret pin;
    std::string key_label;
    Bytes key_id;
    EvpPkeyPtr pubkey;
    std::string pkcs10;
    Bytes certs;
    X509Ptr ca_cert;
    X509Ptr cert;
    std::string token_serial;
    std::vector<Token> tokens;
    // While the first page shows: the modules of its search, held initialized to see
    // tokens come and go, until any command that may touch a token. (Shared only so
    // that the record's users need not see the class.)
    std::shared_ptr<TokenWatch> token_watch;
    // How often a module without a removable slot (a software token's) is initialized
    // afresh while the page shows: a token that another program makes shows only then.
    // Making one is a person's doing in another program, which takes longer than this
    // to do and to come back from; each time the module reads its whole store again,
    // and through p11-kit's proxy every module behind it is initialized again.
    std::chrono::milliseconds software_token_refresh{std::chrono::seconds(10)};
    // The right PIN of a login that the token answered with CKR_PIN_EXPIRED, kept only
    // until the PIN is changed or the session is let go.
    std::optional<Secret> pin_to_change;
    // The chosen token takes its PIN on the reader's keypad
    // (CKF_PROTECTED_AUTHENTICATION_PATH): every login passes a null PIN.
    bool protected_path = false;
    // The user did not ask for signing, yet the private key of the current pair must
    // sign its own request: it is made able to sign, and the capability is withdrawn
    // once the request is signed.
    bool sign_only_for_request = false;

    // What became of the request of the run's newest key pair. A pair whose request
    // never left the machine, or that the CA service refused, can have no
    // certificate: when the run is abandoned it is destroyed. Any other stays.
    enum class PairStanding {
        settled,  // none pending: its certificate is stored or its request saved
        unsent,   // no request saved and none sent
        refused,  // the CA service answered that it issues nothing for it
        out,      // it may have a certificate somewhere: see pair_stays_because
    };
    PairStanding pair_standing = PairStanding::settled;
    Bytes pair_id;
    std::string pair_stays_because;

    // The module paths that find_pkcs11_lib looks for: the build's fixed path.
    std::vector<std::string> candidate_modules;
    // Where key IDs come from: the system's secure random source. A test puts a failing
    // source here to see that no key pair is made without a random ID.
    bool (*random_source)(std::span<std::uint8_t>) = platform::secure_random;
    // The HTTPS client shared by the CA service operations, kept for connection reuse.
    std::shared_ptr<HttpsClient> https;
    // The cancel request of the next issue or submission; see prepare_exchange_cancel.
    Guarded<std::shared_ptr<std::atomic<bool>>> next_exchange_cancel;

    // The command loop: never returns.
    [[noreturn]] void execute_command();
    // Takes one command name (and its arguments, from the channel) and runs it.
    void handle_command(const std::string& name);

    // Token discovery, session and login.
    void find_pkcs11_lib();
    void find_qscd();
    void open_session(const std::string& index);
    void get_token_session();
    void login(Secret pin_entered);
    // C_SetPIN from the PIN of an expired login to the new one.
    void change_pin(Secret new_pin);
    void cleanup();
    // One look at the modules of the search while the first page shows: each token
    // that came is reported with "QSCDFound", each that went with "QSCDRemoved".
    void refresh_tokens();
    // Finalizes and lets go the modules held for refresh_tokens.
    void stop_watching_tokens();
    bool watching_tokens() const { return token_watch != nullptr; }

    // Key pair generation.
    void gen_keys(const std::string& key_type, const std::string& key_param,
                  const std::string& capabilities);
    // Sets CKA_SIGN of the current pair's private key to false; the error, if any.
    std::optional<std::string> withdraw_signing();
    // Records what became of the pair's request; once it may have a certificate,
    // nothing later makes it destroyable again.
    void note_pair(PairStanding standing, std::string reason = {});
    // The run is over for the newest pair: destroyed where no certificate can exist
    // for it, otherwise left on the token with a log line saying why. A run that
    // goes on to a new pair (`run_ended` false) destroys nothing.
    void end_run_pair(bool run_ended = true);

    // The certificate signing request.
    void gen_pkcs10();
    void save_csr();

    // The CA service and the legacy RA.
    void get_api_version();
    // Sends "apiVersionFail" for a version query that reached no service.
    void report_api_unreachable();
    void get_cert(const std::string& username, Secret enrollment_code);
    void submit_csr(Secret authorization_code);
    // The cancel request of the issue or submission that the user interface is about
    // to send, made before the command goes; safe from any thread. Set, it ends that
    // exchange within a second, as a transport failure, whenever it is set: before
    // the exchange starts, during it, or not at all once it is over. No other
    // exchange (the version query above all) ever sees it.
    std::shared_ptr<std::atomic<bool>> prepare_exchange_cancel();
    // The request prepared for the exchange now starting, or one that nobody can set.
    std::shared_ptr<std::atomic<bool>> take_exchange_cancel();

    // Certificate import.
    void import_certs();
    void find_key_of_cert();
    std::optional<std::string> extract_certs();
    std::optional<std::string> import_cert();
    std::optional<std::string> import_ca_cert();

    // Sends a message: its name, then each payload string as a string of its own.
    void send_message(std::string_view name, const std::vector<std::string>& payload = {});
    // Sends "opFailed" with the icon number (QMessageBox numbering), a title and a text;
    // non-empty details (what failed, plainly, never a secret) go right before it as
    // "failureDetails".
    void report_failure(int icon, std::string_view title, std::string_view text,
                        std::string_view details = {});
};
