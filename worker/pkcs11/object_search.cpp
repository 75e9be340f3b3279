/*
 * Wraps one object search. The constructor starts it with C_FindObjectsInit and keeps the result,
 * find and first fetch handles with C_FindObjects, and finish or the destructor ends it once,
 * guarded by finished_.
 */
#include "worker/pkcs11/object_search.h"

#include <algorithm>

ObjectSearch::ObjectSearch(const ModuleContext& module, CK_SESSION_HANDLE session,
                           AttributeTemplate& match)
    : module_(module), session_(session)
{
    init_result_ = module_.call(&CK_FUNCTION_LIST::C_FindObjectsInit, session_, match.data(),
                                match.count());
}

ObjectSearch::~ObjectSearch()
{
    finish();
}

CK_RV ObjectSearch::find(CK_ULONG max, std::vector<CK_OBJECT_HANDLE>& handles, CK_ULONG& reported)
{
    // Handles are prefilled with CK_INVALID_HANDLE and trimmed to min(reported, max), so a module
    // that reports 5 for a max of 1 still yields one entry; on failure the vector is emptied.
    handles.assign(max, CK_INVALID_HANDLE);
    reported = 0;
    CK_RV rv = module_.call(&CK_FUNCTION_LIST::C_FindObjects, session_, handles.data(), max,
                            &reported);
    handles.resize(rv == CKR_OK ? std::min(reported, max) : 0);
    return rv;
}

std::optional<CK_OBJECT_HANDLE> ObjectSearch::first()
{
    std::vector<CK_OBJECT_HANDLE> handles;
    CK_ULONG reported = 0;
    if (find(1, handles, reported) != CKR_OK || handles.empty())
        return std::nullopt;
    return handles.front();
}

CK_RV ObjectSearch::finish()
{
    if (finished_)
        return CKR_OK;
    finished_ = true;
    return module_.call(&CK_FUNCTION_LIST::C_FindObjectsFinal, session_);
}
