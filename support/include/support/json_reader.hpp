#pragma once
// JSON pull reader over a whole document in memory, and the record-reading
// helpers that every JSON record of the system shares.
//
// Messages and positions follow the serde_json conventions exactly, because
// users and tests compare them byte for byte:
//   "invalid type: floating point `1.5`, expected u32 at line 1 column 10"
//
// Positions. An error carries the byte offset at which the reader stopped
// (past the offending byte where the reader had consumed it). Line and
// column are worked out only when the final text is built: lines count
// from 1, the column counts the bytes of the line before that offset (0 when
// the reader stopped before the first byte of a line).
//
// Placed and unplaced errors. Syntax errors and errors of values read from
// the text are placed where they happen. Errors raised by a record as a
// whole (missing field, duplicate field, invalid length, an error while
// re-reading captured values, "data did not match any variant ...") are
// unplaced; the innermost record or array read from the text places them
// when it gives up: it steps over white space and the closing bracket if it
// is next, and places the error there. Everything read in replay mode (from
// a captured span) stays unplaced, so errors of kept keys end up at the end
// of the object that held them.
//
// Nesting. Opening a 128th nested array or object fails with "recursion
// limit exceeded"; nothing recurses deeper than that, so hostile documents
// cannot overflow the stack.
//
// Typical record reader:
//
//   static constexpr support::RecordField kFields[] = {{"id"}, {"start", false}};
//   static constexpr support::RecordSpec kNode{"struct Node", kFields};
//   support::KeptMembers kept;
//   auto status = support::read_record(reader, kNode,
//       [&](std::size_t field, support::JsonReader& value) -> support::JsonStatus {
//           auto v = value.read_u32();
//           if (!v) return std::unexpected(std::move(v.error()));
//           (field == 0 ? node.id : node.start) = *v;
//           return {};
//       },
//       [&]() -> support::JsonStatus { return read_kind_from(kept); },
//       &kept);

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace support {

namespace json_detail {
struct ReaderAccess;
}

// A reading error: the message without position, and where it happened.
struct JsonError {
    static constexpr std::size_t unplaced = static_cast<std::size_t>(-1);

    std::string message;
    std::size_t offset = unplaced;  // byte offset into the document, see above

    bool placed() const { return offset != unplaced; }

    // The final one-line text: "{message} at line {} column {}" when placed,
    // the message alone otherwise. `document` is the whole text that was read.
    std::string text(std::string_view document) const;

    // Unplaced errors with the serde texts.
    static JsonError custom(std::string message);
    static JsonError missing_field(std::string_view name);    // missing field `{}`
    static JsonError duplicate_field(std::string_view name);  // duplicate field `{}`
    // "invalid length {}, expected {}"
    static JsonError invalid_length(std::size_t length, std::string_view expected);
    // "invalid type: {}, expected {}"; `found` as made by the describe_* helpers.
    static JsonError invalid_type(std::string_view found, std::string_view expected);
    // "invalid value: {}, expected {}"
    static JsonError invalid_value(std::string_view found, std::string_view expected);
    // "unknown variant `{}`, expected one of `a`, `b`, ..." ("expected `a`",
    // "expected `a` or `b`", "there are no variants" for 1, 2 and 0 names).
    static JsonError unknown_variant(std::string_view name, std::span<const std::string_view> variants);
};

template <class T>
using JsonResult = std::expected<T, JsonError>;
using JsonStatus = std::expected<void, JsonError>;

// The status of a result, its value dropped (g++ 12 has no expected::transform).
template <class T>
JsonStatus status_of(JsonResult<T> result) {
    if (!result) return std::unexpected(std::move(result.error()));
    return {};
}

// Line (from 1) and column of a byte offset, counted as described above.
struct JsonPosition {
    std::size_t line = 1;
    std::size_t column = 0;
};
JsonPosition json_position(std::string_view document, std::size_t offset);

// The offset of the first character of `text` that is not white space in
// the Unicode sense (White_Space property); text.size() when there is none.
// The JSON reader itself only skips space, tab, line feed and carriage return.
std::size_t skip_unicode_white_space(std::string_view text);

// Appends `text` in the quoted debug form used by messages: "a\"b\n"
// (quote, backslash, \t \r \n \0 escaped; other control, non-printable and
// combining characters as \u{hex}).
void append_debug_string(std::string& out, std::string_view text);

// Found-value descriptions for "invalid type" / "invalid value" messages.
std::string describe_json_string(std::string_view text);  // string "abc"
std::string describe_json_float(double value);            // floating point `1.5`
std::string describe_json_integer(std::int64_t value);    // integer `-1`
std::string describe_json_unsigned(std::uint64_t value);  // integer `7`

// What comes next in the text, judged by its first byte.
enum class JsonToken : std::uint8_t {
    End,  // end of the text (or of a replayed span)
    Null,
    True,
    False,
    Number,
    String,
    BeginArray,
    EndArray,
    BeginObject,
    EndObject,
    Comma,
    Colon,
    Other,  // a byte that cannot start a JSON value
};

// A number as read: integers without fraction or exponent stay integers
// (Unsigned for non-negative, Negative below zero), everything else is Float.
// -0 and integers beyond 64 bits are Float, as in serde_json.
struct JsonNumber {
    enum class Kind : std::uint8_t { Unsigned, Negative, Float };
    Kind kind = Kind::Unsigned;
    std::uint64_t u = 0;  // Kind::Unsigned
    std::int64_t i = 0;   // Kind::Negative
    double f = 0.0;       // Kind::Float
    std::string_view text;  // the raw number text in the document

    double as_f64() const {
        switch (kind) {
            case Kind::Unsigned: return static_cast<double>(u);
            case Kind::Negative: return static_cast<double>(i);
            case Kind::Float: return f;
        }
        return f;
    }
    // "integer `5`", "integer `-1`" or "floating point `1.5`".
    std::string describe() const;
};

// A captured value: byte offsets [begin, end) of its text in the document.
struct JsonSpan {
    std::size_t begin = 0;
    std::size_t end = 0;
};

// Pull reader. Cheap to construct; holds views into the document, which
// must outlive it. Not thread-safe; use one reader per thread.
class JsonReader {
public:
    explicit JsonReader(std::string_view document);

    // Skips JSON white space and says what comes next; consumes nothing else.
    JsonToken peek();
    // Current byte offset into the whole document.
    std::size_t offset() const { return static_cast<std::size_t>(cur_ - base_); }
    std::string_view document() const { return {base_, static_cast<std::size_t>(doc_end_ - base_)}; }
    // True for a reader made by replay(): its errors stay unplaced.
    bool replaying() const { return replay_; }

    // Scalars. `expected` is the text of "invalid type" errors when the next
    // value has another type (serde's defaults are given).
    JsonStatus read_null(std::string_view expected = "unit");
    // Consumes a null if one comes next (true); leaves anything else (false).
    JsonResult<bool> read_if_null();
    JsonResult<bool> read_bool(std::string_view expected = "a boolean");
    JsonResult<JsonNumber> read_number(std::string_view expected);
    // Any number, converted to the nearest f64.
    JsonResult<double> read_f64(std::string_view expected = "f64");
    // A non-negative integer up to 4294967295 without fraction or exponent:
    // negative or too large is "invalid value", a fraction or exponent (2.0
    // too) is "invalid type: floating point ...".
    JsonResult<std::uint32_t> read_u32(std::string_view expected = "u32");
    // A string with escapes decoded. The view borrows from the document when
    // the string has no escapes, else from this reader's buffer, valid until
    // the next string read by this reader.
    JsonResult<std::string_view> read_string(std::string_view expected = "a string");

    // Containers, step by step, with serde_json's messages. Most code should
    // use read_record / read_array below instead.
    //
    //   begin_array; for (first = true; next_element(first) is true; first = false) read one value;
    //   end_array
    JsonStatus begin_array(std::string_view expected);
    // True when an element follows (the reader is at its first byte); false
    // at the closing bracket (not consumed: end_array does that).
    JsonResult<bool> next_element(bool first);
    // Closes the array; fails with "trailing characters" when elements are
    // left, as for an array record with too many elements.
    JsonStatus end_array();
    JsonStatus begin_object(std::string_view expected);
    // The next key (decoded; valid until the next key is read), or nullopt
    // at the closing brace (not consumed). The colon is not consumed.
    JsonResult<std::optional<std::string_view>> next_key(bool first);
    JsonStatus expect_colon();
    JsonStatus end_object();

    // Skips one value, checking it as fully as reading would.
    JsonStatus skip_value();
    // Skips one value and returns its span for replay().
    JsonResult<JsonSpan> capture_value();
    // A reader over a captured span, in replay mode: nothing is placed, and
    // arrays read as records report extra elements as serde does for
    // buffered values ("invalid length 4, expected 3 elements in sequence").
    JsonReader replay(JsonSpan span) const;
    std::string_view text(JsonSpan span) const { return {base_ + span.begin, span.end - span.begin}; }

    // "invalid type: {found}, expected {expected}" for the next value, placed
    // as serde_json does (syntax errors in that value win).
    JsonError invalid_type(std::string_view expected);
    // Places an unplaced error at the current offset (not in replay mode).
    JsonError place(JsonError error) const;
    // Places an unplaced error as a record or array does when it gives up:
    // steps over white space and `closer` (']' or '}') if next.
    JsonError place_at_close(JsonError error, char closer);
    // After the top-level value: only white space may follow, else
    // "trailing characters".
    JsonStatus finish();
    // The final text of an error of this reader's document.
    std::string error_text(const JsonError& error) const { return error.text(document()); }

    static constexpr int max_depth = 128;

private:
    friend struct json_detail::ReaderAccess;
    JsonReader(const char* base, const char* begin, const char* end, const char* doc_end, bool replay);

    const char* base_;
    const char* cur_;
    const char* end_;      // end of what this reader may read
    const char* doc_end_;  // end of the whole document
    const char* begin_;    // start of a replayed span: it holds exactly one value
    int remaining_depth_ = max_depth;
    bool replay_ = false;
    std::string scratch_;
    std::string key_scratch_;
};

namespace json_detail {
// Non-owning reference to a callable; the callable must outlive the call it
// is passed to (lambdas written in the argument list do).
template <class Sig>
class FunctionRef;
template <class R, class... A>
class FunctionRef<R(A...)> {
public:
    FunctionRef() = default;
    template <class F>
        requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef> && std::is_invocable_r_v<R, F&, A...>)
    FunctionRef(F&& f)  // NOLINT: implicit on purpose
        : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
          call_([](void* o, A... a) -> R { return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<A>(a)...); }) {}
    explicit operator bool() const { return call_ != nullptr; }
    R operator()(A... a) const { return call_(obj_, std::forward<A>(a)...); }

private:
    void* obj_ = nullptr;
    R (*call_)(void*, A...) = nullptr;
};
}  // namespace json_detail

