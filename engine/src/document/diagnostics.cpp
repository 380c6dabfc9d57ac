/*
 * Appends readable debug text for document values to a caller-owned string: ids, colors, layouts,
 * node kinds, expressions and float-function calls. RecordWriter emits the "Name { field: value,
 * ... }" shape and tuple1 emits "Name(...)". Every public overload is built from these two plus
 * the text, float and integer writers. Expressions recurse. append_expr writes constants directly,
 * nests Inherited expressions and keyframe values through itself, and hands calls to the FloatCall
 * overload, whose parameter records call append_expr again. No state is kept between calls except
 * the separator flag inside each RecordWriter.
 */
#include "engine/diagnostics.hpp"

#include <cstdint>
#include <iterator>

#include "support/json_reader.hpp"
#include "support/json_writer.hpp"

namespace engine {
namespace {

// Ids hold 32-bit values; they are widened to the 64-bit JSON integer writer, which leaves the
// digits unchanged.
void append_u32(std::string& out, std::uint32_t v) { support::json::append_u64(out, v); }

// "Name(" ... ")" with a tuple of one value.
template <class F>
void tuple1(std::string& out, std::string_view name, F&& inner) {
    // The inner callback writes straight into out between the parentheses, so it must append to
    // the same string; with name "Const" the text is "Const(", then whatever the callback wrote,
    // then ")".
    out += name;
    out += '(';
    inner();
    out += ')';
}

// Writes "name: " before a field, with the separator of the record.
class RecordWriter {
public:
    // The opening "Name {" is written at construction, so fields follow in call order and done()
    // must close the record; with no fields the text is "Name { }", and Position gives "Position {
    // x: ..., y: ... }".
    RecordWriter(std::string& out, std::string_view name) : out_(out) {
        out_ += name;
        out_ += " {";
    }
    template <class F>
    RecordWriter& field(std::string_view name, F&& value) {
        // The first field is preceded by a single space and every later one by ", ", giving "{ a:
        // 1, b: 2 }".
        out_ += first_ ? " " : ", ";
        first_ = false;
        out_ += name;
        out_ += ": ";
        // The callback runs after "name: " has been appended; returning *this lets fields chain in
        // the order they should appear.
        value();
        return *this;
    }
    template <class T>
    RecordWriter& attr(std::string_view name, const Expr<T>& e) {
        // Fields holding expressions take their form from append_attr_diagnostic rather than from
        // append_expr.
        return field(name, [&] { append_attr_diagnostic(out_, e); });
    }
    template <class T>
    RecordWriter& value(std::string_view name, const T& v) {
        // Uses whichever append_diagnostic overload matches T, so any type with such an overload
        // can be a field.
        return field(name, [&] { append_diagnostic(out_, v); });
    }
    RecordWriter& ids(std::string_view name, const NodeIdList& ids) {
        // Node id lists print as "[NodeId(1), NodeId(2)]" through the span overload.
        return field(name, [&] { append_diagnostic(out_, std::span<const NodeId>(ids)); });
    }
    RecordWriter& opt_text(std::string_view name, const std::optional<renderer_core::SharedString>& s) {
        return field(name, [&] {
            // An absent string prints None; a present one prints Some("...") in the quoted debug
            // text form.
            if (!s) {
                out_ += "None";
                return;
            }
            out_ += "Some(";
            append_diagnostic_text(out_, s->view());
            out_ += ')';
        });
    }
    void done() { out_ += " }"; }

private:
    // The writer holds a reference to the caller's string and must not outlive it.
    std::string& out_;
    bool first_ = true;
};

// One overload per constant type picks the text inside Const(...); booleans print true or false
// unquoted.
void append_constant(std::string& out, double v) { append_diagnostic_f64(out, v); }
void append_constant(std::string& out, const ColorValue& c) { append_diagnostic(out, c); }
void append_constant(std::string& out, const renderer_core::SharedString& s) { append_diagnostic_text(out, s.view()); }
void append_constant(std::string& out, bool b) { out += b ? "true" : "false"; }

// Declared ahead because keyframe maps and expressions print each other, since keyframe values are
// expressions.
template <class T>
void append_expr(std::string& out, const Expr<T>& e);

template <class T>
void append_keyframes(std::string& out, const KeyframeMap<T>& map) {
    // A map with frames 3 and 8 prints as "{FrameId(3): KeyFrame(KeyFrame { value: ..., tr: ...
    // }), FrameId(8): Hold}"; an empty map prints "{}".
    out += '{';
    bool first = true;
    for (const auto& entry : map) {
        if (!first) out += ", ";
        first = false;
        append_diagnostic(out, entry.frame);
        out += ": ";
        // Entries whose key holds no keyframe print as Hold.
        if (const auto* kf = entry.key.value()) {
            tuple1(out, "KeyFrame", [&] {
                RecordWriter(out, "KeyFrame")
                    .field("value", [&] { append_expr(out, kf->value); })
                    .value("tr", kf->tr)
                    .done();
            });
        } else {
            out += "Hold";
        }
    }
    out += '}';
}

template <class T>
void append_expr(std::string& out, const Expr<T>& e) {
    // Each alternative of the expression variant has its own shape; the static_assert in the last
    // branch makes any added alternative fail to compile here rather than be printed as a call.
    std::visit(
        [&](const auto& alt) {
            using A = std::decay_t<decltype(alt)>;
            if constexpr (std::is_same_v<A, typename Expr<T>::Const>) {
                tuple1(out, "Const", [&] { append_constant(out, alt.value); });
            } else if constexpr (std::is_same_v<A, typename Expr<T>::Inherited>) {
                // Inherited wraps another expression, which is printed recursively to any depth.
                RecordWriter(out, "Inherited").field("expr", [&] { append_expr(out, *alt.expr); }).done();
            } else if constexpr (std::is_same_v<A, Box<AnimatedValue<T>>>) {
                // Animated values are written as a tuple around an AnimatedValue record holding
                // the keyframe map.
                tuple1(out, "AnimValue", [&] {
                    RecordWriter(out, "AnimatedValue").field("values", [&] { append_keyframes(out, alt->values); }).done();
                });
            } else {
                static_assert(std::is_same_v<A, Box<FloatCall>>);
                tuple1(out, "Call", [&] { append_diagnostic(out, *alt); });
            }
        },
        e.v);
}

// Parameter records of float calls; each is printed inside the call's tuple by the FloatCall
// overload.
void append_pair(std::string& out, const FloatParamsPair& p) {
    RecordWriter(out, "FloatParamsPair")
        .field("a", [&] { append_expr(out, p.a); })
        .field("b", [&] { append_expr(out, p.b); })
        .done();
}

void append_transform(std::string& out, const CallParamsNodeTransform& p) {
    RecordWriter(out, "CallParamsNodeTransform")
        .value("source", p.source)
        .value("target", p.target)
        .field("x", [&] { append_expr(out, p.x); })
        .field("y", [&] { append_expr(out, p.y); })
        .done();
}

void append_path_point(std::string& out, const CallParamsPathPoint& p) {
    RecordWriter(out, "CallParamsPathPoint")
        .value("node", p.node)
        .field("t", [&] { append_expr(out, p.t); })
        .done();
}

}  // namespace

// The quoted debug form is shared with the JSON reader's messages.
void append_diagnostic_text(std::string& out, std::string_view text) { support::append_debug_string(out, text); }

// Floats use the JSON writer's debug forms, in double and single precision respectively.
void append_diagnostic_f64(std::string& out, double v) { support::json::append_f64_debug(out, v); }
void append_diagnostic_f32(std::string& out, float v) { support::json::append_f32_debug(out, v); }

// An id with value 7 prints as NodeId(7); frames below print the same way as FrameId(7).
void append_diagnostic(std::string& out, NodeId id) {
    out += "NodeId(";
    append_u32(out, id.value);
    out += ')';
}

void append_diagnostic(std::string& out, FrameId frame) {
    out += "FrameId(";
    append_u32(out, frame.value);
    out += ')';
}

// Prints "[" and "]" with ", " between ids; an empty span prints "[]".
void append_diagnostic(std::string& out, std::span<const NodeId> ids) {
    out += '[';
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i) out += ", ";
        append_diagnostic(out, ids[i]);
    }
    out += ']';
}

