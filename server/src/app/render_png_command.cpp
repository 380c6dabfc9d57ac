/*
 * Holds the batch steps shared by the render commands, and the render-png command built on them.
 * load_animation reads and parses the animation file, load_fonts_step adds font directories and
 * frame_list picks the frames. render_frames creates the output directory and renders every frame
 * to frame{n}.png, plus frame{n}.json on request, across a thread pool. File work runs as runtime
 * batch steps, and each failure prints one error line before the caller gets false or nullopt.
 */
#include <cstdio>
#include <fmt/format.h>
#include <memory>
#include <new>
#include <stdexcept>

#include "engine/eval.hpp"
#include "renderer_core/resources.hpp"
#include "renderer_core/tree_json.hpp"
#include "renderer_raster/png.hpp"
#include "renderer_raster/render.hpp"
#include "server/batch.hpp"
#include "server/render_job.hpp"
#include "support/file_read.hpp"
#include "support/file_write.hpp"
#include "support/log.hpp"
#include "support/parallel.hpp"

namespace server {
namespace {

// Everything a frame needs, read by every pool thread and never changed while the pool runs; the
// animation and output directory sit behind shared pointers to const.
struct JobInput {
    std::size_t workers;
    FrameList frames{{}};
    std::shared_ptr<const engine::AnimationDef> animation;
    std::shared_ptr<const std::filesystem::path> output_dir;
    std::optional<Resolution> target_resolution;
    bool write_tree;
};

// Renders one frame: evaluates the global scene, draws it into a PNG, letterboxed into the target
// resolution when one is given, and replaces frame{n}.png. When asked, it also writes the scene
// tree as frame{n}.json. Any failure ends this item with its message, which stops the pool from
// taking more frames.
support::Result<void> render_png_frame(const JobInput& job, std::uint32_t n, support::PoolHelp& help) {
    auto scene = engine::build_scene(*job.animation, n, engine::SceneSelector::Global());
    if (!scene) return std::unexpected(scene.error());
    renderer_raster::FrameTarget target;
    if (job.target_resolution) target.letterbox = {{job.target_resolution->width, job.target_resolution->height}};
    // Workers that have run out of frames take up the bands of the last ones.
    auto png = renderer_raster::render_frame_png(
        *scene, target, [&](std::size_t count, const std::function<void(std::size_t)>& part) { help.run_parts(count, part); });
    // Named by frame number, not list position, so a list of 3,7 writes frame3.png and frame7.png.
    std::filesystem::path png_path = *job.output_dir / fmt::format("frame{}.png", n);
    auto wrote = support::replace_file(png_path, std::string_view(reinterpret_cast<const char*>(png.data()), png.size()));
    if (!wrote) return std::unexpected(wrote.error().text());
    QS_LOG(Info, "server::render", support::format_message("wrote {}", png_path.string()), {"frame", n});
    if (job.write_tree) {
        std::string json;
        renderer_core::write_scene_json(json, *scene);
        std::filesystem::path json_path = *job.output_dir / fmt::format("frame{}.json", n);
        auto tree = support::replace_file(json_path, json);
        if (!tree) return std::unexpected(tree.error().text());
        QS_LOG(Info, "server::render", support::format_message("wrote {}", json_path.string()), {"frame", n});
    }
    return {};
}

// Internal failures of a frame (a pixmap that cannot be made, memory
// exhausted) end the whole job as a panic, like an escaped exception.
support::Result<void> render_png_job(const JobInput& job) {
    // Prunes whatever the outcome, a raised failure included.
    RenderJob render(RenderJob::Prune::Always);
    // The pool's result is that of the lowest-indexed failing frame. A bad_alloc reaching this
    // call becomes a runtime_error carrying "out of memory", which the batch step reports as a
    // panic.
    try {
        return support::run_items_in_pool_with_help(job.workers, job.frames.size(),
                                                    [&](std::size_t i, support::PoolHelp& help) {
                                                        return render_png_frame(job, job.frames[i], help);
                                                    });
    } catch (const std::bad_alloc&) {
        throw std::runtime_error("out of memory");
    }
}

}  // namespace

// Reads the file as UTF-8, up to kAnimationDocumentLimit, in a batch step and then parses it. A
// panic, a read error or a parse error each print one line naming the cause and give nullopt.
std::optional<engine::AnimationDef> load_animation(Runtime& rt, const std::filesystem::path& json_path) {
    auto text = rt.run_batch_step([&] { return support::read_utf8_file(json_path, support::kAnimationDocumentLimit); });
    if (auto* panic = std::get_if<JobPanic>(&text)) {
        print_error_line("failed to read {}: {}", json_path.string(), panic->describe());
        return std::nullopt;
    }
    auto& read = std::get<0>(text);
    if (!read) {
        print_error_line("failed to read {}: {}", json_path.string(), read.error().text());
        return std::nullopt;
    }
    auto animation = engine::parse_animation(*read);
    if (!animation) {
        print_error_line("failed to parse animation JSON: {}", animation.error());
        return std::nullopt;
    }
    return std::move(*animation);
}

void load_fonts_step(const std::vector<std::filesystem::path>& font_dirs) {
    // An empty list loads nothing.
    if (!font_dirs.empty()) renderer_core::load_font_directories(std::span<const std::filesystem::path>(font_dirs));
}

// A given list is handed on as typed; without one, FrameList::first takes the animation's frame
// count for the global scene.
FrameList frame_list(const engine::AnimationDef& animation, const std::optional<std::vector<std::uint32_t>>& frames) {
    if (frames) return FrameList(*frames);
    return FrameList::first(animation.frame_count(engine::SceneSelector::Global()));
}

bool render_frames(Runtime& rt, RenderOptions options) {
    // An existing directory is no error for create_directories; only a real failure stops the
    // command here.
    auto created = rt.run_batch_step([&]() -> support::Result<void> {
        std::error_code ec;
        std::filesystem::create_directories(options.output_dir, ec);
        if (ec) return std::unexpected(ec.message());
        return {};
    });
    auto& made = std::get<0>(created);
    if (!made) {
        print_error_line("failed to create output directory {}: {}", options.output_dir.string(), made.error());
        return false;
    }
    JobInput job;
    job.frames = frame_list(options.animation, options.frames);
    QS_LOG(Info, "server::render", "rendering frames", {"count", static_cast<std::uint64_t>(job.frames.size())});
    job.workers = support::thread_count(options.threads);
    job.animation = std::make_shared<const engine::AnimationDef>(std::move(options.animation));
    job.output_dir = std::make_shared<const std::filesystem::path>(options.output_dir);
    job.target_resolution = options.target_resolution;
    job.write_tree = options.write_tree;
    std::string shown_dir = options.output_dir.string();

    // A failing frame ends the run once the frames already running finish; files those frames
    // wrote stay on disk.
    auto outcome = rt.run_batch_step([&] { return render_png_job(job); });
    if (auto* panic = std::get_if<JobPanic>(&outcome)) {
        print_error_line("render task panicked: {}", panic->describe());
        return false;
    }
    auto& result = std::get<0>(outcome);
    if (!result) {
        print_error_line("{}", result.error());
        return false;
    }
    // Reached only when every frame was written, so the count is the number of frames asked for.
    std::fputs(support::format_message("rendered {} frame(s) to {}\n", job.frames.size(), shown_dir).shown().c_str(), stdout);
    std::fflush(stdout);
    return true;
}

// Every failure has already been reported as an error line, so only the exit status is left to
// choose.
int run_render_png(Runtime& rt, const command::RenderPng& cmd) {
    auto animation = load_animation(rt, cmd.json_path);
    if (!animation) return 1;
    load_fonts_step(cmd.font_dirs);
    RenderOptions options{std::move(*animation), cmd.output_dir, cmd.threads, cmd.frames, cmd.target_resolution,
                          cmd.write_tree};
    return render_frames(rt, std::move(options)) ? 0 : 1;
}

}  // namespace server
