#pragma once
// The members of a JSON answer, read leniently: the first JSON value of a text,
// when it is an object, gives its top-level members to the fields named for them.
// Names match in any letter case; of two matching members the later counts; a
// member of the wrong type leaves its field as it was. Oddities that a member
// which is never read could carry do not cost the whole answer: a number beyond
// a double's range reads as 0, an unpaired UTF-16 surrogate escape and bytes that
// are not UTF-8 read as U+FFFD.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

struct JsonField {
    std::string_view name;
    // A std::optional<bool> tells a member given as a boolean from one missing.
    std::variant<bool*, std::optional<bool>*, std::string*, std::vector<std::string>*> value;
};

// False, with the fields possibly half filled, when the text does not begin with
// a JSON object.
bool read_json_members(std::string_view text, std::span<const JsonField> fields);

// The text with the oddities above made plain JSON, or nullopt when it has none.
std::optional<std::string> json_without_oddities(std::string_view text);
