/*
 * Exports a sequence of scene files as one PDF with a page per selected frame. select_frames
 * takes, per animation, either a count of all frames or the sorted, deduplicated global numbers of
 * its cue frames, with key frames added on request. render_sequence_pdf parses the files and
 * counts pages before any scene is built, refuses more than kMaxPdfPages, builds one scene per
 * page, renders the PDF and replaces the output file with it. write_export_result turns an
 * ExportResult into JSON.
 */
#include "server/export_pdf.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "engine/eval.hpp"
#include "renderer_pdf/render_pdf.hpp"
#include "server/encode_video.hpp"
#include "server/render_job.hpp"
#include "support/file_read.hpp"
#include "support/file_write.hpp"
#include "support/json_writer.hpp"

namespace server {

SelectedFrames select_frames(const engine::AnimationDef& animation, FrameSelection selection) {
    SelectedFrames selected;
    if (selection == FrameSelection::All) {
        // All keeps only the count; the frame list stays empty.
        selected.all_count = animation.frame_count(engine::SceneSelector::Global());
        return selected;
    }
    // start is the global number of the current scene's first frame: with scenes of 30 and 20
    // frames, cue 5 of the second becomes 35.
    std::uint64_t start = 0;
    const auto add = [&](std::uint32_t local) {
        const std::uint64_t frame = start + local;
        // start is 64-bit, so the sum cannot wrap; frames beyond the 32-bit range are left out.
        if (frame <= std::numeric_limits<std::uint32_t>::max()) selected.frames.push_back(static_cast<std::uint32_t>(frame));
    };
    for (const auto& summary : animation.scene_summaries()) {
        for (std::uint32_t cue : summary.cue_frames) add(cue);
        if (selection == FrameSelection::CuePlusKey)
            for (std::uint32_t key : summary.key_frames) add(key);
        start += summary.frame_count;
    }
    std::ranges::sort(selected.frames);
    // A frame that is both cue and key appears once.
    selected.frames.erase(std::unique(selected.frames.begin(), selected.frames.end()), selected.frames.end());
    return selected;
}

support::StepResult<std::string> render_sequence_pdf(std::span<const std::filesystem::path> scene_files,
                                                   FrameSelection selection, const std::filesystem::path& output) {
    // The files are read and their frames counted first, so that too many
    // pages are refused before any is evaluated. A file that cannot be read
    // or parsed ends the count; its error is reported in its turn, after the
    // frames of the files before it.
    struct Selected {
        engine::AnimationDef animation;
        SelectedFrames frames;
    };
    std::vector<Selected> files;
    std::optional<support::StepError> unreadable;
    // Counts only the files read before any unreadable one.
    std::size_t page_count = 0;
    for (const auto& file : scene_files) {
        auto text = support::read_utf8_file(file, support::kAnimationDocumentLimit);
        if (!text) {
            unreadable = std::move(text.error());
            break;
        }
        auto animation = engine::parse_animation(*text);
        if (!animation) {
            unreadable = support::StepError::refused(std::move(animation.error()));
            break;
        }
        SelectedFrames frames = select_frames(*animation, selection);
        page_count += frames.size();
        files.push_back({std::move(*animation), std::move(frames)});
    }
    // The limit is checked before any scene is evaluated.
    if (page_count > kMaxPdfPages) return std::unexpected(support::StepError::refused(too_many_pdf_pages(page_count)));

    std::vector<renderer_core::Scene> pages;
    pages.reserve(page_count);
    for (const Selected& file : files) {
        // One job per scene file, pruned once its pages have evaluated.
        RenderJob job(RenderJob::Prune::WhenComplete);
        for (std::size_t i = 0; i < file.frames.size(); ++i) {
            auto scene = engine::build_scene(file.animation, file.frames[i], engine::SceneSelector::Global());
            // A failed build returns at once, ahead of any unreadable-file error.
            if (!scene) return std::unexpected(support::StepError::refused(std::move(scene.error())));
            pages.push_back(std::move(*scene));
        }
        job.complete();
    }
    if (unreadable) return std::unexpected(std::move(*unreadable));
    // The animations are freed before the PDF is rendered, and the pages below before the file is
    // written.
    files.clear();
    // No page at all is still a document: the renderer gives it one blank page.
    auto bytes = renderer_pdf::render_pdf(std::span<const renderer_core::Scene>(pages));
    if (!bytes) return std::unexpected(support::StepError::refused(std::move(bytes.error())));
    pages.clear();
    // The output file is replaced with the whole PDF.
    auto wrote = support::replace_file(output, std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (!wrote) return std::unexpected(std::move(wrote.error()));
    return path_text(output);
}

// success is always written; path, error and unreadable_image only when set; commas among the
// scripts go by index.
std::string write_export_result(const ExportResult& result) {
    std::string out = "{";
    support::json::write_bool_field(out, "success", result.success);
    if (result.path) support::json::write_str_field(out, "path", *result.path);
    if (result.error) support::json::write_str_field(out, "error", *result.error);
    if (const auto& image = result.unreadable_image) {
        support::json::write_key(out, "unreadable_image");
        out += "{";
        support::json::write_str_field(out, "path", image->path);
        support::json::write_key(out, "scripts");
        out += "[";
        for (std::size_t i = 0; i < image->scripts.size(); ++i) {
            if (i) out += ",";
            support::json::append_string(out, image->scripts[i]);
        }
        out += "]}";
    }
    write_script_warnings_field(out, result.script_warnings);
    return out + "}";
}

}  // namespace server
