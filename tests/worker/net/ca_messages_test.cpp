/*
 * Checks how messages to and from the CA service are built and read. An issue request becomes a
 * compact JSON object, and the older form becomes URL form encoding. Issue and version responses
 * are read leniently: member names in any case, only the first JSON value counts, and members of
 * the wrong type are left empty. Known error texts are mapped to the user's message, base64 is
 * decoded up to its first fault, and bundle text is decoded twice.
 */
#include "worker/x509/bundle_decoding.h"
#include "worker/net/ca_messages.h"
#include "worker/net/json_members.h"
#include "worker/net/form_encoding.h"

#include <gtest/gtest.h>

namespace {

// The body holds "+", "/" and "=", so both the JSON and the form encoders are tested on characters
// that are special in one of them, and its line breaks must be escaped.
const std::string pem = "-----BEGIN CERTIFICATE REQUEST-----\nMIIB+/9=\n-----END CERTIFICATE REQUEST-----";

// Copies the bytes into a std::string, so EXPECT_EQ can compare them with a literal and print them
// on failure.
std::string text_of(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

}

TEST(IssueRequestBody, MembersInOrderCompactWithThePemLineBreaksEscaped)
{
    // The members come in the fixed order APIKey, EnrollmentCode, PKCS10, Username, with no blanks
    // between them, and each newline of the PEM becomes the two characters \n.
    const Secret body = issue_request_body(Secret("key-1"), Secret("code-2"), pem, "alice");
    EXPECT_EQ(body.reveal(),
              R"({"APIKey":"key-1","EnrollmentCode":"code-2","PKCS10":"-----BEGIN CERTIFICATE REQUEST-----\nMIIB+/9=\n-----END CERTIFICATE REQUEST-----","Username":"alice"})");
}

TEST(IssueRequestBody, EscapesEveryStringTheSameWay)
{
    struct Case {
        std::string value;
        std::string json;
    };
    const Case cases[] = {
        {"<b>&amp;</b>", R"(\u003cb\u003e\u0026amp;\u003c/b\u003e)"},
        {"line\xE2\x80\xA8para\xE2\x80\xA9", R"(line\u2028para\u2029)"},
        {"quote\" back\\ slash/", R"(quote\" back\\ slash/)"},
        {"\t\r\n\x01\x1f", R"(\t\r\n\u0001\u001f)"},
        {"Ωμέγα €", "Ωμέγα €"},
        {"\xFF", "\xEF\xBF\xBD"},
        {"a\xC3", "a\xEF\xBF\xBD"},
        {"\xC3(", "\xEF\xBF\xBD("},
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // an encoded surrogate
    };
    for (const Case& c : cases) {
        // The same rules hold for the credentials and for the plain members.
        const Secret body = issue_request_body(Secret(c.value), Secret(c.value), c.value, c.value);
        // The expected body is the same escaped text pasted into all four members in their fixed
        // order.
        EXPECT_EQ(body.reveal(), R"({"APIKey":")" + c.json + R"(","EnrollmentCode":")" + c.json
                                     + R"(","PKCS10":")" + c.json + R"(","Username":")" + c.json
                                     + R"("})")
            << c.value;
    }
}

TEST(LegacyRaForm, FormEncodesBothFieldsInOrder)
{
    // Spaces become "+". "+", "/", "=", "&" and the newline are percent-encoded, é becomes its two
    // UTF-8 bytes %C3%A9, and "~", "-", "_" and "." stay as they are. PKCS10 always comes before
    // authcode.
    EXPECT_EQ(legacy_ra_form(pem, Secret("a b&c=d/é~-_.+")).reveal(),
              "PKCS10=-----BEGIN+CERTIFICATE+REQUEST-----%0AMIIB%2B%2F9%3D%0A-----END+CERTIFICATE+"
              "REQUEST-----&authcode=a+b%26c%3Dd%2F%C3%A9~-_.%2B");
    // Empty values still give both names, each with an empty value.
    EXPECT_EQ(legacy_ra_form("", Secret()).reveal(), "PKCS10=&authcode=");
}

