#include "fast_reader.hpp"

#include <array>
#include <cstdint>

#include "engine/color_parse.hpp"
#include "expr_reader.hpp"
#include "node_schema.hpp"
#include "support/json_reader.hpp"

namespace engine::document {
namespace {

using support::JsonReader;
using support::JsonToken;

// Every reader below returns false to hand the document to the exact reader.

template <class T>
bool fast_expr(JsonReader& r, Expr<T>& out);

// Walks the members of an object; `on_member(key, reader)` reads the value
// (after the colon) and returns false to give up. The key view is valid only
// until the value is read.
template <class F>
bool for_each_member(JsonReader& r, F&& on_member) {
    if (r.peek() != JsonToken::BeginObject) return false;
    auto member = [&](std::string_view k, JsonReader&) -> support::JsonStatus {
        if (!on_member(k)) return std::unexpected(support::JsonError{});
        return {};
    };
    return support::read_members(r, "a map", member).has_value();
}

template <class F>
bool for_each_element(JsonReader& r, F&& on_element) {
    if (r.peek() != JsonToken::BeginArray || !r.begin_array("a sequence")) return false;
    for (bool first = true;; first = false) {
        auto more = r.next_element(first);
        if (!more) return false;
        if (!*more) break;
        if (!on_element()) return false;
    }
    return r.end_array().has_value();
}

bool skip(JsonReader& r) { return r.skip_value().has_value(); }

bool read_u32(JsonReader& r, std::uint32_t& out) {
    auto v = r.read_u32();
    if (!v) return false;
    out = *v;
    return true;
}

// A tag: one of `names`, or an index below their number.
template <std::size_t N>
bool read_variant(JsonReader& r, const std::array<std::string_view, N>& names, std::size_t& out) {
    JsonToken t = r.peek();
    if (t == JsonToken::String) {
        auto s = r.read_string();
        if (!s) return false;
        for (std::size_t i = 0; i < N; ++i)
            if (names[i] == *s) {
                out = i;
                return true;
            }
        return false;
    }
    if (t == JsonToken::Number) {
        auto n = r.read_number("variant identifier");
        if (!n || n->kind != support::JsonNumber::Kind::Unsigned || n->u >= N) return false;
        out = static_cast<std::size_t>(n->u);
        return true;
    }
    return false;
}

bool read_ids(JsonReader& r, NodeIdList& out) {
    out.clear();
    return for_each_element(r, [&] {
        std::uint32_t v;
        if (!read_u32(r, v)) return false;
        out.push_back(NodeId{v});
        return true;
    });
}

bool read_transition(JsonReader& r, Transition& out) {
    std::size_t v;
    static constexpr std::array<std::string_view, 2> kNames = {"S", "L"};
    if (!read_variant(r, kNames, v)) return false;
    out = v == 0 ? Transition::Step : Transition::Linear;
    return true;
}

// Sets bit `i` of `seen`; false when it was set already (a repeated member).
bool first_time(std::uint32_t& seen, unsigned i) {
    std::uint32_t bit = std::uint32_t{1} << i;
    if (seen & bit) return false;
    seen |= bit;
    return true;
}

// ---- Expressions ----------------------------------------------------------------

template <class T>
bool fast_keyframe(JsonReader& r, std::vector<KeyframeEntry<T>>& out) {
    std::uint32_t frame = 0;
    std::optional<Expr<T>> value;
    std::optional<Transition> tr;
    bool hold = false;
    std::uint32_t seen = 0;
    auto read_field = [&](unsigned field) {
        if (field == 0) return read_u32(r, frame);
        auto null = r.read_if_null();
        if (!null) return false;
        if (*null) return true;
        if (field == 1) {
            Expr<T> e;
            if (!fast_expr<T>(r, e)) return false;
            value = std::move(e);
            return true;
        }
        if (field == 2) {
            Transition t;
            if (!read_transition(r, t)) return false;
            tr = t;
            return true;
        }
        auto op = r.read_string();
        if (!op) return false;
        hold = *op == "hold";
        return true;
    };
    bool ok;
    if (r.peek() == JsonToken::BeginArray) {
        unsigned index = 0;
        ok = for_each_element(r, [&] { return index < 4 && read_field(index++); }) && index > 0;
        seen = 1;
    } else {
        ok = for_each_member(r, [&](std::string_view k) {
            unsigned field;
            if (k == "frame") field = 0;
            else if (k == "value") field = 1;
            else if (k == "tr") field = 2;
            else if (k == "op") field = 3;
            else return skip(r);
            return first_time(seen, field) && read_field(field);
        });
    }
    if (!ok || !(seen & 1)) return false;
    if (hold) {
        out.push_back({FrameId{frame}, KeyFrame<T>{Hold{}}});
        return true;
    }
    if (!value || !tr) return false;
    out.push_back({FrameId{frame}, KeyFrame<T>{typename KeyFrame<T>::Value{std::move(*value), *tr}}});
    return true;
}

template <class T>
bool fast_keyframes(JsonReader& r, AnimatedValue<T>& out) {
    std::vector<KeyframeEntry<T>> entries;
    if (!for_each_element(r, [&] { return fast_keyframe<T>(r, entries); })) return false;
    out.values = order_keyframes(std::move(entries));
    return true;
}

// The members of a call object, the first one already named by `first_key`.
bool fast_call(JsonReader& r, std::string_view first_key, FloatExpr& out) {
    static constexpr std::array<std::string_view, 9> kMembers = {"fn", "a", "b", "source", "target", "x", "y", "node", "t"};
    std::size_t fn = 0;
    std::array<FloatExpr, 9> exprs;
    std::array<std::uint32_t, 9> ids{};
    std::uint32_t seen = 0;
    auto member = [&](std::string_view k) {
        unsigned i = 0;
        while (i < kMembers.size() && kMembers[i] != k) ++i;
        if (i == kMembers.size() || !first_time(seen, i)) return false;
        if (i == 0) return read_variant(r, FloatCall::json_names, fn);
        if (i == 3 || i == 4 || i == 7) return read_u32(r, ids[i]);
        return fast_expr<double>(r, exprs[i]);
    };
    if (!r.expect_colon() || !member(first_key)) return false;
    for (;;) {
        auto key = r.next_key(false);
        if (!key) return false;
        if (!*key) break;
        std::string_view k = **key;
        if (!r.expect_colon() || !member(k)) return false;
    }
    if (!r.end_object()) return false;

    auto has = [&](std::initializer_list<unsigned> members) {
        for (unsigned m : members)
            if (!(seen & (std::uint32_t{1} << m))) return false;
        return true;
    };
    if (!has({0})) return false;
    using F = FloatCall;
    auto pair = [&] { return FloatParamsPair{std::move(exprs[1]), std::move(exprs[2])}; };
    auto transform = [&] {
        return CallParamsNodeTransform{NodeId{ids[3]}, NodeId{ids[4]}, std::move(exprs[5]), std::move(exprs[6])};
    };
    auto point = [&] { return CallParamsPathPoint{NodeId{ids[7]}, std::move(exprs[8])}; };
    NodeId node{ids[7]};
    FloatCall call;
    if (fn <= 1) {
        if (!has({3, 4, 5, 6})) return false;
        call = fn == 0 ? F{F::NodeTransformX{transform()}} : F{F::NodeTransformY{transform()}};
    } else if (fn <= 6) {
        if (!has({1, 2})) return false;
        switch (fn) {
            case 2: call = F{F::Add{pair()}}; break;
            case 3: call = F{F::Sub{pair()}}; break;
            case 4: call = F{F::Mul{pair()}}; break;
            case 5: call = F{F::Div{pair()}}; break;
            default: call = F{F::Norm{pair()}}; break;
        }
    } else if (fn <= 11) {
        if (!has({7})) return false;
        switch (fn) {
            case 7: call = F{F::DefaultWidth{node}}; break;
            case 8: call = F{F::DefaultHeight{node}}; break;
            case 9: call = F{F::DefaultX{node}}; break;
            case 10: call = F{F::DefaultY{node}}; break;
            default: call = F{F::PathLength{node}}; break;
        }
    } else {
        if (!has({7, 8})) return false;
        call = fn == 12 ? F{F::PathX{point()}} : F{F::PathY{point()}};
    }
    out = FloatExpr(std::move(call));
    return true;
}

bool is_call_member(std::string_view k) {
    return k == "fn" || k == "a" || k == "b" || k == "source" || k == "target" || k == "x" || k == "y" ||
           k == "node" || k == "t";
}

// Objects of one form only: {"values": [...]}, {"expr": ...}, or a call.
template <class T>
bool fast_object_expr(JsonReader& r, Expr<T>& out) {
    if (!r.begin_object("a map")) return false;
    auto key = r.next_key(true);
    if (!key || !*key) return false;
    std::string_view k = **key;
    if constexpr (Expr<T>::has_calls) {
        if (is_call_member(k)) return fast_call(r, k, out);
    }
    bool values = k == "values";
    if (!values && k != "expr") return false;
    if (!r.expect_colon()) return false;
    if (values) {
        AnimatedValue<T> anim;
        if (!fast_keyframes<T>(r, anim)) return false;
        out = Expr<T>(std::move(anim));
    } else {
        Expr<T> inner;
        if (!fast_expr<T>(r, inner)) return false;
        out = Expr<T>::inherited(std::move(inner));
    }
    auto more = r.next_key(false);
    return more && !*more && r.end_object();
}

template <class T>
bool fast_expr(JsonReader& r, Expr<T>& out) {
    JsonToken t = r.peek();
    if (t == JsonToken::BeginObject) return fast_object_expr<T>(r, out);
    if constexpr (std::is_same_v<T, double>) {
        if (t != JsonToken::Number) return false;
        auto v = r.read_f64();
        if (!v) return false;
        out = Expr<T>::constant(*v);
    } else if constexpr (std::is_same_v<T, bool>) {
        if (t != JsonToken::True && t != JsonToken::False) return false;
        auto v = r.read_bool();
        if (!v) return false;
        out = Expr<T>::constant(*v);
    } else if constexpr (std::is_same_v<T, renderer_core::SharedString>) {
        if (t != JsonToken::String) return false;
        auto v = r.read_string();
        if (!v) return false;
        out = Expr<T>::constant(renderer_core::SharedString(*v));
    } else {
        if (t == JsonToken::Null) {
            if (!r.read_null()) return false;
            out = Expr<T>::constant(std::nullopt);
            return true;
        }
        if (t != JsonToken::String) return false;
        auto v = r.read_string();
        if (!v) return false;
        auto c = parse_color(*v);
        if (!c) return false;
        out = Expr<T>::constant(*c);
    }
    return true;
}

bool fast_layout(JsonReader& r, Layout& out) {
    std::size_t kind = 0;
    FloatExpr gap, align;
    std::uint32_t seen = 0;
    bool ok = for_each_member(r, [&](std::string_view k) {
        if (k == "kind") return first_time(seen, 0) && read_variant(r, Layout::json_names, kind);
        if (k == "gap") return first_time(seen, 1) && fast_expr(r, gap);
        if (k == "align") return first_time(seen, 2) && fast_expr(r, align);
        return skip(r);
    });
    if (!ok || !(seen & 1)) return false;
    if (kind == 0) {
        out.v = Layout::Center{};
        return true;
    }
    if ((seen & 6) != 6) return false;
    if (kind == 1) out.v = Layout::Column{std::move(gap), std::move(align)};
    else out.v = Layout::Row{std::move(gap), std::move(align)};
    return true;
}

// ---- Records of the field tables ---------------------------------------------------

template <class T>
bool fast_value(JsonReader& r, Expr<T>& out) {
    return fast_expr(r, out);
}
bool fast_value(JsonReader& r, NodeIdList& out) { return read_ids(r, out); }
bool fast_value(JsonReader& r, Layout& out) { return fast_layout(r, out); }
bool fast_value(JsonReader& r, renderer_core::SharedString& out) {
    if (r.peek() != JsonToken::String) return false;
    auto s = r.read_string();
    if (!s) return false;
    out = renderer_core::SharedString(*s);
    return true;
}
bool fast_value(JsonReader& r, std::optional<renderer_core::SharedString>& out) {
    auto null = r.read_if_null();
    if (!null) return false;
    if (*null) return true;
    renderer_core::SharedString text;
    if (!fast_value(r, text)) return false;
    out = std::move(text);
    return true;
}
bool fast_value(JsonReader& r, std::uint32_t& out) { return read_u32(r, out); }
bool fast_value(JsonReader& r, std::vector<FrameId>& out) {
    return for_each_element(r, [&] {
        std::uint32_t v;
        if (!read_u32(r, v)) return false;
        out.push_back(FrameId{v});
        return true;
    });
}

// A member of a record read with its groups flattened: a field read once
// (its bit in `seen`), or ignored.
template <class R>
bool flat_member(JsonReader& r, R& record, std::string_view key, std::uint32_t& seen) {
    static constexpr auto kNames = flat_field_names<R>();
    // Names are never empty; the first byte settles most comparisons.
    auto named = [&](std::string_view name) { return name.size() == key.size() && name[0] == key[0] && name == key; };
    unsigned index = 0;
    while (index < kNames.size() && !named(kNames[index])) ++index;
    if (index == kNames.size()) return skip(r);
    if (!first_time(seen, index)) return false;
    bool ok = false;
    unsigned i = 0;
    visit_flat(record, [&](const auto&, auto& member) {
        if (i++ == index) ok = fast_value(r, member);
    });
    return ok;
}

template <class R>
bool has_required(std::uint32_t seen) {
    constexpr std::uint32_t required = flat_required_mask<R>();
    return (seen & required) == required;
}

// Members met before the node's "kind", read once the kind is known.
struct PendingMember {
    std::string key;
    support::JsonSpan value;
};

class FastReader {
public:
    bool node(JsonReader& r, Node& node) {
        pending_.clear();
        std::uint32_t own_seen = 0;  // id, start, end, kind
        if (r.peek() != JsonToken::BeginObject || !r.begin_object("a map")) return false;
        for (bool first = true;; first = false) {
            auto key = r.next_key(first);
            if (!key || !*key) return false;  // no "kind"
            std::string_view k = **key;
            if (!r.expect_colon()) return false;
            if (k == "kind") {
                std::size_t index;
                if (!read_variant(r, NodeKind::json_names, index)) return false;
                own_seen |= 8;
                emplace_kind(node.kind, index);
                return std::visit([&](auto& kind) { return rest_of_node(r, node, kind, own_seen); }, node.kind.v);
            }
            if (int own = own_member(r, node, k, own_seen); own >= 0) {
                if (!own) return false;
                continue;
            }
            PendingMember& m = pending_.emplace_back();
            m.key = k;  // copied: reading the value reuses the key buffer
            auto span = r.capture_value();
            if (!span) return false;
            m.value = *span;
        }
    }