// Reads the value of field `field` (index into RecordSpec::fields) from
// `value`, positioned at the value. A callback that leaves the value
// untouched has it skipped.
using FieldFn = json_detail::FunctionRef<JsonStatus(std::size_t field, JsonReader& value)>;
// Runs when a record's members are all read and its required fields found:
// defaults, kept-key records. Its errors are placed at the record's end.
using EndFn = json_detail::FunctionRef<JsonStatus()>;
// Reads one array element from `element`, positioned at it.
using ElementFn = json_detail::FunctionRef<JsonStatus(JsonReader& element)>;

// Members that a record does not claim, kept with their value spans in
// document order, to be read at the end of the object by inner records.
struct KeptMember {
    std::string_view key;
    JsonSpan value;
};

class KeptMembers {
public:
    KeptMembers() = default;
    KeptMembers(KeptMembers&&) noexcept = default;
    KeptMembers& operator=(KeptMembers&&) noexcept = default;

    std::span<const KeptMember> members() const {
        return large_.empty() ? std::span<const KeptMember>(small_.data(), count_) : std::span<const KeptMember>(large_);
    }
    std::size_t size() const { return members().size(); }
    bool empty() const { return size() == 0; }
    // The document the spans point into (set by the reader that filled it).
    std::string_view document() const { return document_; }
    // A replay reader over the value of member `index`.
    JsonReader value(std::size_t index) const;
    // First member named `key`, or nullptr.
    const KeptMember* find(std::string_view key) const;

