/*
 * Reads one alternative of a QueryValue each; a value of another alternative gives nothing or the
 * fallback, except for text.
 */
#pragma once
// Typed views of the values read by extract_query.

#include <cstdint>
#include <optional>
#include <string>

#include "server/extract.hpp"

namespace server {

inline std::optional<std::uint32_t> query_u32(const QueryValue& value) {
    if (const auto* v = std::get_if<std::uint32_t>(&value)) return *v;
    return std::nullopt;
}

inline float query_f32_or(const QueryValue& value, float fallback) {
    if (const auto* v = std::get_if<float>(&value)) return *v;
    return fallback;
}

// Throws std::bad_variant_access unless the value holds text.
inline const std::string& query_text(const QueryValue& value) { return std::get<std::string>(value); }

}  // namespace server