    bool header(JsonReader& r, SceneDef& h) {
        std::uint32_t seen = 0;
        return for_each_member(r, [&](std::string_view k) { return flat_member(r, h, k, seen); }) &&
               has_required<SceneDef>(seen);
    }

    bool scene_document(JsonReader& r, RawAnimationDef& doc) {
        std::uint32_t seen = 0;
        bool ok = for_each_member(r, [&](std::string_view k) {
            if (k == "scene") return first_time(seen, 0) && header(r, doc.scene);
            if (k == "nodes") {
                return first_time(seen, 1) && for_each_element(r, [&] { return node(r, doc.nodes.emplace_back()); });
            }
            if (k == "info") {
                if (!first_time(seen, 2)) return false;
                auto span = r.capture_value();
                if (!span) return false;
                doc.info.text = compact_json(r.text(*span));
                return true;
            }
            return skip(r);
        });
        return ok && (seen & 3) == 3;
    }

private:
    static void emplace_kind(NodeKind& kind, std::size_t index) {
        using Emplace = void (*)(NodeKind&);
        static constexpr auto kEmplace = []<std::size_t... I>(std::index_sequence<I...>) {
            return std::array<Emplace, sizeof...(I)>{
                [](NodeKind& k) { k.v.emplace<I>(); }...};
        }(std::make_index_sequence<std::variant_size_v<NodeKind::Variant>>{});
        kEmplace[index](kind);
    }

