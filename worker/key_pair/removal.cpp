/*
 * Destroys a key pair's two objects on a token, either from handles at hand or after finding each
 * by class and CKA_ID. The private key is handled first, and a failure on one key does not stop
 * the attempt on the other. The error reported is the private key's when it has one. A key that is
 * not there counts as destroyed.
 */
#include "worker/key_pair/removal.h"

#include "worker/pkcs11/attribute_template.h"
#include "worker/pkcs11/module_context.h"
#include "worker/pkcs11/object_search.h"
#include "worker/pkcs11/pkcs11_error.h"

#include <vector>

namespace {

CK_RV destroy(const ModuleContext& module, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object)
{
    // An invalid handle is a key not found, so it counts as already gone.
    if (object == CK_INVALID_HANDLE)
        return CKR_OK;
    return module.call(&CK_FUNCTION_LIST::C_DestroyObject, session, object);
}

std::optional<std::string> outcome(CK_RV private_rv, CK_RV public_rv)
{
    if (private_rv == CKR_OK && public_rv == CKR_OK)
        return std::nullopt;
    // Example: private CKR_OK and public failing gives the public key's error text.
    return pkcs11_error_text(private_rv != CKR_OK ? private_rv : public_rv);
}

// Why the session cannot reach private objects, if it cannot.
std::optional<std::string> not_logged_in(const ModuleContext& module, CK_SESSION_HANDLE session)
{
    CK_SESSION_INFO info{};
    if (CK_RV rv = module.call(&CK_FUNCTION_LIST::C_GetSessionInfo, session, &info); rv != CKR_OK)
        return "the session's state cannot be read: " + pkcs11_error_text(rv);
    // Any other state fails, a read-only user session included.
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
    // Only one handle is asked for; when several objects share the ID, only the first found is
    // destroyed.
    rv = search.find(1, handles, reported);
    // Finding none leaves rv at CKR_OK with an invalid handle, which destroy treats as gone.
    if (rv != CKR_OK || reported == 0 || handles.empty())
        return CK_INVALID_HANDLE;
    return handles.front();
}

}

std::optional<std::string> destroy_pair(const ModuleContext& module, CK_SESSION_HANDLE session,
                                        CK_OBJECT_HANDLE public_key, CK_OBJECT_HANDLE private_key)
{
    CK_RV private_rv = destroy(module, session, private_key);
    CK_RV public_rv = destroy(module, session, public_key);
    return outcome(private_rv, public_rv);
}

std::optional<std::string> destroy_pair_by_id(const ModuleContext& module, CK_SESSION_HANDLE session,
                                              const Bytes& id)
{
    // A session that is not logged in does not see the private key: it would count as
    // gone, and the public key alone would go.
    if (std::optional<std::string> problem = not_logged_in(module, session))
        return problem;
    CK_RV private_rv = CKR_OK;
    CK_RV public_rv = CKR_OK;
    CK_OBJECT_HANDLE private_key = find_key(module, session, CKO_PRIVATE_KEY, id, private_rv);
    CK_OBJECT_HANDLE public_key = find_key(module, session, CKO_PUBLIC_KEY, id, public_rv);
    // A search that failed keeps its error as that key's outcome, and its destroy is skipped.
    if (private_rv == CKR_OK)
        private_rv = destroy(module, session, private_key);
    if (public_rv == CKR_OK)
        public_rv = destroy(module, session, public_key);
    return outcome(private_rv, public_rv);
}