TEST(IssueResponse, ReadsTheFirstValueWithMembersInAnyCase)
{
    struct Case {
        std::string body;
        // The braces fill success, certificate, pkcs7 and error in that order, the same order as
        // the checks below; {} means false and three empty texts.
        IssueResponse expected;
    };
    const Case cases[] = {
        {R"({"Success":true,"Certificate":"C","Pkcs7":"P","Error":"E","Other":1})", {true, "C", "P", "E"}},
        {R"({"success":true,"CERTIFICATE":"C","pkcs7":"P","error":"E"})", {true, "C", "P", "E"}},
        // Only the first value counts; what follows it is never looked at.
        {R"({"Success":true,"Pkcs7":"P"} <html>)", {true, "", "P", ""}},
        {R"({"Success":true}{"Success":false})", {true, "", "", ""}},
        {" \r\n\t{\"Error\":\"E\"}", {false, "", "", "E"}},
        // A member of the wrong type stays at zero; the others are taken.
        {R"({"Success":"true","Error":"E"})", {false, "", "", "E"}},
        {R"({"Success":true,"Error":5,"Pkcs7":null,"Certificate":["C"]})", {true, "", "", ""}},
        // Of two members for one field the later counts, whatever their letter case.
        {R"({"Success":true,"success":false})", {false, "", "", ""}},
        {R"({"error":"first","Error":"second"})", {false, "", "", "second"}},
        // Nothing but an object fills the record.
        {"<html><body>Service Unavailable</body></html>", {}},
        {R"([{"Success":true}])", {}},
        {R"("Success")", {}},
        {"", {}},
        {R"({"Success":true,"Error":"cut)", {}},
        // A stray byte costs only itself.
        {"{\"Success\":false,\"Error\":\"caf\xE9\"}", {false, "", "", "caf\xEF\xBF\xBD"}},
    };
    // Each field is checked on its own, so a failure shows which one went wrong, together with the
    // body.
    for (const Case& c : cases) {
        const IssueResponse r = read_issue_response(c.body);
        EXPECT_EQ(r.success, c.expected.success) << c.body;
        EXPECT_EQ(r.certificate, c.expected.certificate) << c.body;
        EXPECT_EQ(r.pkcs7, c.expected.pkcs7) << c.body;
        EXPECT_EQ(r.error, c.expected.error) << c.body;
    }
}

TEST(IssueResponse, OddMembersThatAreNeverReadCostNothing)
{
    // 400 digits lie beyond the range of any integer or double the reader could hold.
    const std::string digits400(400, '7');
    // Every case hides an out-of-range number, a lone or reversed surrogate escape, or malformed
    // UTF-8 in a member that is never read, and still has to give success and "QUJD".
    const std::string cases[] = {
        R"({"Success":true,"Pkcs7":"QUJD","n":1e400})",
        R"({"n":-1e400,"Success":true,"Pkcs7":"QUJD"})",
        R"({"Success":true,"n":1e-400,"Pkcs7":"QUJD"})",
        R"({"Success":true,"n":)" + digits400 + R"(,"Pkcs7":"QUJD"})",
        R"({"Success":true,"n":[1.5e99999,{"m":-0.1E+500}],"Pkcs7":"QUJD"})",
        R"({"Success":true,"t":"\ud800","Pkcs7":"QUJD"})",
        R"({"Success":true,"t":"\udc00\ud800x","Pkcs7":"QUJD"})",
        R"({"Success":true,"t":"\ud800\u0041","Pkcs7":"QUJD"})",
        "{\"Success\":true,\"t\":\"\xC0\xAF\xED\xA0\x80\xF5\",\"Pkcs7\":\"QUJD\"}",
        // Numbers inside texts are texts.
        R"({"Success":true,"t":"1e400 \" 1e400","Pkcs7":"QUJD"})",
    };
    for (const std::string& body : cases) {
        const IssueResponse r = read_issue_response(body);
        EXPECT_TRUE(r.success) << body;
        EXPECT_EQ(r.pkcs7, "QUJD") << body;
    }
}

