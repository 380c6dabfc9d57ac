/*
 * Runs the render-pdf command. It loads the animation and font directories and picks the frames:
 * the given list, or every frame of the global scene. In one batch step it evaluates them all into
 * scenes, draws one PDF page per scene and replaces the output file. A frame list longer than
 * kMaxPdfPages is refused before anything is evaluated, and exhausted memory is reported as a
 * panic.
 */
#include <cstdio>
#include <fmt/format.h>
#include <new>
#include <stdexcept>

#include "engine/eval.hpp"
#include "renderer_pdf/render_pdf.hpp"
#include "support/file_write.hpp"
#include "support/message_text.hpp"
#include "server/batch.hpp"
#include "server/pdf_page_cap.hpp"
#include "server/render_job.hpp"

namespace server {
namespace {

support::Result<void> render_pdf_job(const FrameList& frames, const engine::AnimationDef& animation,
                                     const std::filesystem::path& output) {
    // Checked first so that an oversized request costs no evaluation.
    if (frames.size() > kMaxPdfPages)
        return std::unexpected(too_many_pdf_pages(frames.size()));
    // Pruned once every page has evaluated, before the document is drawn.
    RenderJob job(RenderJob::Prune::WhenComplete);
    std::vector<renderer_core::Scene> scenes;
    scenes.reserve(frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
        auto scene = engine::build_scene(animation, frames[i], engine::SceneSelector::Global());
        if (!scene) return std::unexpected(scene.error());
        scenes.push_back(std::move(*scene));
    }
    // Reached only when every page has evaluated; the early returns above leave the job without
    // complete().
    job.complete();
    job.end();
    auto bytes = renderer_pdf::render_pdf(std::span<const renderer_core::Scene>(scenes));
    if (!bytes) return std::unexpected(bytes.error());
    scenes.clear();
    auto wrote = support::replace_file(output, std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (!wrote) return std::unexpected(wrote.error().text());
    return {};
}

}  // namespace

int run_render_pdf(Runtime& rt, const command::RenderPdf& cmd) {
    auto animation = load_animation(rt, cmd.json_path);
    if (!animation) return 1;
    load_fonts_step(cmd.font_dirs);
    FrameList frames = frame_list(*animation, cmd.frames);
    std::size_t count = frames.size();
    // std::bad_alloc is rethrown as a runtime_error carrying "out of memory", which run_batch_step
    // hands back as a JobPanic.
    auto outcome = rt.run_batch_step([&] {
        try {
            return render_pdf_job(frames, *animation, cmd.output_file);
        } catch (const std::bad_alloc&) {
            throw std::runtime_error("out of memory");
        }
    });
    if (auto* panic = std::get_if<JobPanic>(&outcome)) {
        print_error_line("PDF task panicked: {}", panic->describe());
        return 1;
    }
    auto& result = std::get<0>(outcome);
    if (!result) {
        print_error_line("{}", result.error());
        return 1;
    }
    // The count is the number of frames asked for, which after success equals the pages written.
    std::fputs(support::format_message("rendered {} frame(s) to PDF at {}\n", count, cmd.output_file.string()).shown().c_str(), stdout);
    std::fflush(stdout);
    return 0;
}

}  // namespace server
