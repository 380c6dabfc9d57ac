// play_package: the package loaded, then the window's event loop on the
// main thread until the window closes.

#include "player/play.hpp"

#include <time.h>

#include <algorithm>
#include <optional>
#include <string>
#include <thread>

#include "engine/eval.hpp"
#include "player/load.hpp"
#include "player/playback.hpp"
#include "player/render_ahead.hpp"
#include "player_window.hpp"
#include "renderer_raster/render.hpp"
#include "support/log.hpp"
#include "support/parallel.hpp"

namespace player {
namespace {

using window_detail::WindowEvent;
using window_detail::WindowEventKind;
using window_detail::WindowModule;

// The player's whole state. Members go in reverse order: the window first,
// the package (and with it the temporary directory) last.
struct PlayerApp {
    const WindowModule* module = nullptr;
    LoadedPackage package;
    Playback playback;
    // Goes before the package, whose animations it draws.
    std::optional<RenderAhead> ahead;
    std::uint32_t width = 0, height = 0;  // of the window's last redraw
    std::optional<PlayerWindow> window;
    bool redraw_requested = false;
    bool exit_requested = false;
    std::optional<std::string> failure;
    // For the trace: frames put on screen, and those drawn at their showing
    // rather than by the ring.
    std::uint64_t frames_shown = 0, frames_drawn_at_showing = 0;

    WindowState window_state() const { return {window.has_value(), window && window->full_screen()}; }

    void resumed() {
        auto made = PlayerWindow::create(*module);
        if (!made) {
            failure = std::move(made.error());
            exit_requested = true;
            return;
        }
        window = std::move(*made);
    }

    void key_pressed(Key key) {
        switch (press_key(playback, key, window_state(), Clock::now)) {
            case KeyAction::None: break;
            case KeyAction::Redraw: redraw_requested = true; break;
            case KeyAction::ExitLoop: exit_requested = true; break;
            case KeyAction::LeaveFullScreen: window->leave_full_screen(); break;
            case KeyAction::EnterFullScreen: window->enter_full_screen(); break;
        }
    }

    void handle(const WindowEvent& event) {
        switch (event.kind) {
            case WindowEventKind::Ignored: break;
            case WindowEventKind::Quit: exit_requested = true; break;
            case WindowEventKind::KeyDown: key_pressed(event.key); break;
            case WindowEventKind::Redraw: redraw_requested = true; break;
        }
    }

    // Evaluates and renders play-list entry `index`; false when the frame
    // fails to evaluate or render.
    bool render_frame(std::uint32_t index, std::uint32_t w, std::uint32_t h, std::span<std::uint32_t> pixels,
                      const support::PartRunner& run_parts) const {
        const FrameRef frame = package.order.frames.at(index);
        auto scene = engine::build_scene(package.animations[frame.animation], frame.frame,
                                         engine::SceneSelector::Global());
        if (!scene) return false;
        try {
            renderer_raster::render_into_buffer(*scene, w, h, pixels, run_parts);
        } catch (const renderer_raster::RenderError&) {
            return false;
        }
        return true;
    }

    // The threads that draw frames: the ring's drawers, or the step's
    // thread and workers of the shared pool, but never every processor: one
    // is left to the thread that shows the frames and one to the window's
    // server, so that neither waits for a processor when a step is due.
    static std::size_t drawing_threads() {
        const std::size_t cpus = support::cpu_count();
        return cpus > 2 ? cpus - 2 : 1;
    }
    static void run_parts(std::size_t count, const std::function<void(std::size_t)>& part) {
        support::shared_pool().run_parts(count, part, drawing_threads());
    }

    // While playing, the next frames are drawn by the ring's threads ahead of their steps.
    void start_rendering_ahead() {
        ahead.emplace(
            [this](std::uint32_t index, std::uint32_t w, std::uint32_t h, std::span<std::uint32_t> pixels,
                   const support::PartRunner& parts) { return render_frame(index, w, h, pixels, parts); },
            [] { return drawing_threads(); }, 2 * support::shared_pool_size());
    }

