#include "worker/net/json_members.h"

#include "worker/base/ascii.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cstddef>
#include <optional>

using nlohmann::json;

namespace {

constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

// The length of the well-formed UTF-8 sequence at the start, or 0.
std::size_t utf8_sequence(std::string_view s)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80)
        return 1;
    // The lead byte alone sets the length: 0xC3 gives 2 and 0xE2 gives 3, while 0x80–0xC1 and
    // 0xF5–0xFF give 0, since these are continuation bytes, overlong leads or values beyond
    // U+10FFFF.
    std::size_t length = lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                       : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
    // A sequence cut off by the end of the text yields 0, so its bytes are then replaced one at a
    // time.
    if (length == 0 || s.size() < length)
        return 0;
    // The second byte's range excludes overlong forms, surrogates and values
    // beyond U+10FFFF.
    const unsigned char low = lead == 0xE0 ? 0xA0 : lead == 0xF0 ? 0x90 : 0x80;
    // For example, E0 80 80 is refused because 0x80 is below 0xA0, and ED A0 80 is refused because
    // 0xA0 is above 0x9F.
    const unsigned char high = lead == 0xED ? 0x9F : lead == 0xF4 ? 0x8F : 0xBF;
    if (byte(1) < low || byte(1) > high)
        return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (byte(i) < 0x80 || byte(i) > 0xBF)
            return 0;
    return length;
}

// The value of "\uXXXX" at the start, or -1.
int unicode_escape(std::string_view s)
{
    if (s.size() < 6 || s[0] != '\\' || s[1] != 'u')
        return -1;
    int value = 0;
    auto [end, error] = std::from_chars(s.data() + 2, s.data() + 6, value, 16);
    return error == std::errc() && end == s.data() + 6 ? value : -1;
}

bool is_number_character(char c)
{
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// A JSON number (RFC 8259) whose value a double cannot hold.
bool is_out_of_range_number(std::string_view token)
{
    std::size_t i = token.starts_with('-') ? 1 : 0;
    const auto digits = [&] {
        const std::size_t start = i;
        while (i < token.size() && token[i] >= '0' && token[i] <= '9')
            ++i;
        return i - start;
    };
    const std::size_t integer_start = i;
    // A leading zero followed by more digits, as in "012", is no JSON number, so it is left to the
    // parser as it is.
    if (digits() == 0 || (token[integer_start] == '0' && i - integer_start > 1))
        return false;
    // The comma operator steps past the point, and then at least one digit must follow.
    if (i < token.size() && token[i] == '.' && (++i, digits() == 0))
        return false;
    if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
        ++i;
        if (i < token.size() && (token[i] == '+' || token[i] == '-'))
            ++i;
        if (digits() == 0)
            return false;
    }
    if (i != token.size())
        return false;
    double value = 0;
    // For example, "1e400" overflows and gives true, while "1e308" fits and is kept.
    return std::from_chars(token.data(), token.data() + token.size(), value).ec == std::errc::result_out_of_range;
}

// Hands the top-level members to their fields; everything deeper is passed over.
class MemberReader : public nlohmann::json_sax<json> {
public:
    explicit MemberReader(std::span<const JsonField> fields) : fields_(fields) {}

    bool is_object() const { return is_object_; }

    bool null() override { return scalar(std::monostate{}); }
    bool boolean(bool value) override { return scalar(value); }
    // Numbers and binary values reach no field. Inside a list they become empty strings.
    bool number_integer(number_integer_t) override { return scalar(std::monostate{}); }
    bool number_unsigned(number_unsigned_t) override { return scalar(std::monostate{}); }
    bool number_float(number_float_t, const string_t&) override { return scalar(std::monostate{}); }
    bool binary(binary_t&) override { return scalar(std::monostate{}); }
    bool string(string_t& value) override { return scalar(&value); }

