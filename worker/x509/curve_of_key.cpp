#include "worker/x509/curve_of_key.h"

#include "worker/x509/openssl_error.h"

#include <openssl/ec.h>
#include <openssl/objects.h>

#include <array>

Outcome<int> curve_nid_of(const EVP_PKEY* key)
{
    std::array<char, 80> group{};
    std::size_t length = 0;
    if (!EVP_PKEY_get_group_name(key, group.data(), group.size(), &length))
        return Failure{openssl_failure("the EC key has no named curve")};
    // Providers name the group by its short name ("prime256v1") or its NIST name ("P-256").
    int nid = OBJ_sn2nid(group.data());
    if (nid == NID_undef)
        nid = EC_curve_nist2nid(group.data());
    if (nid == NID_undef)
        return Failure{std::string("unknown curve ") + group.data()};
    return nid;
}
