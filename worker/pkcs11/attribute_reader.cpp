#include "worker/pkcs11/attribute_reader.h"

AttributeValues read_attributes(const ModuleContext& module, CK_SESSION_HANDLE session,
                                CK_OBJECT_HANDLE object,
                                std::initializer_list<CK_ATTRIBUTE_TYPE> types)
{
    AttributeValues result;
    std::vector<CK_ATTRIBUTE> query;
    for (CK_ATTRIBUTE_TYPE type : types)
        query.push_back(CK_ATTRIBUTE{type, nullptr, 0});

    const CK_ULONG count = static_cast<CK_ULONG>(query.size());
    result.rv = module.call(&CK_FUNCTION_LIST::C_GetAttributeValue, session, object, query.data(),
                            count);
    if (result.rv != CKR_OK)
        return result;

    std::vector<std::vector<std::uint8_t>> values(query.size());
    for (std::size_t i = 0; i < query.size(); ++i) {
        // A module must not answer CKR_OK with an unavailable length; one that does
        // would otherwise have us allocate nearly all of the address space.
        if (query[i].ulValueLen == CK_UNAVAILABLE_INFORMATION) {
            result.rv = CKR_ATTRIBUTE_TYPE_INVALID;
            return result;
        }
        values[i].resize(query[i].ulValueLen);
        query[i].pValue = values[i].empty() ? nullptr : values[i].data();
    }
    result.rv = module.call(&CK_FUNCTION_LIST::C_GetAttributeValue, session, object, query.data(),
                            count);
    if (result.rv != CKR_OK)
        return result;

    // The second answer may be shorter than the first, never longer.
    for (std::size_t i = 0; i < query.size(); ++i) {
        if (query[i].ulValueLen > values[i].size()) {
            result.rv = CKR_GENERAL_ERROR;
            return result;
        }
        values[i].resize(query[i].ulValueLen);
    }
    result.values = std::move(values);
    return result;
}
