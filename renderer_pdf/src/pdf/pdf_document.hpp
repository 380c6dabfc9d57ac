#pragma once
// The document writer under render_pdf, with the byte sink as a parameter.

#include <functional>
#include <span>
#include <string>

#include <cairo.h>

#include "renderer_core/scene.hpp"
#include "support/result.hpp"

namespace renderer_pdf {

// Takes the document's bytes in order as cairo writes them; false when they
// could not be kept (the document then fails).
using PdfSink = std::function<bool(std::span<const unsigned char>)>;

// Writes one page per scene into the sink.
support::Result<void> write_pdf(std::span<const renderer_core::Scene* const> scenes, const PdfSink& sink);

// "PDF serialization error: {}" with the writer's error.
std::unexpected<std::string> map_pdf_error(cairo_status_t status);

// A scene side in f32 points, or nothing when it is not finite, not above 0
// or not below the largest f32.
std::optional<float> page_side(double side);

}  // namespace renderer_pdf