TEST(IssueResponse, OddTextsReadWithReplacementCharacters)
{
    struct Case {
        std::string body;
        std::string error;
    };
    // A lone surrogate escape of either half becomes one U+FFFD, while a high and low pair becomes
    // the four-byte UTF-8 of that character. A cut-short two-byte prefix of a three-byte sequence
    // gives one replacement per byte.
    const Case cases[] = {
        {R"({"Error":"a\ud800b"})", "a\xEF\xBF\xBD" "b"},
        {R"({"Error":"a\udc00"})", "a\xEF\xBF\xBD"},
        {R"({"Error":"\ud83d\ude00"})", "\xF0\x9F\x98\x80"},
        {"{\"Error\":\"\xE2\x82\"}", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        // A number beyond range where a text belongs leaves the field empty.
        {R"({"Error":1e400})", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(read_issue_response(c.body).error, c.error) << c.body;
}

TEST(JsonOddities, PlainJsonIsLeftAlone)
{
    // A valid object, text that is not JSON at all, and an empty text each give no rewritten text.
    for (const char* text : {R"({"a":[1,-2.5e10,0.1,"\u00e9\ud83d\ude00"],"b":"é"})", "not json, 1.5 and 2", ""})
        EXPECT_FALSE(json_without_oddities(text)) << text;
    EXPECT_EQ(json_without_oddities(R"({"a":1e400,"b":"\ud800"})"), R"({"a":0,"b":"\ufffd"})");
}

TEST(VersionResponse, TakesApiAndCaVersions)
{
    VersionResponse r = read_version_response(
        R"({"Success":true,"Api":"1.2","Ca":"Test CA","Error":"","Messages":["a",1]})");
    EXPECT_TRUE(r.success);
    EXPECT_EQ(r.api, "1.2");
    EXPECT_EQ(r.ca, "Test CA");
    // An array element of the wrong type becomes an empty string in its place; it is not dropped.
    EXPECT_EQ(r.messages, (std::vector<std::string>{"a", ""}));

    // Member names match in any letter case. A "ca" that is not a string stays empty, and
    // "messages" that is not an array gives an empty list.
    r = read_version_response(R"({"SUCCESS":true,"api":"2","ca":7,"messages":"none"})");
    EXPECT_TRUE(r.success);
    EXPECT_EQ(r.api, "2");
    EXPECT_EQ(r.ca, "");
    EXPECT_TRUE(r.messages.empty());
}

TEST(IssueErrorText, RecognisesOnlyTheExactTextsForThisUser)
{
    // The two Greek texts are what the user is shown in place of the service's own error.
    const std::string wrong_pair = "Λανθασμένος συνδυασμός username/enrollment code!";
    const std::string already = "Έχει ήδη εκδοθεί ένα έγκυρο πιστοποιητικό!";
    struct Case {
        std::string error;
        std::string shown;
    };
    // Only exact texts are mapped. The two that name a user match only with the user passed to
    // issue_error_text, written in the same letter case and followed by the full stop; every other
    // text comes back unchanged, and that includes an empty one.
    const Case cases[] = {
        {"(soap:Server) Wrong username or password", wrong_pair},
        {"(soap:Server) Got request for user with invalid password: bob.", wrong_pair},
        {"(soap:Server) Got request with status GENERATED (40), NEW, FAILED or INPROCESS required: bob.",
         already},
        // Another user's name, another letter case, or a missing full stop: shown as is.
        {"(soap:Server) Got request for user with invalid password: alice.",
         "(soap:Server) Got request for user with invalid password: alice."},
        {"(soap:Server) Got request for user with invalid password: Bob.",
         "(soap:Server) Got request for user with invalid password: Bob."},
        {"(SOAP:Server) Wrong username or password", "(SOAP:Server) Wrong username or password"},
        {"(soap:Server) Got request with status GENERATED (40), NEW, FAILED or INPROCESS required: bob",
         "(soap:Server) Got request with status GENERATED (40), NEW, FAILED or INPROCESS required: bob"},
        {"(soap:Server) Wrong username or password ", "(soap:Server) Wrong username or password "},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(issue_error_text(c.error, "bob"), c.shown) << c.error;
}

TEST(Base64DecodePrefix, KeepsWhatWasDecodedBeforeAFault)
{
    struct Case {
        std::string text;
        std::string bytes;
    };
    // CR and LF are skipped anywhere, even between the two padding characters. "+/+/" checks the
    // two characters that lie beyond the letters and digits.
    const Case cases[] = {
        {"", ""},
        {"QUJD", "ABC"},
        {"QUJDRA==", "ABCD"},
        {"QUJDREU=", "ABCDE"},
        {"QU\r\nJD\nRA=\r\n=\n", "ABCD"},
        {"+/+/", "\xFB\xFF\xBF"},
        // Faults: the group they cut short is lost, whole groups before them stay.
        {"QUJDRA", "ABC"},
        {"QUJDR", "ABC"},
        {"QUJD*UJD", "ABC"},
        {"QUJD QUJD", "ABC"},
        {"QUJD-_", "ABC"},
        {"QUJDRA=", "ABC"},
        {"QUJDRA=A", "ABC"},
        {"QUJDR===", "ABC"},
        {"QUJD====", "ABC"},
        // A padded group ends the text: its bytes count, what follows does not.
        {"QUJDRA==QUJD", "ABCD"},
        {"QUJDREU=\nQQ==", "ABCDE"},
    };
    // On a fault, the four-character group it breaks is dropped and earlier whole groups are kept.
    // For example, in "QUJDRA=A" the group "RA=A" is broken, so only "ABC" from "QUJD" remains.
    for (const Case& c : cases)
        EXPECT_EQ(text_of(base64_decode_prefix(c.text)), c.bytes) << c.text;
}

TEST(BundleText, IsDecodedTwice)
{
    // "Zm9vYmFy" is base64 of "foobar"; the service sends base64 of that text.
    EXPECT_EQ(text_of(decode_bundle_text("Wm05dlltRnk=")), "foobar");
    // Line breaks inside the outer text are skipped, as in base64_decode_prefix.
    EXPECT_EQ(text_of(decode_bundle_text("Wm05dl\r\nltRnk=")), "foobar");
    // A fault in the outer text leaves "Zm9vYm" (the inner text cut short): "foo".
    EXPECT_EQ(text_of(decode_bundle_text("Wm05dllt*")), "foo");
    // Empty input gives no bytes at all, not an error.
    EXPECT_TRUE(decode_bundle_text("").empty());
}
