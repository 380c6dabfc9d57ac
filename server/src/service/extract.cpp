/*
 * Turns parts of an HttpRequest into typed values, or into a ready HttpResponse that refuses the
 * request. decode_query splits and percent-decodes a query string, read_query matches the pairs
 * against a caller's QueryField list using parse_u32_text and parse_f32_text, and extract_query
 * wraps any failure in a 400 reply. Path segments, JSON bodies and UTF-8 text bodies have
 * extractors of their own, each returning std::expected whose error side is a complete reply a
 * handler can return as it is. text_reply, json_reply and status_reply set only the status,
 * content type and body.
 */
#include "server/extract.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "support/digits.hpp"
#include "support/utf8.hpp"

namespace server {
namespace {

using support::hex_value;
using support::ascii_iequals;

// Prefix shared by every query refusal, e.g. "Failed to deserialize query string: missing field
// `path`".
std::string query_refusal_text(std::string_view message) {
    return fmt::format("Failed to deserialize query string: {}", message);
}

}  // namespace

// Linear scan with ASCII case-insensitive comparison; when a name was sent more than once, the
// first stored value is returned.
std::optional<std::string_view> HttpRequest::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (ascii_iequals(k, name)) return std::string_view(v);
    return std::nullopt;
}

namespace {
HttpResponse body_reply(unsigned status, std::string_view content_type, std::string body) {
    HttpResponse r;
    r.status = status;
    r.content_type = std::string(content_type);
    r.body = std::move(body);
    return r;
}
}  // namespace

HttpResponse text_reply(unsigned status, std::string text) {
    // The body is declared UTF-8, and refusals quote what the client sent.
    if (!support::is_valid_utf8(text)) text = support::to_valid_utf8(text);
    return body_reply(status, "text/plain; charset=utf-8", std::move(text));
}

HttpResponse json_reply(unsigned status, std::string json) { return body_reply(status, "application/json", std::move(json)); }

// Leaves content_type unset and the body empty, so only the status line and headers describe the
// reply.
HttpResponse status_reply(unsigned status) {
    HttpResponse r;
    r.status = status;
    return r;
}

// Works byte by byte, and a '%' not followed by two hex digits is copied literally: "a%2Fb%zz"
// becomes "a/b%zz". Path segments pass false, so their '+' stays a plus. The output may not be
// valid UTF-8, so callers repair it where they need text.
std::string percent_decode(std::string_view text, bool plus_is_space) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+' && plus_is_space) {
            out.push_back(' ');
        } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            // Combines the two nibbles, e.g. "%2F" gives 2*16+15 = 47, which is '/'.
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// Splits on '&', then each piece at its first '=', so "k=a=b" gives the value "a=b", and a piece
// without '=' gets an empty value. Empty pieces, as in "a=1&&b=2", are skipped. Order and
// duplicates are kept for read_query to judge.
std::vector<std::pair<std::string, std::string>> decode_query(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> out;
    std::size_t start = 0;
    // After a trailing '&', start equals the size; that empty piece is skipped, and the absence of
    // a further '&' ends the loop.
    while (start <= query.size()) {
        std::size_t amp = query.find('&', start);
        std::string_view piece = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
        if (!piece.empty()) {
            std::size_t eq = piece.find('=');
            std::string_view key = piece.substr(0, eq);
            std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
            // Decoded bytes that are not valid UTF-8 are repaired, so keys and values can be
            // compared and quoted as text.
            out.emplace_back(support::to_valid_utf8(percent_decode(key, true)),
                             support::to_valid_utf8(percent_decode(value, true)));
        }
        if (amp == std::string_view::npos) break;
        start = amp + 1;
    }
    return out;
}

// Accepts an optional '+' followed by decimal digits only; '-', spaces and an empty string are
// refused. After an overflow every character is still checked, so "99999999999x" reports an
// invalid digit, not a number that is too large.
support::Result<std::uint32_t> parse_u32_text(std::string_view text) {
    if (text.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
    std::string_view digits = text;
    if (digits.front() == '+') {
        digits.remove_prefix(1);
        if (digits.empty()) return std::unexpected(std::string("invalid digit found in string"));
    }
    // The 64-bit accumulator holds at most 4294967295 before a step, and 4294967295*10+9 still
    // fits, so the check below catches the overflow before anything wraps.
    std::uint64_t value = 0;
    bool overflow = false;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::unexpected(std::string("invalid digit found in string"));
        if (!overflow) {
            value = value * 10 + static_cast<std::uint64_t>(c - '0');
            if (value > std::numeric_limits<std::uint32_t>::max()) overflow = true;
        }
    }
    if (overflow) return std::unexpected(std::string("number too large to fit in target type"));
    return static_cast<std::uint32_t>(value);
}