    // The node's own members other than "kind": 1 read, 0 failed, -1 not one of them.
    static int own_member(JsonReader& r, Node& node, std::string_view k, std::uint32_t& seen) {
        if (k == "id") {
            std::uint32_t v;
            if (!first_time(seen, 0) || !read_u32(r, v)) return 0;
            node.id = NodeId{v};
            return 1;
        }
        if (k == "start") {
            std::uint32_t v;
            if (!first_time(seen, 1) || !read_u32(r, v)) return 0;
            node.start = FrameId{v};
            return 1;
        }
        if (k == "end") {
            if (!first_time(seen, 2)) return 0;
            auto null = r.read_if_null();
            if (!null) return 0;
            if (*null) return 1;
            std::uint32_t v;
            if (!read_u32(r, v)) return 0;
            node.end = FrameId{v};
            return 1;
        }
        return -1;
    }

    // The members before the kind, then the rest of the node's object.
    template <class K>
    bool rest_of_node(JsonReader& r, Node& node, K& kind, std::uint32_t own_seen) {
        std::uint32_t field_seen = 0;
        for (const PendingMember& m : pending_) {
            JsonReader value = r.replay(m.value);
            if (!flat_member(value, kind, m.key, field_seen)) return false;
        }
        for (;;) {
            auto key = r.next_key(false);
            if (!key) return false;
            if (!*key) break;
            std::string_view k = **key;
            if (!r.expect_colon()) return false;
            if (k == "kind") return false;  // a second tag
            if (int own = own_member(r, node, k, own_seen); own >= 0) {
                if (!own) return false;
                continue;
            }
            if (!flat_member(r, kind, k, field_seen)) return false;
        }
        return r.end_object() && (own_seen & 1) && has_required<K>(field_seen);
    }

    std::vector<PendingMember> pending_;
};

}  // namespace

std::optional<std::vector<RawAnimationDef>> read_document_fast(std::string_view text) {
    JsonReader r(text);
    FastReader reader;
    std::vector<RawAnimationDef> docs;
    bool ok;
    if (is_list_form(text)) {
        ok = for_each_element(r, [&] { return reader.scene_document(r, docs.emplace_back()); });
    } else {
        ok = reader.scene_document(r, docs.emplace_back());
    }
    if (!ok || !r.finish() || docs.empty()) return std::nullopt;
    return docs;
}

bool is_list_form(std::string_view text) {
    const std::size_t first = support::skip_unicode_white_space(text);
    return first < text.size() && text[first] == '[';
}

std::string compact_json(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            out += c;
            if (c == '\\' && i + 1 < text.size()) out += text[++i];
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
            out += c;
        } else if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
            out += c;
        }
    }
    return out;
}

}  // namespace engine::document
