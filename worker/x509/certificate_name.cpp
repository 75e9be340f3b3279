/*
 * Reduces each X509_NAME to a NameKey holding the UTF-8 text of the compared attribute types, and
 * two names are equal when their keys are equal. name_key reads entries in the name's own order,
 * so values of one listed type keep that order, while entries of different types go to separate
 * lists. self_signed applies the same test to a certificate's subject and issuer.
 */
#include "worker/x509/certificate_name.h"

#include <openssl/err.h>
#include <openssl/objects.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

namespace {

constexpr std::array<int, 7> listed_types{NID_countryName,      NID_stateOrProvinceName,
                                          NID_localityName,     NID_streetAddress,
                                          NID_postalCode,       NID_organizationName,
                                          NID_organizationalUnitName};

// The part of a name that takes part in the comparison. An absent common name or
// serial number is the empty text.
struct NameKey {
    // One list per entry of listed_types, at the same index. The defaulted == compares the lists
    // one by one, so both the number and the order of values matter.
    std::array<std::vector<std::string>, listed_types.size()> lists;
    std::string common_name;
    std::string serial_number;

    bool operator==(const NameKey&) const = default;
};

// Values that cannot be read as text (not a string type, broken UTF-8) are no
// values of any type.
bool entry_text(const X509_NAME_ENTRY* entry, std::string& text)
{
    unsigned char* utf8 = nullptr;
    // The conversion makes the text independent of the ASN.1 string type: a PrintableString and a
    // UTF8String with the same characters give equal text.
    int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(entry));
    if (length < 0) {
        // The failed conversion leaves reasons in OpenSSL's queue. They are dropped so that a
        // later failure text does not pick them up.
        ERR_clear_error();
        return false;
    }
    text.assign(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length));
    OPENSSL_free(utf8);
    return true;
}

NameKey name_key(const X509_NAME* name)
{
    NameKey key;
    for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
        int nid = OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry));
        std::string text;
        if (!entry_text(entry, text))
            continue;
        if (nid == NID_commonName) {
            // Each later common name replaces the earlier one.
            key.common_name = std::move(text);
        } else if (nid == NID_serialNumber) {
            key.serial_number = std::move(text);
        } else {
            auto listed = std::find(listed_types.begin(), listed_types.end(), nid);
            if (listed != listed_types.end())
                key.lists[static_cast<std::size_t>(listed - listed_types.begin())].push_back(std::move(text));
        }
    }
    return key;
}

}

bool names_equal(const X509_NAME* a, const X509_NAME* b)
{
    return name_key(a) == name_key(b);
}

bool self_signed(const X509* certificate)
{
    return names_equal(X509_get_subject_name(certificate), X509_get_issuer_name(certificate));
}
