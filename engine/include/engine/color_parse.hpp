#pragma once
// CSS colour values (CSS Color Module Level 4): named colours, hexadecimal
// notations and the functional notations rgb(), rgba(), hsl(), hsla(), hwb(),
// lab(), lch(), oklab(), oklch() and color(). Keywords in any ASCII case,
// white space around the value ignored. Colours outside sRGB are clamped
// channel-wise to 0..1.

#include <string_view>

#include "renderer_core/scene.hpp"
#include "support/result.hpp"

namespace engine {

// The colour, or the error "invalid color '{}'" with the text as given.
support::Result<renderer_core::Color> parse_color(std::string_view text);

}  // namespace engine
