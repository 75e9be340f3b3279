#include "fixtures/pkcs11_test_module/test_module_control.h"
#include "fixtures/softhsm/softhsm_store.h"
#include "fixtures/test_support.h"
#include "worker/pkcs11/attribute_reader.h"
#include "worker/pkcs11/attribute_template.h"
#include "worker/pkcs11/module_context.h"
#include "worker/pkcs11/object_search.h"
#include "fixtures/worker_harness.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstring>
#include <fstream>

#include <dlfcn.h>

namespace {

// The path of the shared library that holds OpenSSL's libcrypto: a real library
// without C_GetFunctionList.
std::string libcrypto_path()
{
    Dl_info info{};
    EXPECT_NE(dladdr(reinterpret_cast<void*>(&EVP_PKEY_new), &info), 0);
    return info.dli_fname;
}

}

TEST(ModuleContext, IsCreatedOnlyForALibraryWithAFunctionList)
{
    TempDir dir;
    const std::string text_file = (dir.path() / "module.so").string();
    std::ofstream(text_file) << "no library";
    for (const std::string& path : {(dir.path() / "missing.so").string(), text_file, libcrypto_path()})
        EXPECT_FALSE(ModuleContext::create(path)) << path;

    TestModule module;
    std::unique_ptr<ModuleContext> context = ModuleContext::create(test_module_path);
    ASSERT_TRUE(context);
    EXPECT_EQ(context->path(), test_module_path);
    EXPECT_FALSE(context->released());
    EXPECT_EQ(module.functions(), std::vector<std::string>{"C_GetFunctionList"});
}

