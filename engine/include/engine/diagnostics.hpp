#pragma once
// Diagnostic forms of engine values: the fixed single-line texts that fill
// the placeholders of the engine's messages ("node NodeId(9) not found",
// "cycle detected; path: [NodeId(1), NodeId(2)]", "expected path node, got
// Rect { ... }"). Each overload appends the form of one value to `out`.

#include <span>
#include <string>
#include <string_view>

#include "engine/expr.hpp"
#include "engine/ids.hpp"
#include "engine/nodes.hpp"
#include "renderer_core/scene.hpp"

namespace engine {

void append_diagnostic(std::string& out, NodeId id);                 // NodeId(7)
void append_diagnostic(std::string& out, FrameId frame);             // FrameId(7)
void append_diagnostic(std::string& out, std::span<const NodeId> ids);  // [NodeId(1), NodeId(2)]
void append_diagnostic(std::string& out, const NodeKind& kind);      // Rect { position: ..., ... }
void append_diagnostic(std::string& out, const Position& p);
void append_diagnostic(std::string& out, const Size& s);
void append_diagnostic(std::string& out, const Style& s);
void append_diagnostic(std::string& out, const TextStyle& s);
void append_diagnostic(std::string& out, const Layout& l);
void append_diagnostic(std::string& out, const FloatExpr& e);        // Const(1.0), Call(...), ...
void append_diagnostic(std::string& out, const ColorExpr& e);
void append_diagnostic(std::string& out, const TextExpr& e);
void append_diagnostic(std::string& out, const BoolExpr& e);
void append_diagnostic(std::string& out, const FloatCall& call);     // Add(FloatParamsPair { a: ..., b: ... })
void append_diagnostic(std::string& out, Transition tr);             // Step, Linear
void append_diagnostic(std::string& out, const renderer_core::Color& c);  // Color { r: 1.0, g: 0.0, b: 0.0, a: 1.0 }
void append_diagnostic(std::string& out, const ColorValue& c);  // None, Some(Color(Color(Color { ... })))

// An attribute of a node kind: AttrExpr(expression).
template <class T>
void append_attr_diagnostic(std::string& out, const Expr<T>& e) {
    out += "AttrExpr(";
    append_diagnostic(out, e);
    out += ')';
}

// A text in double quotes with \" \\ \t \r \n \0 and \u{...} escapes.
void append_diagnostic_text(std::string& out, std::string_view text);
// Numbers: shortest digits, plain in [1e-4, 1e16) and for 0, else exponent form.
void append_diagnostic_f64(std::string& out, double v);
void append_diagnostic_f32(std::string& out, float v);

template <class T>
std::string diagnostic(const T& value) {
    std::string out;
    append_diagnostic(out, value);
    return out;
}
inline std::string diagnostic(const NodeIdList& ids) {
    std::string out;
    append_diagnostic(out, std::span<const NodeId>(ids));
    return out;
}

}  // namespace engine
