#include "fast_reader.hpp"

#include <array>
#include <cstdint>

#include "engine/color_parse.hpp"
#include "expr_reader.hpp"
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
    if (r.peek() != JsonToken::BeginObject || !r.begin_object("a map")) return false;
    for (bool first = true;; first = false) {
        auto key = r.next_key(first);
        if (!key) return false;
        if (!*key) break;
        std::string_view k = **key;
        if (!r.expect_colon()) return false;
        if (!on_member(k)) return false;
    }
    return r.end_object().has_value();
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

// ---- Node kinds ------------------------------------------------------------------

enum class FieldType : std::uint8_t { Float, Color, Text, Bool, Ids, Layout, OptString, String };

struct Field {
    std::string_view name;
    FieldType type;
    void* target;
    bool required = true;
};

Field f(std::string_view name, FloatExpr& e) { return {name, FieldType::Float, &e}; }
Field f(std::string_view name, ColorExpr& e) { return {name, FieldType::Color, &e}; }
Field f(std::string_view name, TextExpr& e) { return {name, FieldType::Text, &e}; }
Field f(std::string_view name, BoolExpr& e) { return {name, FieldType::Bool, &e}; }
Field f(std::string_view name, Layout& l) { return {name, FieldType::Layout, &l}; }
Field f(std::string_view name, renderer_core::SharedString& s) { return {name, FieldType::String, &s}; }
Field optional(std::string_view name, std::optional<renderer_core::SharedString>& s) {
    return {name, FieldType::OptString, &s, false};
}
Field children(NodeIdList& ids) { return {"children", FieldType::Ids, &ids, false}; }

// Every member of a kind, its shared groups' members included.
class FieldTable {
public:
    void add(Field field) { fields_[size_++] = field; }
    void add(Position& p) { add(f("x", p.x)), add(f("y", p.y)); }
    void add(Size& s) { add(f("width", s.width)), add(f("height", s.height)); }
    void add(Style& s) {
        add(f("fill_color", s.fill_color)), add(f("stroke_color", s.stroke_color));
        add(f("stroke_width", s.stroke_width)), add(f("alpha", s.alpha));
    }
    void add(TextStyle& t) {
        add(t.style);
        add(f("font", t.font)), add(f("font_size", t.font_size)), add(f("font_weight", t.font_weight));
        add(f("italic", t.italic));
    }

    int find(std::string_view name) const {
        for (unsigned i = 0; i < size_; ++i)
            if (fields_[i].name == name) return static_cast<int>(i);
        return -1;
    }
    const Field& operator[](unsigned i) const { return fields_[i]; }
    std::uint32_t required_mask() const {
        std::uint32_t m = 0;
        for (unsigned i = 0; i < size_; ++i)
            if (fields_[i].required) m |= std::uint32_t{1} << i;
        return m;
    }

private:
    std::array<Field, 20> fields_;
    unsigned size_ = 0;
};

void build_table(NodeKind& kind, FieldTable& t) {
    std::visit(
        [&](auto& k) {
            using K = std::decay_t<decltype(k)>;
            using NK = NodeKind;
            if constexpr (std::is_same_v<K, NK::Group>) {
                t.add(k.position), t.add(k.size);
                for (auto [name, e] : {std::pair<std::string_view, FloatExpr*>{"alpha", &k.alpha},
                                       {"rotation", &k.rotation}, {"pivot_x", &k.pivot_x}, {"pivot_y", &k.pivot_y},
                                       {"scale_x", &k.scale_x}, {"scale_y", &k.scale_y}, {"z_level", &k.z_level},
                                       {"clip_x", &k.clip_x}, {"clip_y", &k.clip_y}, {"clip_w", &k.clip_w},
                                       {"clip_h", &k.clip_h}})
                    t.add(f(name, *e));
                t.add(f("layout", k.layout)), t.add(children(k.children));
            } else if constexpr (std::is_same_v<K, NK::Rect> || std::is_same_v<K, NK::Ellipse>) {
                t.add(k.position), t.add(k.size), t.add(f("z_level", k.z_level)), t.add(k.style);
            } else if constexpr (std::is_same_v<K, NK::Path>) {
                t.add(k.style), t.add(f("z_level", k.z_level)), t.add(f("crop_start", k.crop_start));
                t.add(f("crop_end", k.crop_end)), t.add(children(k.children));
            } else if constexpr (std::is_same_v<K, NK::Text>) {
                t.add(k.position), t.add(k.text_style), t.add(f("z_level", k.z_level));
                t.add(optional("sh_language", k.sh_language)), t.add(optional("sh_theme", k.sh_theme));
                t.add(children(k.children));
            } else if constexpr (std::is_same_v<K, NK::TextGroup>) {
                t.add(k.text_style), t.add(children(k.children));
            } else if constexpr (std::is_same_v<K, NK::TextSpan>) {
                t.add(k.text_style), t.add(f("text", k.text));
            } else if constexpr (std::is_same_v<K, NK::Move> || std::is_same_v<K, NK::Line>) {
                t.add(k.position);
            } else if constexpr (std::is_same_v<K, NK::Cubic>) {
                t.add(k.position), t.add(f("c1_x", k.c1_x)), t.add(f("c1_y", k.c1_y));
                t.add(f("c2_x", k.c2_x)), t.add(f("c2_y", k.c2_y));
            } else if constexpr (std::is_same_v<K, NK::Image>) {
                t.add(k.position), t.add(k.size), t.add(f("z_level", k.z_level)), t.add(f("alpha", k.alpha));
                t.add(f("path", k.path)), t.add(f("keep_aspect", k.keep_aspect)), t.add(children(k.children));
            } else if constexpr (std::is_same_v<K, NK::Layer>) {
                t.add(k.position), t.add(k.size), t.add(f("z_level", k.z_level)), t.add(f("alpha", k.alpha));
                t.add(f("layer_name", k.layer_name)), t.add(children(k.children));
            }
            // Close: no fields; every member is ignored.
        },
        kind.v);
}

