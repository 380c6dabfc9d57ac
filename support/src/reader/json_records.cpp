// Record-reading helpers: records from objects, arrays and kept members,
// arrays, objects' members, variant tags and internally tagged unions.

#include <vector>

#include "json_internal.hpp"
#include "support/json_reader.hpp"

namespace support {

using json_detail::ReaderAccess;

namespace {

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// Keys are short: a byte loop beats a call to memcmp.
inline bool same_key(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i]) return false;
    return true;
}

std::size_t find_field(const RecordSpec& spec, std::string_view key) {
    for (std::size_t i = 0; i < spec.fields.size(); ++i)
        if (same_key(spec.fields[i].name, key)) return i;
    return kNone;
}

// Which fields have been read: bits for the usual short records, a vector
// for longer ones.
class Seen {
public:
    explicit Seen(std::size_t count) {
        if (count > 64) many_.assign(count, false);
    }
    bool test(std::size_t i) const { return many_.empty() ? (bits_ >> i) & 1u : static_cast<bool>(many_[i]); }
    void set(std::size_t i) {
        if (many_.empty())
            bits_ |= std::uint64_t{1} << i;
        else
            many_[i] = true;
    }

private:
    std::uint64_t bits_ = 0;
    std::vector<bool> many_;
};

std::string with_elements(std::string_view expected, std::size_t n) {
    std::string out(expected);
    out += " with ";
    out += std::to_string(n);
    out += n == 1 ? " element" : " elements";
    return out;
}

std::string elements_in_sequence(std::size_t n) {
    return n == 1 ? std::string("1 element in sequence") : std::to_string(n) + " elements in sequence";
}

JsonStatus finish_record(const RecordSpec& spec, const Seen& seen, EndFn on_end) {
    for (std::size_t i = 0; i < spec.fields.size(); ++i)
        if (spec.fields[i].required && !seen.test(i))
            return std::unexpected(JsonError::missing_field(spec.fields[i].name));
    if (on_end) return on_end();
    return {};
}

// Calls on_field at a value; a value the callback leaves alone is skipped.
JsonStatus read_field(JsonReader& r, std::size_t index, FieldFn on_field) {
    ReaderAccess::skip_ws(r);
    std::size_t before = r.offset();
    if (on_field)
        if (auto st = on_field(index, r); !st) return st;
    if (r.offset() == before) return r.skip_value();
    return {};
}

// The members of an open object, up to its closing brace (not consumed).
JsonStatus visit_object(JsonReader& r, const RecordSpec& spec, FieldFn on_field, EndFn on_end, KeptMembers* kept) {
    Seen seen(spec.fields.size());
    for (bool first = true;; first = false) {
        std::string_view name;
        if (!ReaderAccess::next_plain_key(r, first, name)) {
            auto key = r.next_key(first);
            if (!key) return std::unexpected(std::move(key.error()));
            if (!*key) break;
            name = **key;
        }
        std::size_t index = find_field(spec, name);
        if (index != kNone) {
            if (seen.test(index)) return std::unexpected(JsonError::duplicate_field(spec.fields[index].name));
            seen.set(index);
            if (!ReaderAccess::plain_colon(r))
                if (auto st = r.expect_colon(); !st) return st;
            if (auto st = read_field(r, index, on_field); !st) return st;
        } else if (kept) {
            // An unescaped key lives in the reader's key buffer, which the
            // value's own keys may overwrite: keep a copy first.
            std::string copy;
            if (!ReaderAccess::in_document(r, name)) {
                copy.assign(name);
                name = copy;
            }
            if (!ReaderAccess::plain_colon(r))
                if (auto st = r.expect_colon(); !st) return st;
            auto span = r.capture_value();
            if (!span) return std::unexpected(std::move(span.error()));
            kept->add(name, *span);
        } else {
            if (!ReaderAccess::plain_colon(r))
                if (auto st = r.expect_colon(); !st) return st;
            if (auto st = r.skip_value(); !st) return st;
        }
    }
    return finish_record(spec, seen, on_end);
}

