#pragma once
// A single-pass reader for well-formed animation documents. It reads values
// where they stand instead of buffering members for the record rules, and
// gives up (nullopt) on anything it does not plainly understand: errors,
// repeats, unusual forms. The exact reader then reads the document again and
// produces the result or the message. Where it succeeds, its result is the
// exact reader's.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/document.hpp"
#include "support/result.hpp"

namespace engine::document {

std::optional<std::vector<RawAnimationDef>> read_document_fast(std::string_view text);

// The record-by-record reader with the exact messages and positions.
support::Result<std::vector<RawAnimationDef>> read_document_exact(std::string_view text);

// The text of a JSON value without the white space between its tokens.
std::string compact_json(std::string_view text);

}  // namespace engine::document
