#pragma once
// What an enrollment left behind, read with the peer tools and OpenSSL rather than
// with the program's own code: PEM requests, the objects on a SoftHSM2 token as
// pkcs11-tool lists them, and the messages of keygen.log.

#include "fixtures/softhsm/run_program.h"
#include "fixtures/softhsm/softhsm_store.h"
#include "fixtures/test_support.h"
#include "worker/base/hex_text.h"
#include "worker/x509/openssl_ptr.h"

#include <QtTest>

#include <openssl/core_names.h>
#include <openssl/pem.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace peer_checks {

inline std::string tool_output(const ProgramResult& result)
{
    return "status " + std::to_string(result.status) + ":\n" + result.output;
}

inline std::string name_entry(const X509_NAME* name, int nid)
{
    int index = X509_NAME_get_index_by_NID(name, nid, -1);
    if (index < 0)
        return {};
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                       static_cast<std::size_t>(ASN1_STRING_length(value)));
}

// "RSA 2048", "EC 256", "EC 384".
inline std::string key_kind(EVP_PKEY* key)
{
    int id = EVP_PKEY_get_base_id(key);
    std::string type = id == EVP_PKEY_RSA ? "RSA" : id == EVP_PKEY_EC ? "EC" : "other";
    return type + " " + std::to_string(EVP_PKEY_get_bits(key));
}

// A PEM request whose signature the peer tool has accepted.
struct Request {
    std::string common_name;
    std::string serial_number;
    std::string key_kind;
    EvpPkeyPtr key;
};

// Checks the request's signature with `openssl req -verify` (which exits with 0 even
// when the check fails, so its verdict is read), then reads its subject and key.
inline void read_request(const std::filesystem::path& file, Request& request)
{
    ProgramResult verified = run_program({"openssl", "req", "-verify", "-noout", "-in", file.string()});
    QVERIFY2(verified.status == 0 && verified.output.find("verify OK") != std::string::npos,
             tool_output(verified).c_str());
    BioPtr bio(BIO_new_file(file.c_str(), "r"));
    X509ReqPtr parsed(bio ? PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    QVERIFY(parsed);
    const X509_NAME* subject = X509_REQ_get_subject_name(parsed.get());
    request.common_name = name_entry(subject, NID_commonName);
    request.serial_number = name_entry(subject, NID_serialNumber);
    request.key.reset(X509_REQ_get_pubkey(parsed.get()));
    QVERIFY(request.key);
    request.key_kind = key_kind(request.key.get());
}

// One object as `pkcs11-tool --list-objects` shows it: a header line ("Private Key
// Object; RSA") followed by indented "name: value" lines.
struct TokenObject {
    std::string header;
    std::map<std::string, std::string> fields;

    bool is(std::string_view kind) const { return header.rfind(kind, 0) == 0; }
    std::string field(const std::string& name) const
    {
        auto it = fields.find(name);
        return it == fields.end() ? std::string() : it->second;
    }
};

inline std::vector<TokenObject> parse_objects(const std::string& listing)
{
    std::vector<TokenObject> objects;
    std::istringstream in(listing);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty())
            continue;
        if (line[0] != ' ') {
            objects.push_back(TokenObject{line, {}});
            continue;
        }
        std::size_t colon = line.find(':');
        if (objects.empty() || colon == std::string::npos)
            continue;
        std::size_t start = line.find_first_not_of(' ');
        std::size_t value = line.find_first_not_of(' ', colon + 1);
        objects.back().fields[line.substr(start, colon - start)] =
            value == std::string::npos ? std::string() : line.substr(value);
    }
    return objects;
}

// An object of the token as DER, read by pkcs11-tool into `out`.
inline ProgramResult read_object(const std::string& token, const std::string& pin, const std::string& type,
                                 const std::string& id, const std::filesystem::path& out)
{
    return run_program({"pkcs11-tool", "--module", softhsm_module, "--token-label", token, "--login", "--pin",
                        pin, "--read-object", "--type", type, "--id", id, "-o", out.string()});
}

// An EC public key's point as CKA_EC_POINT holds it (and the listing shows it):
// uncompressed, in a DER OCTET STRING of short length form (P-256, P-384), in hex.
inline std::string wrapped_point_hex(EVP_PKEY* key)
{
    unsigned char point[256];
    std::size_t size = 0;
    if (!EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point, sizeof point, &size))
        return "no point";
    std::vector<std::uint8_t> wrapped{0x04, static_cast<std::uint8_t>(size)};
    wrapped.insert(wrapped.end(), point, point + size);
    return hex_text(wrapped);
}

// The key label that belongs to a key ID: its 8 bytes as a big-endian number, in decimal.
inline std::string label_of_id(const std::string& hex_id)
{
    return std::to_string(std::stoull(hex_id, nullptr, 16));
}

// The messages of the log's entries, without their date and time.
inline std::vector<std::string> log_messages(const std::string& text)
{
    std::vector<std::string> messages;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (auto match = full_match(line, R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*))"))
            messages.push_back((*match)[1]);
    return messages;
}

}
