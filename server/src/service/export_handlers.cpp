// POST /export-video, /export-seq-video, /export-player and /export-pdf.
//
// The two video exports answer at once with an event stream and run as
// tasks of their own, detached from their requests: a client that goes away
// stops nothing. The PDF and player exports run inside their requests and
// answer with one ExportResult; an abandoned one still runs to its end,
// since nothing cancels the awaited jobs.
//
// The export steps return their errors as they are (support::StepError); each
// is worded here, once, where it leaves in an event or a reply: a system
// error as its message and " (os error {code})" (served_error_text).
#include <utility>  // before Asio: its headers use std::exchange

#include <algorithm>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "player/package.hpp"
#include "server/app_state.hpp"
#include "server/channels.hpp"
#include "server/config_reload.hpp"
#include "server/encode_video.hpp"
#include "server/export_events.hpp"
#include "server/export_frames.hpp"
#include "server/export_params.hpp"
#include "server/export_pdf.hpp"
#include "server/export_sequence.hpp"
#include "server/extract.hpp"
#include "server/handlers.hpp"
#include "server/python_json.hpp"
#include "server/runtime.hpp"
#include "server/served_error.hpp"
#include "support/log.hpp"
#include "support/temp_dir.hpp"

// g++ 12's false warning on coroutine frames (see the guide).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace server {
namespace {

namespace asio = boost::asio;
using std::filesystem::path;

constexpr std::string_view kTarget = "server::service";
constexpr std::string_view kNoFfmpeg =
    "ffmpeg is not installed or not in PATH. Please install ffmpeg to use video export.";
// How a small file job on the blocking pool reads when it ended abnormally.
constexpr std::string_view kBackgroundTaskFailed = "background task failed";

template <class T>
const JobPanic* panic_of(const std::variant<T, JobPanic>& outcome) {
    return std::get_if<JobPanic>(&outcome);
}

// The value of a small file step, or its failure.
template <class T>
support::StepResult<T> file_job_result(JobOutcome<support::StepResult<T>> outcome) {
    if (panic_of(outcome)) return std::unexpected(support::StepError::refused(std::string(kBackgroundTaskFailed)));
    return std::move(std::get<0>(outcome));
}

// Arguments by reference: no temporaries in co_await (g++ 12; see the guide).
asio::awaitable<void> remove_dir(Runtime& runtime, const path& dir) {
    auto job = [&dir] {
        support::remove_tree_quietly(dir);
        return 0;
    };
    co_await runtime.file_step(std::move(job));
}

asio::awaitable<bool> ffmpeg_usable() {
    auto check = ffmpeg_available();
    auto outcome = co_await contain(std::move(check));
    co_return !panic_of(outcome) && std::get<0>(outcome);
}

// The prologue of quillspar.toml as it is now: a change on disk since it was
// read is taken up first, as a run over the WebSocket takes it up.
asio::awaitable<std::optional<std::string>> project_prologue(Runtime& runtime, const AppState& state) {
    auto take_up = [copy = state]() mutable { return take_up_project_config(copy, false); };
    (void)co_await runtime.file_step(std::move(take_up));
    co_return absolute_prologue(copy_config(*state.config).prologue);
}

std::optional<Resolution> target_size(std::uint32_t width, std::uint32_t height) {
    if (width == 0 || height == 0) return std::nullopt;
    return Resolution{width, height};
}

// ---- The event stream -----------------------------------------------------

struct EventStream {
    explicit EventStream(ExportEventReceiver r) : receiver(std::move(r)) {}
    ExportEventReceiver receiver;
    Notifier notifier;
};

asio::awaitable<std::optional<std::string>> next_event(std::shared_ptr<EventStream> stream) {
    while (true) {
        auto item = stream->receiver.try_receive();
        if (auto* text = std::get_if<std::string>(&item)) co_return sse_data_frame(*text);
        if (std::holds_alternative<ExportEventsEnded>(item)) co_return std::nullopt;
        co_await stream->notifier.wait();
    }
}

// 200 with the events as they come; the receiver goes with the response, so
// a client that disconnects closes the queue.
HttpResponse event_stream_response(ExportEventReceiver receiver) {
    auto stream = std::make_shared<EventStream>(std::move(receiver));
    stream->receiver.on_change([weak = std::weak_ptr<EventStream>(stream)] {
        if (auto s = weak.lock()) s->notifier.notify();
    });
    HttpResponse reply;
    reply.status = 200;
    reply.content_type = "text/event-stream";
    reply.headers.emplace_back("Cache-Control", "no-cache");
    reply.stream = [stream] { return next_event(stream); };
    return reply;
}

// Starts an export task on a strand of its own and lets go of it. Whatever
// escapes the task still closes the stream with an error event.
template <class Task>
void start_export_task(Runtime& runtime, ExportSender sender, Task task) {
    auto body = [](Task t, ExportSender tx) -> asio::awaitable<void> {
        try {
            co_await t(tx);
        } catch (const std::exception& e) {
            tx.send(error_event(e.what()));
        }
    };
    asio::co_spawn(asio::make_strand(runtime.io()), body(std::move(task), std::move(sender)), asio::detached);
}

// ---- The video exports ------------------------------------------------------

struct EncodeJob {
    path frames_dir;
    path temp_dir;
    std::string filename;
    std::string codec;
    std::uint32_t fps = 0;
    std::uint32_t crf = 0;
    std::vector<ScriptWarning> warnings;  // of a sequence's scripts, told with the done event
};

// From the "ffmpeg" event to the end; the temporary directory goes last.
asio::awaitable<void> encode_stage(Runtime& runtime, const ExportSender& tx, const EncodeJob& job) {
    tx.send(ffmpeg_event());
    auto exports = file_job_result(co_await runtime.file_step([] { return create_exports_dir(); }));
    if (!exports) {
        tx.send(error_event("Failed to create exports dir: " + served_error_text(exports.error())));
        co_await remove_dir(runtime, job.temp_dir);
        co_return;
    }
    const path output = kExportsDir / job.filename;
    auto encode = encode_video(runtime, job.frames_dir, output, job.fps, job.codec, job.crf);
    auto encoded = co_await contain(std::move(encode));
    if (const JobPanic* panic = panic_of(encoded)) {
        tx.send(error_event("failed to run ffmpeg: " + panic->describe()));
    } else if (auto& result = std::get<0>(encoded); !result) {
        tx.send(error_event(served_error_text(result.error())));
    } else {
        tx.send(done_event(path_text(output), job.warnings));
    }
    co_await remove_dir(runtime, job.temp_dir);
}

// The frame range of the request, clamped to the frames there are.
support::Result<FrameRange> requested_range(const engine::AnimationDef& animation, engine::SceneSelector selector,
                                            const ExportParams& params) {
    const std::uint32_t count = animation.frame_count(selector);
    const std::uint32_t last = count == 0 ? 0 : count - 1;
    const std::uint32_t from = params.from_frame ? std::min(*params.from_frame, last) : 0;
    const std::uint32_t to = params.to_frame ? std::min(*params.to_frame, last) : last;
    if (from > to) return std::unexpected(fmt::format("Invalid frame range {}\u2013{}", from, to));
    return FrameRange{from, to - from + 1};
}

// The render outcome as an event; true when the frames are all there.
bool report_render(const ExportSender& tx, const JobOutcome<support::StepResult<void>>& outcome) {
    if (const JobPanic* panic = panic_of(outcome)) {
        tx.send(error_event("Render task panicked: " + panic->describe()));
        return false;
    }
    if (const auto& result = std::get<0>(outcome); !result) {
        tx.send(error_event("Render failed: " + served_error_text(result.error())));
        return false;
    }
    return true;
}

asio::awaitable<void> run_video_export(Runtime& runtime, AppState state, ExportParams params, const ExportSender& tx) {
    if (!is_plain_export_filename(params.filename)) {
        tx.send(error_event("Invalid filename"));
        co_return;
    }
    auto current = lock_animation(*state.animation);
    if (!current) {
        tx.send(error_event("No animation loaded"));
        co_return;
    }
    const SharedAnimation animation = *current;
    if (!co_await ffmpeg_usable()) {
        tx.send(error_event(kNoFfmpeg));
        co_return;
    }
    const engine::SceneSelector selector =
        params.scene_index ? engine::SceneSelector::Scene(*params.scene_index) : engine::SceneSelector::Global();
    auto range = requested_range(*animation, selector, params);
    if (!range) {
        tx.send(error_event(range.error()));
        co_return;
    }
    auto temp = file_job_result(co_await runtime.file_step([] { return export_temp_dir("quillspar-export-"); }));
    if (!temp) {
        tx.send(error_event("Failed to create temp dir: " + served_error_text(temp.error())));
        co_return;
    }
    const path dir = *temp;
    // The job holds a sender of its own, dropped when the job ends.
    auto render = [&animation, selector, range = *range, target = target_size(params.width, params.height), &dir,
                   job_tx = tx] { return render_video_frames(*animation, selector, range, target, dir, job_tx); };
    auto rendered = co_await runtime.render_job(std::move(render));
    if (!report_render(tx, rendered)) {
        co_await remove_dir(runtime, dir);
        co_return;
    }
    EncodeJob encode{dir, dir, std::move(params.filename), std::move(params.codec), params.fps, params.crf};
    co_await encode_stage(runtime, tx, encode);
}

asio::awaitable<void> run_seq_video_export(Runtime& runtime, AppState state, ExportSeqVideoParams params,
                                           const ExportSender& tx) {
    auto filename = validate_export_filename(params.filename);
    if (!filename) {
        tx.send(error_event(filename.error()));
        co_return;
    }
    if (!co_await ffmpeg_usable()) {
        tx.send(error_event(kNoFfmpeg));
        co_return;
    }
    auto read = [&params] { return read_sequence_file(params.seq_path); };
    auto scenes = file_job_result(co_await runtime.file_step(std::move(read)));
    if (!scenes) {
        tx.send(error_event(served_error_text(scenes.error())));
        co_return;
    }
    const std::uint32_t fps = clamp_export_fps(params.fps);
    const std::optional<std::string> prologue = co_await project_prologue(runtime, state);
    // The json and frames subdirectories inside a directory of our own; a
    // directory only partly made is removed again.
    auto temp = file_job_result(co_await runtime.file_step([]() -> support::StepResult<path> {
        auto made = export_temp_dir("quillspar-seqvideo-");
        if (!made) return made;
        for (const char* sub : {"json", "frames"}) {
            if (auto sub_made = make_directories(*made / sub); !sub_made) {
                support::remove_tree_quietly(*made);
                return std::unexpected(std::move(sub_made.error()));
            }
        }
        return made;
    }));
    if (!temp) {
        tx.send(error_event("Failed to create temp dir: " + served_error_text(temp.error())));
        co_return;
    }
    const path dir = *temp;
    const path json_dir = dir / "json";
    std::vector<ScriptWarning> warnings;
    auto convert = convert_scene_scripts(runtime, *scenes, prologue, json_dir, fps, dir, &warnings);
    auto converted = co_await contain(std::move(convert));
    if (panic_of(converted)) {
        co_await remove_dir(runtime, dir);
        tx.send(error_event("Render task panicked: " + panic_of(converted)->describe()));
        co_return;
    }
    auto& json_files = std::get<0>(converted);
    if (!json_files) {
        tx.send(error_event(served_error_text(json_files.error())));
        co_return;
    }
    auto render = [&json_files, &dir, target = target_size(params.width, params.height), job_tx = tx] {
        return render_sequence_frames(*json_files, dir / "frames", target, job_tx);
    };
    auto rendered = co_await runtime.render_job(std::move(render));
    if (!report_render(tx, rendered)) {
        co_await remove_dir(runtime, dir);
        co_return;
    }
    EncodeJob encode{dir / "frames", dir, std::move(*filename), std::move(params.codec), fps, params.crf,
                     std::move(warnings)};
    co_await encode_stage(runtime, tx, encode);
}

// ---- The PDF and player exports --------------------------------------------

HttpResponse export_result_reply(unsigned status, ExportResult result) {
    if (status >= 500) QS_LOG(Warn, kTarget, "export failed", {"error", result.error.value_or("")});
    return json_reply(status, write_export_result(result));
}

HttpResponse failure_reply(unsigned status, std::string error) {
    return export_result_reply(status, ExportResult{false, std::nullopt, std::move(error)});
}

HttpResponse bad_request_result(std::string message) { return failure_reply(400, std::move(message)); }

// What the PDF and player exports share before their own job: the checked
// name, the scripts run into JSON files in a temporary directory of their
// own, and "exports" made. On failure `reply` is set and nothing is left.
struct PreparedSequence {
    std::string filename;
    path temp_dir;
    std::vector<std::string> scripts;  // of the sequence, one for each JSON file
    std::vector<path> json_files;
    std::vector<ScriptWarning> warnings;
    std::optional<HttpResponse> reply;
};

asio::awaitable<PreparedSequence> prepare_sequence(Runtime& runtime, const AppState& state, std::string_view seq_path,
                                                   std::string_view filename, std::string_view extension,
                                                   std::uint32_t requested_fps, std::string_view temp_prefix) {
    PreparedSequence prepared;
    auto name = validate_export_filename(filename);
    if (!name) {
        prepared.reply = bad_request_result(name.error());
        co_return prepared;
    }
    prepared.filename = with_extension(std::move(*name), extension);
    auto read = [seq_path] { return read_sequence_file(seq_path); };
    auto scenes = file_job_result(co_await runtime.file_step(std::move(read)));
    if (!scenes) {
        prepared.reply = bad_request_result(served_error_text(scenes.error()));
        co_return prepared;
    }
    const std::uint32_t fps = clamp_export_fps(requested_fps);
    const std::optional<std::string> prologue = co_await project_prologue(runtime, state);
    auto make_temp = [temp_prefix] { return export_temp_dir(temp_prefix); };
    auto temp = file_job_result(co_await runtime.file_step(std::move(make_temp)));
    if (!temp) {
        prepared.reply = failure_reply(500, "Failed to create temp dir: " + served_error_text(temp.error()));
        co_return prepared;
    }
    const path dir = *temp;
    auto convert = convert_scene_scripts(runtime, *scenes, prologue, dir, fps, dir, &prepared.warnings);
    auto converted = co_await contain(std::move(convert));
    if (const JobPanic* panic = panic_of(converted)) {
        co_await remove_dir(runtime, dir);
        prepared.reply = failure_reply(500, "Failed to process sequence: " + panic->describe());
        co_return prepared;
    }
    auto& json_files = std::get<0>(converted);
    if (!json_files) {
        prepared.reply = failure_reply(500, served_error_text(json_files.error()));
        co_return prepared;
    }
    auto exports = file_job_result(co_await runtime.file_step([] { return create_exports_dir(); }));
    if (!exports) {
        co_await remove_dir(runtime, dir);
        prepared.reply = failure_reply(500, "Failed to create exports dir: " + served_error_text(exports.error()));
        co_return prepared;
    }
    prepared.temp_dir = dir;
    prepared.scripts = std::move(*scenes);
    prepared.json_files = std::move(*json_files);
    co_return prepared;
}

// Runs the export's own job on the render pool, removes the temporary
// directory and turns the outcome into the reply. Either reply tells what
// the scripts warned of on the way: a warning may be the failure's cause
// (an image the script named and the disk lacks), at the author's line. A
// job with `explain` adds to a failure what only it knows.
template <class Job>
asio::awaitable<HttpResponse> finish_sequence_export(Runtime& runtime, const PreparedSequence& prepared, const Job& job,
                                                     std::string_view failed, std::string_view panicked) {
    const path output = kExportsDir / prepared.filename;
    auto run = [&job, &prepared, &output] { return job(prepared.json_files, output); };
    auto outcome = co_await runtime.render_job(std::move(run));
    co_await remove_dir(runtime, prepared.temp_dir);
    if (const JobPanic* panic = panic_of(outcome)) co_return failure_reply(500, std::string(panicked) + panic->describe());
    auto& result = std::get<0>(outcome);
    if (!result) {
        ExportResult failure{false, std::nullopt, std::string(failed) + served_error_text(result.error()),
                             prepared.warnings};
        if constexpr (requires { job.explain(failure, prepared.scripts); }) job.explain(failure, prepared.scripts);
        co_return export_result_reply(500, std::move(failure));
    }
    co_return export_result_reply(200, ExportResult{true, std::move(*result), std::nullopt, prepared.warnings});
}

// The handler of a video export: the body, then the task started and the stream returned.
template <class Params>
HandlerResult video_export(ServiceContext context, HttpRequest request,
                           support::JsonStatus (*read)(support::JsonReader&, Params&),
                           asio::awaitable<void> (*run)(Runtime&, AppState, Params, const ExportSender&)) {
    Params params;
    if (auto body = extract_json_body(request, [&](auto& r) { return read(r, params); }); !body)
        co_return std::move(body.error());
    auto [sender, receiver] = new_export_event_queue();
    Runtime& runtime = *context.runtime;
    start_export_task(runtime, std::move(sender),
                      [&runtime, run, state = *context.state, params = std::move(params)](
                          const ExportSender& tx) mutable -> asio::awaitable<void> {
                          return run(runtime, std::move(state), std::move(params), tx);
                      });
    co_return event_stream_response(std::move(receiver));
}

// The handler of a PDF or player export: the body, the shared preparation,
// then the export's own job.
template <class Params, class Job>
HandlerResult sequence_export(ServiceContext context, HttpRequest request,
                              support::JsonStatus (*read)(support::JsonReader&, Params&), std::string_view extension,
                              std::string_view temp_prefix, Job make_job, std::string_view failed,
                              std::string_view panicked) {
    Params params;
    if (auto body = extract_json_body(request, [&](auto& r) { return read(r, params); }); !body)
        co_return std::move(body.error());
    Runtime& runtime = *context.runtime;
    PreparedSequence prepared = co_await prepare_sequence(runtime, *context.state, params.seq_path, params.filename,
                                                          extension, params.fps, temp_prefix);
    if (prepared.reply) co_return std::move(*prepared.reply);
    auto job = make_job(params);
    co_return co_await finish_sequence_export(runtime, prepared, job, failed, panicked);
}

}  // namespace

