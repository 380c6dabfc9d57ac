#pragma once
// The animation document as read from JSON, before the scenes are built:
// one scene document per scene, each with its header and node records.

#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/expr.hpp"
#include "engine/ids.hpp"
#include "engine/nodes.hpp"
#include "renderer_core/shared.hpp"
#include "support/result.hpp"

namespace engine {

// A free JSON value of the scene author, kept as compact JSON text (white
// space outside strings removed, everything else byte for byte as written),
// so that it is handed on exactly as it came. "null" when absent.
struct JsonText {
    std::string text = "null";
    friend bool operator==(const JsonText&, const JsonText&) = default;
};

// The scene header ("scene").
struct SceneDef {
    std::optional<renderer_core::SharedString> name;  // absent or null: none
    std::uint32_t frames = 0;
    ColorExpr fill_color;
    NodeIdList children;          // the roots, in drawing order
    std::vector<FrameId> cues;    // as written
    Size size;                    // "width", "height"
};

// One scene document.
struct RawAnimationDef {
    SceneDef scene;
    std::deque<Node> nodes;  // in document order; parents not yet linked
    JsonText info;
};

// Reads a whole animation document: one scene document, or a JSON array of
// them. Errors are the reader's one-line messages, with " at line {} column {}"
// where the text has a position.
support::Result<std::vector<RawAnimationDef>> read_animation_document(std::string_view text);

}  // namespace engine