    // Filling. A key that does not point into the document (it was
    // unescaped into a buffer) is copied.
    void set_document(std::string_view document) { document_ = document; }
    void add(std::string_view key, JsonSpan value);
    void erase(std::size_t index);
    void clear();

private:
    // Records keep a handful of members: no allocation for those.
    static constexpr std::size_t small_capacity = 12;
    std::string_view document_;
    std::array<KeptMember, small_capacity> small_{};
    std::size_t count_ = 0;
    std::vector<KeptMember> large_;
    std::vector<std::unique_ptr<std::string>> owned_keys_;
};

// One directly read field of a record.
struct RecordField {
    std::string_view name;
    bool required = true;  // absent: "missing field `{}`"
};

// A record: the "expected" text of its type errors, its directly read
// fields in declared order (the order of missing-field checks and of the
// array form), and whether it may be written as an array of its fields.
struct RecordSpec {
    std::string_view expected;  // e.g. "struct SceneDef"
    std::span<const RecordField> fields;
    bool array_form = false;  // also [f0, f1, ...]; too few: "invalid length {}, expected {expected} with N elements"
};

// Reads a record from the value at `reader`: an object (members in any
// order; a known field twice: "duplicate field"; unknown members skipped,
// or added to `kept` when given), or, with spec.array_form, an array of the
// fields in declared order. After the members, the first missing required
// field (declared order) fails with "missing field", then `on_end` runs.
// Anything else than an object (or array) is "invalid type" with spec.expected.
JsonStatus read_record(JsonReader& reader, const RecordSpec& spec, FieldFn on_field, EndFn on_end = {},
                       KeptMembers* kept = nullptr);