TEST(ModuleContext, AReleasedContextNeverReachesTheModule)
{
    SoftHsmStore store;
    TestModule module;
    std::unique_ptr<ModuleContext> context = ModuleContext::create(test_module_path);
    ASSERT_TRUE(context);
    ASSERT_EQ(context->initialize(), CKR_OK);
    ASSERT_EQ(context->call(&CK_FUNCTION_LIST::C_Finalize, CK_VOID_PTR(nullptr)), CKR_OK);
    context->release();
    module.clear_record();

    CK_ULONG count = 0;
    EXPECT_EQ(context->initialize(), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(context->call(&CK_FUNCTION_LIST::C_GetSlotList, CK_BBOOL(CK_TRUE), nullptr, &count),
              CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(context->call(&CK_FUNCTION_LIST::C_Logout, CK_SESSION_HANDLE(1)), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(ModuleContext::none().call(&CK_FUNCTION_LIST::C_Logout, CK_SESSION_HANDLE(1)),
              CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_TRUE(module.calls().empty());

    // The library stays loaded: a new context on the same path works again.
    std::unique_ptr<ModuleContext> again = ModuleContext::create(test_module_path);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->initialize(), CKR_OK);
    again->call(&CK_FUNCTION_LIST::C_Finalize, CK_VOID_PTR(nullptr));
}

TEST(AttributeTemplate, ValuesStayInPlaceAsTheTemplateGrows)
{
    AttributeTemplate attributes;
    attributes.add_bool(CKA_TOKEN, true).add_bool(CKA_PRIVATE, false).add_bytes(CKA_ID, {});
    const CK_ULONG bits = 3072;
    attributes.add_ulong(CKA_MODULUS_BITS, bits);
    for (int i = 0; i < 200; ++i)
        attributes.add_text(CKA_LABEL, "label " + std::to_string(i));

    ASSERT_EQ(attributes.count(), 204u);
    CK_ATTRIBUTE* list = attributes.data();
    EXPECT_EQ(list[0].ulValueLen, 1u);
    EXPECT_EQ(*static_cast<CK_BBOOL*>(list[0].pValue), CK_TRUE);
    EXPECT_EQ(list[1].ulValueLen, 1u);
    EXPECT_EQ(*static_cast<CK_BBOOL*>(list[1].pValue), CK_FALSE);
    EXPECT_EQ(list[2].pValue, nullptr);
    EXPECT_EQ(list[2].ulValueLen, 0u);
    EXPECT_EQ(list[3].ulValueLen, sizeof(CK_ULONG));
    EXPECT_EQ(*static_cast<CK_ULONG*>(list[3].pValue), bits);
    for (int i = 0; i < 200; ++i) {
        const std::string expected = "label " + std::to_string(i);
        const CK_ATTRIBUTE& a = list[4 + i];
        ASSERT_EQ(std::string(static_cast<const char*>(a.pValue), a.ulValueLen), expected);
    }
}

namespace {

// A SoftHSM2 token with one EC key pair made by the worker, seen through the test module.
struct TokenWithKeyPair {
    SoftHsmStore store;
    TestModule module;
    WorkerHarness h{{test_module_path}};

    TokenWithKeyPair()
    {
        store.init_token("token");
        EXPECT_EQ(h.open_token("token"), std::vector<std::string>{"loginSuccess"});
        h.run("keygen", {"ECDSA", "P-256", "s"});
        EXPECT_EQ(h.messages(), std::vector<std::string>{"keysGenerated"});
        module.clear_record();
    }

    const ModuleContext& context() { return *h.worker.pkcs11; }
    CK_SESSION_HANDLE session() { return h.worker.session; }

    // The private key of the pair, found by its ID.
    CK_OBJECT_HANDLE private_key()
    {
        AttributeTemplate match;
        match.add_ulong(CKA_CLASS, CKO_PRIVATE_KEY).add_bytes(CKA_ID, h.worker.key_id);
        ObjectSearch search(context(), session(), match);
        std::optional<CK_OBJECT_HANDLE> found = search.first();
        EXPECT_TRUE(found);
        return found.value_or(CK_INVALID_HANDLE);
    }
};

}

TEST(ObjectSearch, FindsTheObjectAndAlwaysEndsTheSearch)
{
    TokenWithKeyPair token;
    {
        AttributeTemplate match;
        match.add_ulong(CKA_CLASS, CKO_PRIVATE_KEY).add_bytes(CKA_ID, token.h.worker.key_id);
        ObjectSearch search(token.context(), token.session(), match);
        EXPECT_EQ(search.init_result(), CKR_OK);
        EXPECT_TRUE(search.first());
        // Leaving the scope without finish(): the destructor ends the search.
    }
    std::vector<RecordedCall> calls = token.module.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].function, "C_FindObjectsInit");
    std::vector<RecordedAttribute> match = calls[0].attributes("template");
    ASSERT_EQ(match.size(), 2u);
    EXPECT_EQ(match[0].type, CKA_CLASS);
    EXPECT_EQ(match[0].value, ulong_bytes(CKO_PRIVATE_KEY));
    EXPECT_EQ(match[1].value, token.h.worker.key_id);
    EXPECT_EQ(calls[1].function, "C_FindObjects");
    EXPECT_EQ(calls[1].field("max"), "1");
    EXPECT_EQ(calls[1].field("count"), "1");
    EXPECT_EQ(calls[2].function, "C_FindObjectsFinal");

    // A search whose start failed still ends, and finish() gives the answer of the end.
    token.module.clear_record();
    token.module.fail("C_FindObjectsInit", CKR_OPERATION_ACTIVE);
    AttributeTemplate nothing;
    ObjectSearch search(token.context(), token.session(), nothing);
    EXPECT_EQ(search.init_result(), CKR_OPERATION_ACTIVE);
    EXPECT_FALSE(search.first());
    EXPECT_EQ(search.finish(), CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(search.finish(), CKR_OK);
    EXPECT_EQ(token.module.functions(),
              (std::vector<std::string>{"C_FindObjectsInit", "C_FindObjects", "C_FindObjectsFinal"}));
}

TEST(ReadAttributes, ReadsLengthsThenValues)
{
    TokenWithKeyPair token;
    CK_OBJECT_HANDLE key = token.private_key();
    token.module.clear_record();

    AttributeValues read = read_attributes(token.context(), token.session(), key, {CKA_ID, CKA_LABEL});
    ASSERT_EQ(read.rv, CKR_OK);
    ASSERT_EQ(read.values.size(), 2u);
    EXPECT_EQ(read.values[0], token.h.worker.key_id);
    EXPECT_EQ(std::string(read.values[1].begin(), read.values[1].end()), token.h.worker.key_label);

    std::vector<RecordedCall> calls = token.module.calls("C_GetAttributeValue");
    ASSERT_EQ(calls.size(), 2u);
    for (const RecordedAttribute& a : calls[0].attributes("template"))
        EXPECT_FALSE(a.value);
    std::vector<RecordedAttribute> values = calls[1].attributes("template");
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(values[0].type, CKA_ID);
    EXPECT_EQ(values[0].value, token.h.worker.key_id);
    EXPECT_EQ(values[1].type, CKA_LABEL);
}

TEST(ReadAttributes, AFailureOfEitherCallIsReported)
{
    TokenWithKeyPair token;
    CK_OBJECT_HANDLE key = token.private_key();
    struct Case {
        const char* phase;
        CK_RV rv;
    };
    for (Case c : {Case{"size", CKR_ATTRIBUTE_TYPE_INVALID}, Case{"value", CKR_DEVICE_ERROR}}) {
        token.module.reset();
        token.module.fail("C_GetAttributeValue", c.rv, 0, c.phase);
        AttributeValues read = read_attributes(token.context(), token.session(), key, {CKA_ID});
        EXPECT_EQ(read.rv, c.rv) << c.phase;
        EXPECT_TRUE(read.values.empty()) << c.phase;
    }
    // A value the module makes up stands in for the token's, in both calls.
    token.module.reset();
    token.module.attribute(CKA_ALWAYS_AUTHENTICATE, {0x01});
    AttributeValues read = read_attributes(token.context(), token.session(), key, {CKA_ALWAYS_AUTHENTICATE, CKA_ID});
    ASSERT_EQ(read.rv, CKR_OK);
    EXPECT_EQ(read.values[0], std::vector<std::uint8_t>{0x01});
    EXPECT_EQ(read.values[1], token.h.worker.key_id);
}
