/*
 * Renders chosen frames of an animation into one multi-page PDF file and turns the outcome into
 * the command's exit status. The job empties the image cache, evaluates each frame into a scene,
 * prunes the glyph cache, draws all scenes into PDF bytes and replaces the output file.
 * run_render_pdf loads the animation and fonts, picks the frames and runs the job through the
 * runtime's blocking runner.
 */
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include "engine/eval.hpp"
#include "renderer_core/glyph_cache.hpp"
#include "renderer_core/image_cache.hpp"
#include "renderer_pdf/render_pdf.hpp"
#include "support/file_write.hpp"
#include "server/batch.hpp"

namespace server {
namespace {

support::Result<void> render_pdf_job(const std::vector<std::uint32_t>& frames, const engine::AnimationDef& animation,
                                     const std::filesystem::path& output) {
    renderer_core::clear_image_cache();
    std::vector<renderer_core::Scene> scenes;
    scenes.reserve(frames.size());
    // The first frame that fails to evaluate ends the job with the engine's error, before any PDF
    // is drawn or the output file is touched.
    for (std::uint32_t n : frames) {
        auto scene = engine::build_scene(animation, n, engine::SceneSelector::Global());
        if (!scene) return std::unexpected(scene.error());
        scenes.push_back(std::move(*scene));
    }
    renderer_core::prune_glyph_cache();
    auto bytes = renderer_pdf::render_pdf(std::span<const renderer_core::Scene>(scenes));
    if (!bytes) return std::unexpected(bytes.error());
    // Drops the scenes before the file is written, so the scenes and the PDF bytes are not both
    // held through the write.
    scenes.clear();
    return support::replace_file(output, std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

}  // namespace

int run_render_pdf(Runtime& rt, const command::RenderPdf& cmd) {
    auto animation = load_animation(rt, cmd.json_path);
    if (!animation) return 1;
    load_fonts_step(cmd.font_dirs);
    std::vector<std::uint32_t> frames = frame_list(*animation, cmd.frames);
    std::size_t count = frames.size();
    auto outcome = rt.run_blocking([&] { return render_pdf_job(frames, *animation, cmd.output_file); });
    // A job that raised comes back as JobPanic instead of a result, and is reported as a panic
    // with exit status 1.
    if (auto* panic = std::get_if<JobPanic>(&outcome)) {
        print_error_line(fmt::format("PDF task panicked: {}", panic->describe()));
        return 1;
    }
    auto& result = std::get<0>(outcome);
    if (!result) {
        print_error_line(result.error());
        return 1;
    }
    std::fputs(fmt::format("rendered {} frame(s) to PDF at {}\n", count, cmd.output_file.string()).c_str(), stdout);
    std::fflush(stdout);
    return 0;
}

}  // namespace server
