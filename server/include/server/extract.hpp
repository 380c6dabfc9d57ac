#pragma once
// Reading a handler's arguments from its request, with the refusal replies
// that clients see when an argument cannot be read:
//
//   query string   400 "Failed to deserialize query string: {message}"
//   path {n}       400 "Invalid URL: Cannot parse `{}` to a `u32`"
//   JSON body      415 (no JSON content type), 400 (not well-formed), 422 (wrong shape)
//   text body      400 "Request body didn't contain valid UTF-8: {message}"
//
//   static constexpr QueryField kFields[] = {{"from", QueryType::U32, true}, {"scale", QueryType::F32}};
//   auto q = extract_query(request, kFields);
//   if (!q) co_return std::move(q.error());
//   std::uint32_t from = std::get<std::uint32_t>((*q)[0]);

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "server/http.hpp"
#include "support/json_reader.hpp"
#include "support/result.hpp"

namespace server {

// A query string split at "&" and "=", keys and values decoded as
// application/x-www-form-urlencoded ("+" is a space, %XX escapes, invalid
// UTF-8 becomes U+FFFD). Empty pieces are skipped; a piece without "=" has
// the empty value.
std::vector<std::pair<std::string, std::string>> decode_query(std::string_view query);

// %XX escapes decoded (a broken escape stays as written); "+" too when `plus_is_space`.
std::string percent_decode(std::string_view text, bool plus_is_space);

enum class QueryType { U32, F32, Text };

struct QueryField {
    std::string_view name;
    QueryType type = QueryType::Text;
    bool required = false;
};

// Absent (monostate) for an optional key that is not there.
using QueryValue = std::variant<std::monostate, std::uint32_t, float, std::string>;

// Reads the listed keys in query order, as a record is read: a listed key
// twice is "duplicate field `{}`", a value that does not parse gives the
// number parser's text, then the first missing required key (in field
// order) is "missing field `{}`". Other keys are ignored.
support::Result<std::vector<QueryValue>> read_query(std::string_view query, std::span<const QueryField> fields);

std::expected<std::vector<QueryValue>, HttpResponse> extract_query(const HttpRequest& request,
                                                                   std::span<const QueryField> fields);

// The number parsers' texts: "invalid digit found in string", "cannot parse
// integer from empty string", "number too large to fit in target type";
// "invalid float literal", "cannot parse float from empty string". A
// leading "+" is accepted.
support::Result<std::uint32_t> parse_u32_text(std::string_view text);
support::Result<float> parse_f32_text(std::string_view text);

// The route's {n} segment `index`, percent-decoded, as a u32.
std::expected<std::uint32_t, HttpResponse> extract_path_u32(const HttpRequest& request, std::size_t index = 0);

// The body as a JSON record: `read` reads the record from the reader (it is
// called only on a well-formed document). Refusals as listed above.
using JsonBodyRead = std::function<support::JsonStatus(support::JsonReader&)>;
std::expected<void, HttpResponse> extract_json_body(const HttpRequest& request, const JsonBodyRead& read);

// The body as UTF-8 text.
std::expected<std::string, HttpResponse> extract_text_body(HttpRequest& request);

// "invalid utf-8 sequence of {n} bytes from index {i}" / "incomplete utf-8
// byte sequence from index {i}"; none for valid text.
std::optional<std::string> utf8_error_text(std::string_view text);

}  // namespace server
