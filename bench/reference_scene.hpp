#pragma once
// The reference scene of bench/reference_scene.py, which the build writes to
// build/bench/reference/; QS_REFERENCE_SCENE names another document.

#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "engine/animdef.hpp"
#include "reference_scene_path.hpp"
#include "renderer_core/resources.hpp"

namespace bench_common {

// The document's text, or none when it is missing.
inline const std::optional<std::string>& reference_scene_text() {
    static const std::optional<std::string> text = []() -> std::optional<std::string> {
        std::ifstream in(reference_scene_path());
        if (!in) return std::nullopt;
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }();
    return text;
}

// The parsed reference animation (resources initialised), or null.
inline const engine::AnimationDef* reference_animation() {
    static const std::optional<engine::AnimationDef> anim = []() -> std::optional<engine::AnimationDef> {
        renderer_core::Resources::init();
        if (!reference_scene_text()) return std::nullopt;
        auto a = engine::parse_animation(*reference_scene_text());
        if (!a) return std::nullopt;
        return std::move(*a);
    }();
    return anim ? &*anim : nullptr;
}

}  // namespace bench_common