void append_diagnostic(std::string& out, const Position& p) {
    RecordWriter(out, "Position").attr("x", p.x).attr("y", p.y).done();
}

void append_diagnostic(std::string& out, const Size& s) {
    RecordWriter(out, "Size").attr("width", s.width).attr("height", s.height).done();
}

void append_diagnostic(std::string& out, const Style& s) {
    RecordWriter(out, "Style")
        .attr("fill_color", s.fill_color)
        .attr("stroke_color", s.stroke_color)
        .attr("stroke_width", s.stroke_width)
        .attr("alpha", s.alpha)
        .done();
}

void append_diagnostic(std::string& out, const TextStyle& s) {
    RecordWriter(out, "TextStyle")
        .value("style", s.style)
        .attr("font", s.font)
        .attr("font_size", s.font_size)
        .attr("font_weight", s.font_weight)
        .attr("italic", s.italic)
        .done();
}

// Center has no fields and prints bare; every other kind has gap and align, and is labelled Column
// only for the Column type, otherwise Row.
void append_diagnostic(std::string& out, const Layout& l) {
    std::visit(
        [&](const auto& k) {
            using K = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<K, Layout::Center>) {
                out += "Center";
            } else {
                RecordWriter(out, std::is_same_v<K, Layout::Column> ? "Column" : "Row")
                    .attr("gap", k.gap)
                    .attr("align", k.align)
                    .done();
            }
        },
        l.v);
}

