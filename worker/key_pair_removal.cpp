/*
 * Destroys a key pair's objects on the token, logs the outcome under the pair's ID in hexadecimal
 * and returns whether both keys are gone. PKCS11Worker records the current pair's standing in
 * pair_standing and why it would stay in pair_stays_because. note_pair updates both during a run,
 * and end_run_pair reads and resets them once. A pair for which no certificate can exist is
 * destroyed if the run has ended; any pair left is logged with its reason and loses signing when
 * sign_only_for_request is set.
 */
#include "worker/key_pair_removal.h"

#include "worker/pkcs11worker.h"

#include "worker/base/hex_text.h"
#include "worker/log.h"
#include "worker/pkcs11/attribute_template.h"
#include "worker/pkcs11/module_context.h"
#include "worker/pkcs11/object_search.h"
#include "worker/pkcs11/pkcs11_error.h"

#include <optional>
#include <string>

namespace {

CK_RV destroy(const ModuleContext& module, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object)
{
    if (object == CK_INVALID_HANDLE)
        return CKR_OK;
    return module.call(&CK_FUNCTION_LIST::C_DestroyObject, session, object);
}

bool log_outcome(CK_RV private_rv, CK_RV public_rv, const Bytes& id)
{
    if (private_rv == CKR_OK && public_rv == CKR_OK) {
        logging::write("Destroyed the key pair ID", hex_text(id));
        return true;
    }
    logging::write("Destroying the key pair ID", hex_text(id), "failed");
    // The private key's error is shown when it has one, otherwise the public key's.
    logging::line(pkcs11_error_text(private_rv != CKR_OK ? private_rv : public_rv));
    return false;
}

// Why the session cannot reach private objects, if it cannot.
std::optional<std::string> not_logged_in(const ModuleContext& module, CK_SESSION_HANDLE session)
{
    CK_SESSION_INFO info{};
    if (CK_RV rv = module.call(&CK_FUNCTION_LIST::C_GetSessionInfo, session, &info); rv != CKR_OK)
        return "the session's state cannot be read: " + pkcs11_error_text(rv);
    if (info.state != CKS_RW_USER_FUNCTIONS)
        return "the session is not logged in (state " + std::to_string(info.state) + ")";
    return std::nullopt;
}

// The one object of this class with this ID; CK_INVALID_HANDLE when there is none,
// and the search's failure in `rv`.
CK_OBJECT_HANDLE find_key(const ModuleContext& module, CK_SESSION_HANDLE session, CK_OBJECT_CLASS object_class,
                          const Bytes& id, CK_RV& rv)
{
    AttributeTemplate match;
    match.add_ulong(CKA_CLASS, object_class).add_bytes(CKA_ID, id);
    ObjectSearch search(module, session, match);
    rv = search.init_result();
    if (rv != CKR_OK)
        return CK_INVALID_HANDLE;
    std::vector<CK_OBJECT_HANDLE> handles;
    CK_ULONG reported = 0;
    rv = search.find(1, handles, reported);
    if (rv != CKR_OK || reported == 0 || handles.empty())
        return CK_INVALID_HANDLE;
    return handles.front();
}

}

bool destroy_pair(const ModuleContext& module, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE public_key,
                  CK_OBJECT_HANDLE private_key, const Bytes& id)
{
    CK_RV private_rv = destroy(module, session, private_key);
    CK_RV public_rv = destroy(module, session, public_key);
    return log_outcome(private_rv, public_rv, id);
}

bool destroy_pair_by_id(const ModuleContext& module, CK_SESSION_HANDLE session, const Bytes& id)
{
    // A session that is not logged in does not see the private key: it would count as
    // gone, and the public key alone would go.
    if (std::optional<std::string> problem = not_logged_in(module, session)) {
        // The same failure line as for a failed destroy, followed by the session's problem.
        logging::write("Destroying the key pair ID", hex_text(id), "failed");
        logging::line(*problem);
        return false;
    }
    CK_RV private_rv = CKR_OK;
    CK_RV public_rv = CKR_OK;
    CK_OBJECT_HANDLE private_key = find_key(module, session, CKO_PRIVATE_KEY, id, private_rv);
    CK_OBJECT_HANDLE public_key = find_key(module, session, CKO_PUBLIC_KEY, id, public_rv);
    if (private_rv == CKR_OK)
        private_rv = destroy(module, session, private_key);
    if (public_rv == CKR_OK)
        public_rv = destroy(module, session, public_key);
    return log_outcome(private_rv, public_rv, id);
}

void PKCS11Worker::note_pair(PairStanding standing, std::string reason)
{
    // Once a pair is out, only settled replaces that standing; any other note and its reason are
    // ignored.
    if (pair_standing == PairStanding::out && standing != PairStanding::settled)
        return;
    pair_standing = standing;
    pair_stays_because = std::move(reason);
}

void PKCS11Worker::end_run_pair(bool run_ended)
{
    // The standing is reset before anything else, so a second call finds settled and does nothing.
    const PairStanding standing = pair_standing;
    pair_standing = PairStanding::settled;
    // With no pkcs11 module nothing can be destroyed or withdrawn, and no line is logged.
    if (standing == PairStanding::settled || !pkcs11)
        return;
    const ModuleContext& module = *pkcs11;
    // Only unsent and refused pairs can have no certificate; other standings go straight to the
    // line about why the pair stays, with the reason already noted for them.
    const bool no_certificate = standing == PairStanding::unsent || standing == PairStanding::refused;
    // While the run goes on the pair is kept, and this becomes the reason logged for it.
    if (no_certificate && !run_ended)
        pair_stays_because = "the run went on to a new key pair";
    if (no_certificate && run_ended) {
        logging::write("No certificate can exist for the key pair ID", hex_text(pair_id) + ":",
                       standing == PairStanding::unsent ? "its request never left the computer"
                                                        : "the CA service refused its request");
        // A destroyed pair ends here, with no line saying it was left; a failure replaces the
        // noted reason.
        if (destroy_pair_by_id(module, session, pair_id))
            return;
        pair_stays_because = "it could not be destroyed";
    }
    logging::write("Left the key pair ID", hex_text(pair_id), "on the token:", pair_stays_because);
    // It stays only with the capabilities the user chose.
    if (sign_only_for_request && pair_id == key_id) {
        if (std::optional<std::string> error = withdraw_signing()) {
            logging::line("Withdrawing the signing capability of the key pair failed");
            logging::line(*error);
        } else {
            sign_only_for_request = false;
        }
    }
}
