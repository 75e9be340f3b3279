/*
 * Records what became of the run's newest key pair and settles it once: note_pair keeps its
 * standing and the reason it would stay, and end_run_pair consumes that standing, destroying a
 * pair that never got a certificate when the run has ended and otherwise logging why it stays. A
 * pair left behind that is the key_id pair has its signing withdrawn when sign_only_for_request is
 * set.
 */
#include "worker/pair_standing.h"

#include "worker/pkcs11worker.h"
#include "worker/base/hex_text.h"
#include "worker/key_pair/removal.h"
#include "worker/log.h"
#include "worker/pkcs11/module_context.h"

#include <optional>
#include <string>

// What became of the run's newest key pair, and what its end does with it.

bool log_pair_removal(const std::optional<std::string>& problem, const Bytes& id)
{
    if (!problem) {
        logging::write("Destroyed the key pair ID", hex_text(id));
        return true;
    }
    logging::write("Destroying the key pair ID", hex_text(id), "failed");
    logging::line(*problem);
    return false;
}

void PKCS11Worker::note_pair(PairStanding standing, std::string reason)
{
    // Once a pair is out, only settled replaces that standing; any other note is dropped with its
    // reason.
    if (pair_standing == PairStanding::out && standing != PairStanding::settled)
        return;
    pair_standing = standing;
    pair_stays_because = std::move(reason);
}

void PKCS11Worker::end_run_pair(bool run_ended)
{
    const PairStanding standing = pair_standing;
    // Reset before any work, so a second call finds settled and does nothing.
    pair_standing = PairStanding::settled;
    if (standing == PairStanding::settled || !pkcs11)
        return;
    const ModuleContext& module = *pkcs11;
    const bool no_certificate = standing == PairStanding::unsent || standing == PairStanding::refused;
    // When run_ended is false the pair stays, whatever reason was noted before.
    if (no_certificate && !run_ended)
        pair_stays_because = "the run went on to a new key pair";
    if (no_certificate && run_ended) {
        logging::write("No certificate can exist for the key pair ID", hex_text(pair_id) + ":",
                       standing == PairStanding::unsent ? "its request never left the computer"
                                                        : "the CA service refused its request");
        if (log_pair_removal(destroy_pair_by_id(module, session, pair_id), pair_id))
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