// The fields of a record written as an array, inside the open array. In
// replay mode extra elements are counted as buffered values report them;
// from the text they are left for end_array ("trailing characters").
JsonStatus visit_elements(JsonReader& r, const RecordSpec& spec, FieldFn on_field, EndFn on_end, bool first) {
    const std::size_t n = spec.fields.size();
    std::size_t consumed = 0;
    for (std::size_t i = 0; i < n; ++i) {
        auto more = r.next_element(first);
        if (!more) return std::unexpected(std::move(more.error()));
        first = false;
        if (!*more) {
            if (spec.fields[i].required)
                return std::unexpected(JsonError::invalid_length(i, with_elements(spec.expected, n)));
            continue;
        }
        ++consumed;
        if (auto st = read_field(r, i, on_field); !st) return st;
    }
    if (r.replaying()) {
        std::size_t extra = 0;
        for (;; first = false) {
            auto more = r.next_element(first);
            if (!more) return std::unexpected(std::move(more.error()));
            if (!*more) break;
            if (auto st = r.skip_value(); !st) return st;
            ++extra;
        }
        if (extra > 0)
            return std::unexpected(JsonError::invalid_length(consumed + extra, elements_in_sequence(consumed)));
    }
    if (on_end) return on_end();
    return {};
}

JsonStatus read_tagged_replay(JsonReader& r, const TagSpec& spec, VariantFn on_variant) {
    int c = ReaderAccess::peek_char(r);
    if (c == '{') {
        KeptMembers members;
        const RecordSpec all_kept{spec.expected, {}};
        if (auto st = read_record(r, all_kept, {}, {}, &members); !st) return st;
        auto variant = take_tag(members, spec);
        if (!variant) return std::unexpected(std::move(variant.error()));
        TaggedBody body = ReaderAccess::body_of_members(members);
        return on_variant(*variant, body);
    }
    if (c == '[') {
        if (auto st = r.begin_array(spec.expected); !st) return st;
        auto more = r.next_element(true);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) return std::unexpected(JsonError::missing_field(spec.tag));
        auto variant = read_variant(r, spec.variants);
        if (!variant) return std::unexpected(std::move(variant.error()));
        TaggedBody body = ReaderAccess::body_of_array(r);
        if (auto st = on_variant(*variant, body); !st) return st;
        if (!ReaderAccess::body_read(body))
            if (auto st = body.read_record(RecordSpec{spec.expected, {}}, {}); !st) return st;
        return r.end_array();
    }
    if (c == -1) return std::unexpected(ReaderAccess::peek_error(r, json_detail::kEofValue));
    return std::unexpected(r.invalid_type(spec.expected));
}

}  // namespace

JsonReader KeptMembers::value(std::size_t index) const {
    return ReaderAccess::make_replay(document_, members()[index].value);
}

const KeptMember* KeptMembers::find(std::string_view key) const {
    for (const auto& m : members())
        if (same_key(m.key, key)) return &m;
    return nullptr;
}

void KeptMembers::add(std::string_view key, JsonSpan value) {
    const char* doc = document_.data();
    bool borrowed = key.data() >= doc && key.data() + key.size() <= doc + document_.size();
    if (!borrowed) {
        owned_keys_.push_back(std::make_unique<std::string>(key));
        key = *owned_keys_.back();
    }
    if (large_.empty() && count_ < small_capacity) {
        small_[count_++] = {key, value};
        return;
    }
    if (large_.empty()) {
        large_.reserve(2 * small_capacity);
        large_.assign(small_.begin(), small_.begin() + static_cast<std::ptrdiff_t>(count_));
    }
    large_.push_back({key, value});
}

void KeptMembers::erase(std::size_t index) {
    if (!large_.empty()) {
        large_.erase(large_.begin() + static_cast<std::ptrdiff_t>(index));
        return;
    }
    for (std::size_t i = index + 1; i < count_; ++i) small_[i - 1] = small_[i];
    --count_;
}