    // Shows the current frame: drawn ahead when it was, else evaluated and
    // rendered now; a frame that fails to evaluate or render leaves the
    // previous image on screen.
    void draw() {
        if (!window) return;
        bool shown = false;
        window->redraw([&](std::uint32_t w, std::uint32_t h, std::span<std::uint32_t> pixels) {
            width = w;
            height = h;
            std::optional<bool> drawn;
            if (ahead) drawn = ahead->take(playback.current, w, h, pixels);
            if (!drawn) {
                ++frames_drawn_at_showing;
                drawn = render_frame(playback.current, w, h, pixels, run_parts);
            }
            shown = *drawn;
            return *drawn;
        });
        if (shown) ++frames_shown;
    }
};

std::string microseconds(Clock::duration d) {
    return std::to_string(std::chrono::ceil<std::chrono::microseconds>(d).count());
}

// The processor time of the whole process so far.
Clock::duration processor_time() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// One timed step on screen: its frame, how far after its time the step
// came and how long it took to show, when it was shown, and the running
// counts of frames shown, drawn by the ring and drawn at their showing,
// with the processor time so far, from which a benchmark takes the figures
// of any stretch of steps.
void trace_step(const PlayerApp& app, Clock::time_point due, Clock::time_point stepped) {
    const auto shown = Clock::now();
    QS_LOG(Trace, "player", "step shown", {"frame", std::to_string(app.playback.current)},
           {"late_us", microseconds(stepped - due)}, {"draw_us", microseconds(shown - stepped)},
           {"shown_us", microseconds(shown.time_since_epoch())}, {"shown", std::to_string(app.frames_shown)},
           {"ring_drawn", std::to_string(app.ahead ? app.ahead->frames_drawn() : 0)},
           {"step_drawn", std::to_string(app.frames_drawn_at_showing)},
           {"cpu_us", microseconds(processor_time())});
}

// Waits for the next event, or until `wake_at`; true when one arrived.
// The window waits in whole milliseconds and may return a millisecond or
// so after its time, so it is given the wait less its last one or two
// milliseconds, which are slept: the loop wakes neither before the step is
// due nor a millisecond or more after.
bool wait_for_event(const WindowModule& module, WindowEvent& event, std::optional<Clock::time_point> wake_at) {
    if (!wake_at) return module.next_event(-1, &event);
    const auto ms = std::chrono::floor<std::chrono::milliseconds>(*wake_at - Clock::now()).count() - 1;
    if (ms > 0 && module.next_event(static_cast<int>(std::min<std::int64_t>(ms, 1 << 30)), &event)) return true;
    std::this_thread::sleep_until(*wake_at);
    return module.next_event(0, &event);
}

support::Result<void> run_event_loop(PlayerApp& app) {
    app.resumed();
    std::optional<Clock::time_point> wake_at;
    bool was_paused = app.playback.paused;
    while (!app.exit_requested) {
        WindowEvent event;
        if (wait_for_event(*app.module, event, wake_at)) {
            app.handle(event);
            while (!app.exit_requested && app.module->next_event(0, &event)) app.handle(event);
        }
        if (app.exit_requested) break;
        const Tick tick = about_to_wait(app.playback, Clock::now, app.window.has_value());
        const auto stepped = Clock::now();
        wake_at = tick.wake_at;
        if (tick.redraw) app.redraw_requested = true;
        if (app.redraw_requested) {
            app.redraw_requested = false;
            app.draw();
        }
        if (tick.redraw && tick.due && support::log::enabled(support::log::Level::Trace, "player"))
            trace_step(app, *tick.due, stepped);
        if (app.ahead) app.ahead->follow(app.playback, app.width, app.height);
        // Paused, the player holds no more drawing memory than before playing.
        if (app.playback.paused && !was_paused) renderer_raster::release_recycled_frames();
        was_paused = app.playback.paused;
    }
    app.ahead.reset();
    app.window.reset();
    if (app.failure) return std::unexpected(std::move(*app.failure));
    return {};
}

// The window module's video subsystem, from the event loop's start to its end.
class VideoSubsystem {
public:
    VideoSubsystem() {
        auto module = window_module();
        if (!module) {
            error_ = std::move(module.error());
            return;
        }
        if (const char* refused = (*module)->start_video()) {
            error_ = refused;
            return;
        }
        module_ = *module;
    }
    VideoSubsystem(const VideoSubsystem&) = delete;
    VideoSubsystem& operator=(const VideoSubsystem&) = delete;
    ~VideoSubsystem() {
        if (module_) module_->stop_video();
    }
    // Null when error() says why the loop cannot run.
    const WindowModule* module() const { return module_; }
    const std::string& error() const { return error_; }

private:
    const WindowModule* module_ = nullptr;
    std::string error_;
};

}  // namespace

support::Result<void> play_package(const std::filesystem::path& package) {
    auto loaded = load_package(package);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    PlayerApp app;
    app.package = std::move(*loaded);
    app.playback.frame_count = static_cast<std::uint32_t>(app.package.order.frames.size());
    app.playback.cue_frames = std::move(app.package.order.cue_frames);
    app.playback.fps = app.package.fps;
    VideoSubsystem video;
    if (!video.module()) return std::unexpected(video.error());
    app.module = video.module();
    app.start_rendering_ahead();
    auto ended = run_event_loop(app);
    app.window.reset();  // before the video subsystem goes
    return ended;
}

}  // namespace player
