// JSON strings and member writers.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/json_writer.hpp"
#include "support/utf8.hpp"

namespace support::json {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

}  // namespace

void append_bool(std::string& out, bool v) { out += v ? "true" : "false"; }
void append_null(std::string& out) { out += "null"; }

// Writes text as a JSON string. Quote, backslash and control bytes are escaped, valid UTF-8 passes
// through as it is, and each invalid sequence becomes one U+FFFD.
void append_string(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    // Characters that stand as they are go out a run at a time: keys and
    // names are mostly nothing else.
    std::size_t run = 0, i = 0;
    // Copies the pending run text[run, i), which needs no change.
    const auto flush = [&] { out.append(text.substr(run, i - run)); };
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            // A valid multibyte sequence joins the run; a negative result gives the number of
            // bytes to replace with one U+FFFD.
            const long n = support::utf8_sequence(text, i);
            if (n > 0) {
                i += static_cast<std::size_t>(n);
                continue;
            }
            flush();
            out += kReplacement;
            i += static_cast<std::size_t>(-n);
            run = i;
            continue;
        }
        // Printable ASCII, DEL included, stays in the run unescaped.
        if (c >= 0x20 && c != '"' && c != '\\') {
            ++i;
            continue;
        }
        flush();
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 0xF];
        }
        // The next run starts after the escaped byte.
        run = ++i;
    }
    flush();
    out += '"';
}

// A comma goes before the key unless out is empty or ends with '{', so the first member after an
// opening brace gets none; the caller writes the braces.
void write_key(std::string& out, std::string_view key) {
    if (!out.empty() && out.back() != '{') out += ',';
    append_string(out, key);
    out += ':';
}

void write_f64_field(std::string& out, std::string_view key, double v) {
    write_key(out, key);
    append_f64(out, v);
}

void write_f32_field(std::string& out, std::string_view key, float v) {
    write_key(out, key);
    append_f32(out, v);
}

void write_u64_field(std::string& out, std::string_view key, std::uint64_t v) {
    write_key(out, key);
    append_u64(out, v);
}

void write_str_field(std::string& out, std::string_view key, std::string_view v) {
    write_key(out, key);
    append_string(out, v);
}

void write_bool_field(std::string& out, std::string_view key, bool v) {
    write_key(out, key);
    append_bool(out, v);
}

// An empty optional is written as null; the key is still written.
void write_opt_str_field(std::string& out, std::string_view key, std::optional<std::string_view> v) {
    write_key(out, key);
    if (v) {
        append_string(out, *v);
    } else {
        append_null(out);
    }
}

// Writes v under the key "n".
void write_n_field(std::string& out, std::uint32_t n) { write_u64_field(out, "n", n); }

}  // namespace support::json