HandlerResult export_video_handler(ServiceContext context, HttpRequest request) {
    return video_export<ExportParams>(context, std::move(request), &read_export_params, &run_video_export);
}

HandlerResult export_seq_video_handler(ServiceContext context, HttpRequest request) {
    return video_export<ExportSeqVideoParams>(context, std::move(request), &read_export_seq_video_params,
                                              &run_seq_video_export);
}

HandlerResult export_pdf_handler(ServiceContext context, HttpRequest request) {
    auto make_job = [](const ExportPdfParams& params) {
        return [selection = params.frame_selection](const std::vector<path>& files, const path& output) {
            return render_sequence_pdf(files, selection, output);
        };
    };
    return sequence_export<ExportPdfParams>(context, std::move(request), &read_export_pdf_params, ".pdf",
                                            "quillspar-pdf-", make_job, "Failed to create PDF: ", "PDF task panicked: ");
}

// The package writer's job; an image it could not read is told with the
// scripts that use it.
namespace {

struct PackageJob {
    std::uint32_t fps = 1;
    // Written by the job on the render pool, read once it has been awaited.
    std::shared_ptr<player::UnreadableImage> unreadable = std::make_shared<player::UnreadableImage>();

    support::StepResult<std::string> operator()(const std::vector<path>& files, const path& output) const {
        auto written = player::write_package(files, fps, output, unreadable.get());
        if (!written) return std::unexpected(std::move(written.error()));
        return path_text(output);
    }

    void explain(ExportResult& failure, const std::vector<std::string>& scripts) const {
        if (unreadable->path.empty()) return;
        UnreadableImage image{unreadable->path, {}};
        for (std::size_t scene : unreadable->scenes)
            if (scene < scripts.size()) image.scripts.push_back(scripts[scene]);
        failure.unreadable_image = std::move(image);
    }
};

}  // namespace

HandlerResult export_player_handler(ServiceContext context, HttpRequest request) {
    auto make_job = [](const ExportPlayerParams& params) { return PackageJob{clamp_export_fps(params.fps)}; };
    return sequence_export<ExportPlayerParams>(context, std::move(request), &read_export_player_params, ".qspkg",
                                               "quillspar-pkg-", make_job, "Failed to create package: ",
                                               "Package task panicked: ");
}

}  // namespace server