bool read_field(JsonReader& r, const Field& field) {
    switch (field.type) {
        case FieldType::Float: return fast_expr(r, *static_cast<FloatExpr*>(field.target));
        case FieldType::Color: return fast_expr(r, *static_cast<ColorExpr*>(field.target));
        case FieldType::Text: return fast_expr(r, *static_cast<TextExpr*>(field.target));
        case FieldType::Bool: return fast_expr(r, *static_cast<BoolExpr*>(field.target));
        case FieldType::Ids: return read_ids(r, *static_cast<NodeIdList*>(field.target));
        case FieldType::Layout: return fast_layout(r, *static_cast<Layout*>(field.target));
        case FieldType::OptString:
        case FieldType::String: {
            if (field.type == FieldType::OptString) {
                auto null = r.read_if_null();
                if (!null) return false;
                if (*null) return true;
            }
            if (r.peek() != JsonToken::String) return false;
            auto s = r.read_string();
            if (!s) return false;
            renderer_core::SharedString text(*s);
            if (field.type == FieldType::String) *static_cast<renderer_core::SharedString*>(field.target) = std::move(text);
            else *static_cast<std::optional<renderer_core::SharedString>*>(field.target) = std::move(text);
            return true;
        }
    }
    return false;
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
        FieldTable table;
        std::uint32_t own_seen = 0;   // id, start, end, kind
        std::uint32_t field_seen = 0;
        bool ok = for_each_member(r, [&](std::string_view k) {
            if (k == "id") {
                std::uint32_t v;
                if (!first_time(own_seen, 0) || !read_u32(r, v)) return false;
                node.id = NodeId{v};
                return true;
            }
            if (k == "start") {
                std::uint32_t v;
                if (!first_time(own_seen, 1) || !read_u32(r, v)) return false;
                node.start = FrameId{v};
                return true;
            }
            if (k == "end") {
                if (!first_time(own_seen, 2)) return false;
                auto null = r.read_if_null();
                if (!null) return false;
                if (*null) return true;
                std::uint32_t v;
                if (!read_u32(r, v)) return false;
                node.end = FrameId{v};
                return true;
            }
            if (k == "kind") {
                std::size_t index;
                if (!first_time(own_seen, 3) || !read_variant(r, NodeKind::json_names, index)) return false;
                emplace_kind(node.kind, index);
                build_table(node.kind, table);
                for (const PendingMember& m : pending_) {
                    JsonReader value = r.replay(m.value);
                    if (!member(value, table, field_seen, m.key)) return false;
                }
                return true;
            }
            if (own_seen & 8) return member(r, table, field_seen, k);
            PendingMember& m = pending_.emplace_back();
            m.key = k;  // copied: reading the value reuses the key buffer
            auto span = r.capture_value();
            if (!span) return false;
            m.value = *span;
            return true;
        });
        if (!ok || (own_seen & 9) != 9) return false;
        std::uint32_t required = table.required_mask();
        return (field_seen & required) == required;
    }

    bool header(JsonReader& r, SceneDef& h) {
        std::uint32_t seen = 0;
        bool ok = for_each_member(r, [&](std::string_view k) {
            if (k == "name") {
                if (!first_time(seen, 0)) return false;
                auto null = r.read_if_null();
                if (!null) return false;
                if (*null) return true;
                if (r.peek() != JsonToken::String) return false;
                auto s = r.read_string();
                if (!s) return false;
                h.name = renderer_core::SharedString(*s);
                return true;
            }
            if (k == "fill_color") return first_time(seen, 1) && fast_expr(r, h.fill_color);
            if (k == "frames") return first_time(seen, 2) && read_u32(r, h.frames);
            if (k == "children") return first_time(seen, 3) && read_ids(r, h.children);
            if (k == "cues") {
                if (!first_time(seen, 4)) return false;
                return for_each_element(r, [&] {
                    std::uint32_t v;
                    if (!read_u32(r, v)) return false;
                    h.cues.push_back(FrameId{v});
                    return true;
                });
            }
            if (k == "width") return first_time(seen, 5) && fast_expr(r, h.size.width);
            if (k == "height") return first_time(seen, 6) && fast_expr(r, h.size.height);
            return skip(r);
        });
        return ok && (seen & 0b1100110) == 0b1100110;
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
        using K = NodeKind;
        switch (index) {
            case 0: kind.v.emplace<K::Group>(); break;
            case 1: kind.v.emplace<K::Rect>(); break;
            case 2: kind.v.emplace<K::Ellipse>(); break;
            case 3: kind.v.emplace<K::Path>(); break;
            case 4: kind.v.emplace<K::Text>(); break;
            case 5: kind.v.emplace<K::TextGroup>(); break;
            case 6: kind.v.emplace<K::TextSpan>(); break;
            case 7: kind.v.emplace<K::Move>(); break;
            case 8: kind.v.emplace<K::Line>(); break;
            case 9: kind.v.emplace<K::Cubic>(); break;
            case 10: kind.v.emplace<K::Close>(); break;
            case 11: kind.v.emplace<K::Image>(); break;
            default: kind.v.emplace<K::Layer>(); break;
        }
    }

    // A member of a node whose kind is known: a field read once, or ignored.
    static bool member(JsonReader& r, const FieldTable& table, std::uint32_t& seen, std::string_view key) {
        int i = table.find(key);
        if (i < 0) return skip(r);
        return first_time(seen, static_cast<unsigned>(i)) && read_field(r, table[static_cast<unsigned>(i)]);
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