// The same over members kept by an enclosing record (a flattened record):
// duplicates among them are "duplicate field"; members not claimed go to
// `kept` when given. Every error stays unplaced.
JsonStatus read_record(const KeptMembers& source, const RecordSpec& spec, FieldFn on_field, EndFn on_end = {},
                       KeptMembers* kept = nullptr);

// Reads an array, calling on_element for each element; a non-array is
// "invalid type" with `expected` (serde's "a sequence").
JsonStatus read_array(JsonReader& reader, std::string_view expected, ElementFn on_element);
// An array of u32 (node ids, frame lists).
JsonResult<std::vector<std::uint32_t>> read_u32_array(JsonReader& reader, std::string_view expected = "a sequence");

// Reads one member of an object: its key (decoded; valid until the value is
// read) and `value`, positioned at the value.
using MemberFn = json_detail::FunctionRef<JsonStatus(std::string_view key, JsonReader& value)>;
// Walks an object's members in document order, calling on_member for each;
// a value the callback leaves untouched is skipped, and repeated keys are
// the callback's business. A non-object is "invalid type" with `expected`
// (serde's "a map"). An unplaced error of the callback is placed as an
// array's is (see place_at_close).
JsonStatus read_members(JsonReader& reader, std::string_view expected, MemberFn on_member);

// Tagged unions: a tag member names the variant, by name or by index.
struct TagSpec {
    std::string_view expected;  // e.g. "internally tagged enum LayoutNodeKind"
    std::string_view tag;       // e.g. "kind"
    std::span<const std::string_view> variants;  // names in index order
};

// A variant identifier: a string naming a variant ("unknown variant"), or
// an integer index ("invalid value: integer `13`, expected variant index
// 0 <= i < 13"); anything else: "invalid type: ..., expected variant identifier".
JsonResult<std::size_t> read_variant(JsonReader& reader, std::span<const std::string_view> variants);

// Finds the tag among kept members, in document order, reads it with
// read_variant and removes it; a second tag member is "duplicate field", no
// tag "missing field". The remaining members are the variant's fields.
JsonResult<std::size_t> take_tag(KeptMembers& members, const TagSpec& spec);
// The same without removing the tag: records over the members ignore it
// anyway, as they never name the tag. Lets one set of collected members be
// tried against several forms (see below).
JsonResult<std::size_t> find_tag(const KeptMembers& members, const TagSpec& spec);

class TaggedBody;
using VariantFn = json_detail::FunctionRef<JsonStatus(std::size_t variant, TaggedBody& body)>;

// The fields of a variant read by read_tagged: the object's members other
// than the tag, or the array's elements after the tag.
class TaggedBody {
public:
    // Reads the variant's record. From an array, fields are taken in declared
    // order; too few: "invalid length {n}, expected {spec.expected} with N
    // elements"; too many: "invalid length {n}, expected N elements in sequence".
    JsonStatus read_record(const RecordSpec& spec, FieldFn on_field, EndFn on_end = {}, KeptMembers* kept = nullptr);
    bool is_array() const { return array_ != nullptr; }

private:
    friend struct json_detail::ReaderAccess;
    TaggedBody() = default;
    KeptMembers* members_ = nullptr;
    JsonReader* array_ = nullptr;  // inside the array, after the tag element
    bool read_ = false;
};

// Trying several forms of one value (an untagged union): capture it once,
// then either replay the span once per form, or, for objects, collect the
// members once (read_record with no fields and `kept`) and try each form
// over them with find_tag / read_record(const KeptMembers&, ...). Both give
// the same results. Cheaper still: peek() before a form's read (a failing
// read builds its message for nothing), read a number directly when only
// the constant form can take it, and read the usual form while scanning the
// object (e.g. keyframes as the callback of a "values" field, the other
// members kept), falling back to the general way when that scan fails.
// bench/json_reader_bench.cpp shows them.

// Reads an internally tagged union: an object whose member `spec.tag` names
// the variant (read at once, in document order), or an array whose first
// element is the tag (empty: "missing field"). Anything else: "invalid type"
// with spec.expected. The value is read as a buffered value (serde's rules
// for those: tags by index, "... elements in sequence"), so every error but
// a syntax error is unplaced. When on_variant does not read the body, it is
// read as a record without fields (array elements left: "invalid length").
JsonStatus read_tagged(JsonReader& reader, const TagSpec& spec, VariantFn on_variant);

}  // namespace support