    bool start_object(std::size_t) override
    {
        if (depth_ == 0)
            is_object_ = true;
        return open();
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override
    {
        // An array under a list field's key replaces the list's contents. Its items arrive at
        // depth 2.
        if (depth_ == 1 && field_)
            if (auto* list = std::get_if<std::vector<std::string>*>(&field_->value)) {
                list_ = *list;
                list_->clear();
            }
        return open();
    }
    bool end_array() override { return close(); }

    bool key(string_t& name) override
    {
        if (depth_ == 1) {
            // Resetting on every key means that an unknown key's value is skipped. If several
            // fields share the name, the last one wins.
            field_ = nullptr;
            for (const JsonField& field : fields_)
                if (ascii::equal_ignoring_case(name, field.name))
                    field_ = &field;
        }
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override
    {
        // Returning false stops the parse, so sax_parse returns false and no later member is read.
        return false;
    }

private:
    using Scalar = std::variant<std::monostate, bool, string_t*>;

    bool scalar(Scalar value)
    {
        if (depth_ == 2 && list_) {
            string_t** text = std::get_if<string_t*>(&value);
            // A non-text item still adds an entry, so the list's length matches the array's.
            list_->push_back(text ? std::move(**text) : std::string());
        } else if (depth_ == 1 && field_) {
            // A value of the wrong kind is ignored: a string under a bool field leaves the flag
            // unchanged.
            if (auto* flag = std::get_if<bool*>(&field_->value); flag && std::holds_alternative<bool>(value))
                **flag = std::get<bool>(value);
            if (auto* flag = std::get_if<std::optional<bool>*>(&field_->value);
                flag && std::holds_alternative<bool>(value))
                **flag = std::get<bool>(value);
            if (auto* text = std::get_if<std::string*>(&field_->value);
                text && std::holds_alternative<string_t*>(value))
                **text = std::move(*std::get<string_t*>(value));
        }
        return true;
    }

    bool open()
    {
        // An object or array inside the list is one item that is no text.
        if (depth_ == 2 && list_)
            list_->emplace_back();
        ++depth_;
        return true;
    }

    bool close()
    {
        // Leaving the list's array brings the depth back to 1, which ends the list.
        if (--depth_ == 1)
            list_ = nullptr;
        return true;
    }

    std::span<const JsonField> fields_;
    const JsonField* field_ = nullptr;
    std::vector<std::string>* list_ = nullptr;
    std::size_t depth_ = 0;
    bool is_object_ = false;
};

}

std::optional<std::string> json_without_oddities(std::string_view text)
{
    std::string plain;
    bool changed = false;
    bool in_string = false;
    std::size_t copied = 0;  // text before this offset is in `plain` already
    // Appends the untouched text since `copied`, then the replacement, and moves `copied` past the
    // replaced span.
    const auto replace = [&](std::size_t at, std::size_t length, std::string_view by) {
        if (!changed)
            plain.reserve(text.size() + 16);
        changed = true;
        plain.append(text.substr(copied, at - copied)).append(by);
        copied = at + length;
    };
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (in_string && c == '\\') {
            const int unit = unicode_escape(text.substr(i));
            if (unit >= 0xD800 && unit <= 0xDBFF) {
                const int next = unicode_escape(text.substr(i + 6));
                if (next >= 0xDC00 && next <= 0xDFFF) {
                    i += 12;
                } else {
                    replace(i, 6, "\\ufffd");
                    i += 6;
                }
            } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
                replace(i, 6, "\\ufffd");
                i += 6;
            } else {
                // Any other escape skips two characters, so an escaped quote never toggles
                // in_string.
                i += unit >= 0 ? 6 : 2;
            }
        } else if (c == '"') {
            in_string = !in_string;
            ++i;
        } else if (!in_string && ((c >= '0' && c <= '9') || c == '-')) {
            std::size_t end = i;
            while (end < text.size() && is_number_character(text[end]))
                ++end;
            if (is_out_of_range_number(text.substr(i, end - i)))
                replace(i, end - i, "0");
            i = end;
        } else if (const std::size_t length = utf8_sequence(text.substr(i)); length > 0) {
            i += length;
        } else {
            replace(i, 1, replacement_character);
            ++i;
        }
    }
    // No copy is made when nothing needed replacing, and the caller then parses the original text.
    if (!changed)
        return std::nullopt;
    plain.append(text.substr(copied));
    return plain;
}

bool read_json_members(std::string_view text, std::span<const JsonField> fields)
{
    const std::optional<std::string> plain = json_without_oddities(text);
    const std::string_view json_text = plain ? std::string_view(*plain) : text;
    MemberReader reader(fields);
    // Not strict: only the first value is read, whatever follows it.
    const bool parsed = json::sax_parse(json_text.begin(), json_text.end(), &reader,
                                        json::input_format_t::json, false);
    // A parsed top-level array or scalar still gives false, even though it parsed.
    return parsed && reader.is_object();
}