void KeptMembers::clear() {
    count_ = 0;
    large_.clear();
    owned_keys_.clear();
}

JsonStatus read_record(JsonReader& r, const RecordSpec& spec, FieldFn on_field, EndFn on_end, KeptMembers* kept) {
    int c = ReaderAccess::peek_char(r);
    if (c == -1) return std::unexpected(ReaderAccess::peek_error(r, json_detail::kEofValue));
    if (c == '{') {
        if (auto st = r.begin_object(spec.expected); !st) return st;
        if (kept) kept->set_document(r.document());
        if (auto st = visit_object(r, spec, on_field, on_end, kept); !st) {
            ReaderAccess::restore_depth(r);
            return std::unexpected(r.place_at_close(std::move(st.error()), '}'));
        }
        return r.end_object();
    }
    if (c == '[' && spec.array_form) {
        if (auto st = r.begin_array(spec.expected); !st) return st;
        if (auto st = visit_elements(r, spec, on_field, on_end, true); !st) {
            ReaderAccess::restore_depth(r);
            return std::unexpected(r.place_at_close(std::move(st.error()), ']'));
        }
        return r.end_array();
    }
    return std::unexpected(r.invalid_type(spec.expected));
}

JsonStatus read_record(const KeptMembers& source, const RecordSpec& spec, FieldFn on_field, EndFn on_end,
                       KeptMembers* kept) {
    if (kept) kept->set_document(source.document());
    Seen seen(spec.fields.size());
    auto members = source.members();
    for (std::size_t m = 0; m < members.size(); ++m) {
        std::size_t index = find_field(spec, members[m].key);
        if (index == kNone) {
            if (kept) kept->add(members[m].key, members[m].value);
            continue;
        }
        if (seen.test(index)) return std::unexpected(JsonError::duplicate_field(spec.fields[index].name));
        seen.set(index);
        if (on_field) {
            JsonReader value = source.value(m);
            if (auto st = on_field(index, value); !st) return st;
        }
    }
    return finish_record(spec, seen, on_end);
}

JsonStatus read_array(JsonReader& r, std::string_view expected, ElementFn on_element) {
    int c = ReaderAccess::peek_char(r);
    if (c == -1) return std::unexpected(ReaderAccess::peek_error(r, json_detail::kEofValue));
    if (c != '[') return std::unexpected(r.invalid_type(expected));
    if (auto st = r.begin_array(expected); !st) return st;
    for (bool first = true;; first = false) {
        if (!ReaderAccess::plain_next_element(r, first)) {
            auto more = r.next_element(first);
            if (!more) return std::unexpected(std::move(more.error()));
            if (!*more) break;
        }
        ReaderAccess::skip_ws(r);
        std::size_t before = r.offset();
        if (auto st = on_element(r); !st) {
            ReaderAccess::restore_depth(r);
            return std::unexpected(r.place_at_close(std::move(st.error()), ']'));
        }
        if (r.offset() == before)
            if (auto st = r.skip_value(); !st) return st;
    }
    return r.end_array();
}

JsonStatus read_members(JsonReader& r, std::string_view expected, MemberFn on_member) {
    if (auto st = r.begin_object(expected); !st) return st;
    for (bool first = true;; first = false) {
        std::string_view key;
        if (!ReaderAccess::next_plain_key(r, first, key)) {
            auto next = r.next_key(first);
            if (!next) return std::unexpected(std::move(next.error()));
            if (!*next) break;
            key = **next;
        }
        if (!ReaderAccess::plain_colon(r))
            if (auto st = r.expect_colon(); !st) return st;
        ReaderAccess::skip_ws(r);
        std::size_t before = r.offset();
        if (auto st = on_member(key, r); !st) {
            ReaderAccess::restore_depth(r);
            return std::unexpected(r.place_at_close(std::move(st.error()), '}'));
        }
        if (r.offset() == before)
            if (auto st = r.skip_value(); !st) return st;
    }
    return r.end_object();
}

