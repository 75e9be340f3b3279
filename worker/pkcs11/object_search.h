#pragma once
// One PKCS#11 object search on a session: C_FindObjectsInit when it starts, and
// C_FindObjectsFinal when it ends, also on an early return, so that the session is
// never left with a search in progress.

#include "worker/pkcs11/attribute_template.h"
#include "worker/pkcs11/cryptoki.h"
#include "worker/pkcs11/module_context.h"

#include <optional>
#include <vector>

class ObjectSearch {
public:
    ObjectSearch(const ModuleContext& module, CK_SESSION_HANDLE session, AttributeTemplate& match);
    ~ObjectSearch();
    ObjectSearch(const ObjectSearch&) = delete;
    ObjectSearch& operator=(const ObjectSearch&) = delete;

    // The answer of C_FindObjectsInit.
    CK_RV init_result() const { return init_result_; }

    // One C_FindObjects asking for at most `max` handles. `handles` gets what the module
    // wrote and `reported` the count it reported, which a faulty module may set above
    // `max`; callers that care compare the two.
    CK_RV find(CK_ULONG max, std::vector<CK_OBJECT_HANDLE>& handles, CK_ULONG& reported);

    // The first matching object, asking for one handle; a failing call finds nothing.
    std::optional<CK_OBJECT_HANDLE> first();

    // C_FindObjectsFinal now, with its answer; the destructor then makes no call.
    CK_RV finish();

private:
    const ModuleContext& module_;
    CK_SESSION_HANDLE session_;
    CK_RV init_result_;
    bool finished_ = false;
};