// Accepts an optional sign, then inf, infinity or nan in any case, or a decimal with an optional
// point and exponent such as "1.", ".5" or "2e-3". The sign is applied only at the end, so "-nan"
// and "-0" parse as well.
support::Result<float> parse_f32_text(std::string_view text) {
    if (text.empty()) return std::unexpected(std::string("cannot parse float from empty string"));
    const auto invalid = [] { return std::unexpected(std::string("invalid float literal")); };
    std::string_view rest = text;
    bool negative = false;
    if (rest.front() == '+' || rest.front() == '-') {
        negative = rest.front() == '-';
        rest.remove_prefix(1);
    }
    if (rest.empty()) return invalid();
    float value = 0.0f;
    // The names are matched whole, so "infin" falls through to the digit scan and is refused.
    if (ascii_iequals(rest, "inf") || ascii_iequals(rest, "infinity")) {
        value = std::numeric_limits<float>::infinity();
    } else if (ascii_iequals(rest, "nan")) {
        value = std::numeric_limits<float>::quiet_NaN();
    } else {
        // Digits with at most one point and at least one digit, then an optional exponent.
        std::size_t i = 0, mantissa_digits = 0;
        while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') ++i, ++mantissa_digits;
        if (i < rest.size() && rest[i] == '.') {
            ++i;
            while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') ++i, ++mantissa_digits;
        }
        // A lone "." or "e5" has no mantissa digit and is refused here.
        if (mantissa_digits == 0) return invalid();
        if (i < rest.size() && (rest[i] == 'e' || rest[i] == 'E')) {
            ++i;
            if (i < rest.size() && (rest[i] == '+' || rest[i] == '-')) ++i;
            std::size_t exp_digits = 0;
            while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') ++i, ++exp_digits;
            if (exp_digits == 0) return invalid();
        }
        // Anything left over, such as "1.2.3" or "1e5x", is refused.
        if (i != rest.size()) return invalid();
        auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
        if (ec == std::errc::result_out_of_range) {
            // Too large rounds to infinity, too small to zero, as the literal would.
            double wide = 0.0;
            std::from_chars(rest.data(), rest.data() + rest.size(), wide);
            // A finite double whose magnitude is at least 1 means the float overflowed, so "1e39"
            // gives infinity; below 1 means underflow, so "1e-50" gives 0.
            value = std::fabs(wide) >= 1.0 ? std::numeric_limits<float>::infinity() : 0.0f;
        } else if (ec != std::errc() || ptr != rest.data() + rest.size()) {
            return invalid();
        }
    }
    // rest had its sign removed, so "-1e39" becomes negative infinity only here.
    return negative ? -value : value;
}

// Returns one QueryValue per field, in the order of fields, and a field that was not sent stays
// default-constructed. Keys no field names are ignored, a field sent twice is refused, and the
// first parse failure ends the read. Required fields are checked only after all the pairs, so a
// bad value is reported before a missing field.
support::Result<std::vector<QueryValue>> read_query(std::string_view query, std::span<const QueryField> fields) {
    std::vector<QueryValue> values(fields.size());
    std::vector<bool> seen(fields.size(), false);
    for (auto& [key, value] : decode_query(query)) {
        for (std::size_t f = 0; f < fields.size(); ++f) {
            if (fields[f].name != key) continue;
            if (seen[f]) return std::unexpected(fmt::format("duplicate field `{}`", key));
            seen[f] = true;
            switch (fields[f].type) {
                case QueryType::U32: {
                    auto n = parse_u32_text(value);
                    if (!n) return std::unexpected(n.error());
                    values[f] = *n;
                    break;
                }
                case QueryType::F32: {
                    auto x = parse_f32_text(value);
                    if (!x) return std::unexpected(x.error());
                    values[f] = *x;
                    break;
                }
                // Moves the value out of decode_query's temporary vector, which lives until the
                // loop ends.
                case QueryType::Text: values[f] = std::move(value); break;
            }
            // Only the first field with a matching name receives the pair.
            break;
        }
    }
    for (std::size_t f = 0; f < fields.size(); ++f)
        if (fields[f].required && !seen[f]) return std::unexpected(fmt::format("missing field `{}`", fields[f].name));
    return values;
}

std::expected<std::vector<QueryValue>, HttpResponse> extract_query(const HttpRequest& request,
                                                                   std::span<const QueryField> fields) {
    auto values = read_query(request.query, fields);
    if (!values) return std::unexpected(text_reply(400, query_refusal_text(values.error())));
    return std::move(*values);
}

