#pragma once
// Whether a text is one whole, valid JSON document in valid UTF-8, checked
// with the project's own reader. Link support_reader.

#include <string_view>

#include "support/json_reader.hpp"
#include "support/utf8.hpp"

namespace test_common {

inline bool is_json_document(std::string_view text) {
    if (!support::is_valid_utf8(text)) return false;
    support::JsonReader reader(text);
    return reader.skip_value().has_value() && reader.finish().has_value();
}

}  // namespace test_common