JsonResult<std::vector<std::uint32_t>> read_u32_array(JsonReader& r, std::string_view expected) {
    std::vector<std::uint32_t> out;
    auto st = read_array(r, expected, [&](JsonReader& element) -> JsonStatus {
        auto v = element.read_u32();
        if (!v) return std::unexpected(std::move(v.error()));
        out.push_back(*v);
        return {};
    });
    if (!st) return std::unexpected(std::move(st.error()));
    return out;
}

JsonResult<std::size_t> read_variant(JsonReader& r, std::span<const std::string_view> variants) {
    constexpr std::string_view kIdentifier = "variant identifier";
    int c = ReaderAccess::peek_char(r);
    if (c == '"') {
        auto name = r.read_string(kIdentifier);
        if (!name) return std::unexpected(std::move(name.error()));
        for (std::size_t i = 0; i < variants.size(); ++i)
            if (same_key(variants[i], *name)) return i;
        return std::unexpected(r.place(JsonError::unknown_variant(*name, variants)));
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
        auto n = r.read_number(kIdentifier);
        if (!n) return std::unexpected(std::move(n.error()));
        if (n->kind != JsonNumber::Kind::Unsigned)
            return std::unexpected(r.place(JsonError::invalid_type(n->describe(), kIdentifier)));
        if (n->u < variants.size()) return static_cast<std::size_t>(n->u);
        std::string expected = "variant index 0 <= i < " + std::to_string(variants.size());
        return std::unexpected(r.place(JsonError::invalid_value(n->describe(), expected)));
    }
    if (c == -1) return std::unexpected(ReaderAccess::peek_error(r, json_detail::kEofValue));
    return std::unexpected(r.invalid_type(kIdentifier));
}

namespace {

// The variant named by the first tag member, and that member's index.
JsonResult<std::size_t> locate_tag(const KeptMembers& members, const TagSpec& spec, std::size_t& index) {
    index = kNone;
    std::size_t variant = 0;
    auto list = members.members();
    for (std::size_t m = 0; m < list.size(); ++m) {
        if (!same_key(list[m].key, spec.tag)) continue;
        if (index != kNone) return std::unexpected(JsonError::duplicate_field(spec.tag));
        index = m;
        JsonReader value = members.value(m);
        auto v = read_variant(value, spec.variants);
        if (!v) return std::unexpected(std::move(v.error()));
        variant = *v;
    }
    if (index == kNone) return std::unexpected(JsonError::missing_field(spec.tag));
    return variant;
}

}  // namespace

JsonResult<std::size_t> find_tag(const KeptMembers& members, const TagSpec& spec) {
    std::size_t index = kNone;
    return locate_tag(members, spec, index);
}

JsonResult<std::size_t> take_tag(KeptMembers& members, const TagSpec& spec) {
    std::size_t index = kNone;
    auto variant = locate_tag(members, spec, index);
    if (variant) members.erase(index);
    return variant;
}

JsonStatus TaggedBody::read_record(const RecordSpec& spec, FieldFn on_field, EndFn on_end, KeptMembers* kept) {
    read_ = true;
    if (members_) return support::read_record(*members_, spec, on_field, on_end, kept);
    return visit_elements(*array_, spec, on_field, on_end, false);
}

JsonStatus read_tagged(JsonReader& r, const TagSpec& spec, VariantFn on_variant) {
    if (r.replaying()) return read_tagged_replay(r, spec, on_variant);
    // From the text the value is buffered first (syntax errors placed where
    // they are); the union is then read from the buffer and its errors are
    // placed just after the value.
    auto span = r.capture_value();
    if (!span) return std::unexpected(std::move(span.error()));
    JsonReader buffered = r.replay(*span);
    if (auto st = read_tagged_replay(buffered, spec, on_variant); !st) return std::unexpected(r.place(std::move(st.error())));
    return {};
}

}  // namespace support