// An index beyond path_params is parsed as an empty string and draws the same 400 reply. The
// decoded segment is quoted in that reply, and text_reply repairs any invalid UTF-8 in it.
std::expected<std::uint32_t, HttpResponse> extract_path_u32(const HttpRequest& request, std::size_t index) {
    std::string segment = index < request.path_params.size() ? percent_decode(request.path_params[index], false) : "";
    auto n = parse_u32_text(segment);
    if (!n) return std::unexpected(text_reply(400, fmt::format("Invalid URL: Cannot parse `{}` to a `u32`", segment)));
    return *n;
}

namespace {

// application/json, or any application/...+json type.
bool is_json_content_type(std::optional<std::string_view> header) {
    if (!header) return false;
    // Parameters after ';' are dropped and outer whitespace trimmed. "Application/JSON;
    // charset=utf-8" and "application/vnd.x+json" pass, while "text/json" and "application/jsonx"
    // do not.
    std::string_view mime = header->substr(0, header->find(';'));
    while (!mime.empty() && (mime.back() == ' ' || mime.back() == '\t')) mime.remove_suffix(1);
    while (!mime.empty() && (mime.front() == ' ' || mime.front() == '\t')) mime.remove_prefix(1);
    auto slash = mime.find('/');
    if (slash == std::string_view::npos) return false;
    std::string_view type = mime.substr(0, slash), subtype = mime.substr(slash + 1);
    if (!ascii_iequals(type, "application")) return false;
    if (ascii_iequals(subtype, "json")) return true;
    // The size check refuses a bare "+json" subtype.
    return subtype.size() > 5 && ascii_iequals(subtype.substr(subtype.size() - 5), "+json");
}

}  // namespace

// Checks the content type first (415), then parses the body twice. A pure syntax pass with
// skip_value and finish makes malformed JSON a 400 whatever the target type. Then read fills the
// caller's target from a fresh reader, and its failures are 422, except "trailing characters",
// which stays a 400 syntax error.
std::expected<void, HttpResponse> extract_json_body(const HttpRequest& request, const JsonBodyRead& read) {
    if (!is_json_content_type(request.header("content-type")))
        return std::unexpected(text_reply(415, "Expected request with `Content-Type: application/json`"));
    {
        support::JsonReader syntax(request.body);
        support::JsonStatus ok = syntax.skip_value();
        if (ok) ok = syntax.finish();
        if (!ok)
            return std::unexpected(text_reply(
                400, fmt::format("Failed to parse the request body as JSON: {}", syntax.error_text(ok.error()))));
    }
    // A new reader starts again at the beginning of the body, which the syntax reader has already
    // consumed.
    support::JsonReader reader(request.body);
    support::JsonStatus ok = read(reader);
    if (ok) ok = reader.finish();
    // Elements beyond an array record's fields are a syntax error to the
    // reader (it expected the closing bracket), as they are to serde.
    if (!ok && ok.error().message == "trailing characters")
        return std::unexpected(
            text_reply(400, fmt::format("Failed to parse the request body as JSON: {}", reader.error_text(ok.error()))));
    if (!ok)
        return std::unexpected(text_reply(422, fmt::format("Failed to deserialize the JSON body into the target type: {}",
                                                           reader.error_text(ok.error()))));
    return {};
}

// Walks the text one sequence at a time: utf8_sequence gives a positive length for a valid
// character and the negated count of bad bytes otherwise. A bad sequence that reaches the end of
// the text, with a lead byte in 0xC2..0xF4 (one that can begin a multi-byte character), is
// reported as incomplete; any other is invalid. Returns nullopt when the whole text is valid.
std::optional<std::string> utf8_error_text(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        long n = support::utf8_sequence(text, i);
        if (n > 0) {
            i += static_cast<std::size_t>(n);
            continue;
        }
        const auto bad = static_cast<std::size_t>(-n);
        const auto lead = static_cast<unsigned char>(text[i]);
        if (i + bad == text.size() && lead >= 0xC2 && lead <= 0xF4)
            return fmt::format("incomplete utf-8 byte sequence from index {}", i);
        return fmt::format("invalid utf-8 sequence of {} bytes from index {}", bad, i);
    }
    return std::nullopt;
}

// Moves the body out of the request on success, so callers must read anything else they need from
// the body first; headers and query stay usable.
std::expected<std::string, HttpResponse> extract_text_body(HttpRequest& request) {
    if (auto err = utf8_error_text(request.body))
        return std::unexpected(text_reply(400, fmt::format("Request body didn't contain valid UTF-8: {}", *err)));
    return std::move(request.body);
}

}  // namespace server
