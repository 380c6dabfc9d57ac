#pragma once
// Whether a text is one whole, valid JSON document in valid UTF-8, checked
// with the project's own reader, and members and elements picked out of
// one, and a text written as a JSON string. Link support_reader.

#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json_reader.hpp"
#include "support/json_writer.hpp"
#include "support/utf8.hpp"

namespace test_common {

// `text` as a JSON string, quotes included, written by the project's writer.
inline std::string json_string(std::string_view text) {
    std::string out;
    support::json::append_string(out, text);
    return out;
}

inline bool is_json_document(std::string_view text) {
    if (!support::is_valid_utf8(text)) return false;
    support::JsonReader reader(text);
    return reader.skip_value().has_value() && reader.finish().has_value();
}

}  // namespace test_common

namespace test_common {

// The raw text of the member `key` of a JSON object, or none when the text is
// not an object or has no such member.
inline std::optional<std::string> json_member(std::string_view object, std::string_view key) {
    support::JsonReader reader(object);
    std::optional<std::string> found;
    (void)support::read_members(reader, "an object", [&](std::string_view name, support::JsonReader& value) -> support::JsonStatus {
        if (name != key) return {};
        auto span = value.capture_value();
        if (!span) return std::unexpected(std::move(span.error()));
        found.emplace(value.text(*span));
        return std::unexpected(support::JsonError::custom("found"));  // the first is the one
    });
    return found;
}

// The raw texts of the elements of a JSON array (empty when it is none).
inline std::vector<std::string> json_elements(std::string_view array) {
    std::vector<std::string> out;
    support::JsonReader reader(array);
    if (!reader.begin_array("an array")) return out;
    for (bool first = true;; first = false) {
        auto more = reader.next_element(first);
        if (!more || !*more) return out;
        auto span = reader.capture_value();
        if (!span) return out;
        out.emplace_back(reader.text(*span));
    }
}

// A member that holds a number, or NaN.
inline double json_number(std::string_view object, std::string_view key) {
    auto text = json_member(object, key);
    return text ? std::strtod(text->c_str(), nullptr) : std::nan("");
}

}  // namespace test_common