void append_diagnostic(std::string& out, const NodeKind& kind) {
    using K = NodeKind;
    // The label comes from variant_names at the active index, so that table must list names in the
    // same order as the alternatives of the variant.
    std::string_view name = K::variant_names[kind.v.index()];
    std::visit(
        [&](const auto& k) {
            using T = std::decay_t<decltype(k)>;
            // Close carries no fields and prints as its name alone, without braces.
            if constexpr (std::is_same_v<T, K::Close>) {
                out += name;
                return;
            } else {
                RecordWriter w(out, name);
                if constexpr (std::is_same_v<T, K::Group>) {
                    // Fields are written in the order listed here; reordering them changes the
                    // printed text.
                    w.value("position", k.position).value("size", k.size).attr("alpha", k.alpha)
                        .attr("rotation", k.rotation).attr("pivot_x", k.pivot_x).attr("pivot_y", k.pivot_y)
                        .attr("scale_x", k.scale_x).attr("scale_y", k.scale_y).attr("z_level", k.z_level)
                        .attr("clip_x", k.clip_x).attr("clip_y", k.clip_y).attr("clip_w", k.clip_w)
                        .attr("clip_h", k.clip_h).value("layout", k.layout).ids("children", k.children);
                } else if constexpr (std::is_same_v<T, K::Rect> || std::is_same_v<T, K::Ellipse>) {
                    w.value("position", k.position).value("size", k.size).attr("z_level", k.z_level)
                        .value("style", k.style);
                } else if constexpr (std::is_same_v<T, K::Path>) {
                    w.value("style", k.style).attr("z_level", k.z_level).attr("crop_start", k.crop_start)
                        .attr("crop_end", k.crop_end).ids("children", k.children);
                } else if constexpr (std::is_same_v<T, K::Text>) {
                    w.value("position", k.position).value("text_style", k.text_style).attr("z_level", k.z_level)
                        .opt_text("sh_language", k.sh_language).opt_text("sh_theme", k.sh_theme)
                        .ids("children", k.children);
                } else if constexpr (std::is_same_v<T, K::TextGroup>) {
                    w.value("text_style", k.text_style).ids("children", k.children);
                } else if constexpr (std::is_same_v<T, K::TextSpan>) {
                    w.value("text_style", k.text_style).attr("text", k.text);
                } else if constexpr (std::is_same_v<T, K::Move> || std::is_same_v<T, K::Line>) {
                    w.value("position", k.position);
                } else if constexpr (std::is_same_v<T, K::Cubic>) {
                    w.value("position", k.position).attr("c1_x", k.c1_x).attr("c1_y", k.c1_y)
                        .attr("c2_x", k.c2_x).attr("c2_y", k.c2_y);
                } else if constexpr (std::is_same_v<T, K::Image>) {
                    w.value("position", k.position).value("size", k.size).attr("z_level", k.z_level)
                        .attr("alpha", k.alpha).attr("path", k.path).attr("keep_aspect", k.keep_aspect)
                        .ids("children", k.children);
                } else {
                    // Layer must be the last alternative; adding a kind without its own branch
                    // stops compilation here.
                    static_assert(std::is_same_v<T, K::Layer>);
                    w.value("position", k.position).value("size", k.size).attr("z_level", k.z_level)
                        .attr("alpha", k.alpha)
                        .field("layer_name", [&] { append_diagnostic_text(out, k.layer_name.view()); })
                        .ids("children", k.children);
                }
                // Closes the record for every kind that reached the writer.
                w.done();
            }
        },
        kind.v);
}

