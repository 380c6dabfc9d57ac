#include "server/export_pdf.hpp"

#include <algorithm>
#include <limits>

#include "engine/eval.hpp"
#include "renderer_core/glyph_cache.hpp"
#include "renderer_core/image_cache.hpp"
#include "renderer_pdf/render_pdf.hpp"
#include "server/encode_video.hpp"
#include "support/file_read.hpp"
#include "support/file_write.hpp"
#include "support/json_writer.hpp"

namespace server {

SelectedFrames select_frames(const engine::AnimationDef& animation, FrameSelection selection) {
    SelectedFrames selected;
    if (selection == FrameSelection::All) {
        selected.all_count = animation.frame_count(engine::SceneSelector::Global());
        return selected;
    }
    std::uint64_t start = 0;
    const auto add = [&](std::uint32_t local) {
        const std::uint64_t frame = start + local;
        if (frame <= std::numeric_limits<std::uint32_t>::max()) selected.frames.push_back(static_cast<std::uint32_t>(frame));
    };
    for (const auto& summary : animation.scene_summaries()) {
        for (std::uint32_t cue : summary.cue_frames) add(cue);
        if (selection == FrameSelection::CuePlusKey)
            for (std::uint32_t key : summary.key_frames) add(key);
        start += summary.frame_count;
    }
    std::ranges::sort(selected.frames);
    selected.frames.erase(std::unique(selected.frames.begin(), selected.frames.end()), selected.frames.end());
    return selected;
}

support::Result<std::string> render_sequence_pdf(std::span<const std::filesystem::path> scene_files,
                                                 FrameSelection selection, const std::filesystem::path& output) {
    std::vector<renderer_core::Scene> pages;
    for (const auto& file : scene_files) {
        auto text = support::read_utf8_file(file, support::kAnimationDocumentLimit);
        if (!text) return std::unexpected(text.error().text(support::OsErrorForm::MessageAndCode));
        auto animation = engine::parse_animation(*text);
        if (!animation) return std::unexpected(std::move(animation.error()));
        const SelectedFrames frames = select_frames(*animation, selection);
        renderer_core::clear_image_cache();
        pages.reserve(pages.size() + frames.size());
        for (std::size_t i = 0; i < frames.size(); ++i) {
            auto scene = engine::build_scene(*animation, frames[i], engine::SceneSelector::Global());
            if (!scene) return std::unexpected(std::move(scene.error()));
            pages.push_back(std::move(*scene));
        }
        renderer_core::prune_glyph_cache();
    }
    // The renderer would make a blank page of an empty list: a document that
    // shows nothing the user asked for is refused instead.
    if (pages.empty()) return std::unexpected(std::string("no frames selected"));
    auto bytes = renderer_pdf::render_pdf(std::span<const renderer_core::Scene>(pages));
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    pages.clear();
    auto wrote = support::replace_file(output, std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()),
                                       support::OsErrorForm::MessageAndCode);
    if (!wrote) return std::unexpected(std::move(wrote.error()));
    return path_text(output);
}

std::string write_export_result(const ExportResult& result) {
    std::string out = "{";
    support::json::write_bool_field(out, "success", result.success);
    if (result.path) support::json::write_str_field(out, "path", *result.path);
    if (result.error) support::json::write_str_field(out, "error", *result.error);
    return out + "}";
}

}  // namespace server