void append_diagnostic(std::string& out, const FloatExpr& e) { append_expr(out, e); }
void append_diagnostic(std::string& out, const ColorExpr& e) { append_expr(out, e); }
void append_diagnostic(std::string& out, const TextExpr& e) { append_expr(out, e); }
void append_diagnostic(std::string& out, const BoolExpr& e) { append_expr(out, e); }

void append_diagnostic(std::string& out, const FloatCall& call) {
    // As for node kinds, the name table must follow the order of the call alternatives.
    std::string_view name = FloatCall::variant_names[call.v.index()];
    std::visit(
        [&](const auto& f) {
            using F = std::decay_t<decltype(f)>;
            // Calls that take a node are recognised by having a node member and print as "Name {
            // node: NodeId(n) }"; the rest are told apart by the type of their params and print as
            // "Name(Record { ... })".
            if constexpr (requires { f.node; }) {
                RecordWriter(out, name).value("node", f.node).done();
            } else if constexpr (std::is_same_v<decltype(f.params), FloatParamsPair>) {
                tuple1(out, name, [&] { append_pair(out, f.params); });
            } else if constexpr (std::is_same_v<decltype(f.params), CallParamsNodeTransform>) {
                tuple1(out, name, [&] { append_transform(out, f.params); });
            } else {
                static_assert(std::is_same_v<decltype(f.params), CallParamsPathPoint>);
                (void)sizeof(F);
                tuple1(out, name, [&] { append_path_point(out, f.params); });
            }
        },
        call.v);
}

// Any value other than Step prints Linear.
void append_diagnostic(std::string& out, Transition tr) { out += tr == Transition::Step ? "Step" : "Linear"; }

void append_diagnostic(std::string& out, const renderer_core::Color& c) {
    // Components print in single-precision debug form, in r, g, b, a order.
    RecordWriter(out, "Color")
        .field("r", [&] { append_diagnostic_f32(out, c.r); })
        .field("g", [&] { append_diagnostic_f32(out, c.g); })
        .field("b", [&] { append_diagnostic_f32(out, c.b); })
        .field("a", [&] { append_diagnostic_f32(out, c.a); })
        .done();
}

void append_diagnostic(std::string& out, const ColorValue& c) {
    // An empty color prints None; a present one is nested as "Some(Color(Color(Color { r: ..., g:
    // ..., b: ..., a: ... })))".
    if (!c) {
        out += "None";
        return;
    }
    out += "Some(Color(Color(";
    append_diagnostic(out, *c);
    out += ")))";
}

}  // namespace engine
