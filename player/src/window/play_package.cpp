// play_package: the package loaded, then the window's event loop on the
// main thread until the window closes.

#include "player/play.hpp"

#include <cstdlib>
#include <optional>
#include <string>

#include <SDL.h>

#include "engine/eval.hpp"
#include "player/load.hpp"
#include "player/playback.hpp"
#include "player_window.hpp"
#include "renderer_raster/render.hpp"

namespace player {
namespace {

Key key_of(SDL_Scancode code) {
    switch (code) {
        case SDL_SCANCODE_LEFT: return Key::ArrowLeft;
        case SDL_SCANCODE_RIGHT: return Key::ArrowRight;
        case SDL_SCANCODE_ESCAPE: return Key::Escape;
        case SDL_SCANCODE_F5: return Key::F5;
        default: return Key::Other;
    }
}

// The player's whole state. Members go in reverse order: the window first,
// the package (and with it the temporary directory) last.
struct PlayerApp {
    LoadedPackage package;
    Playback playback;
    std::optional<PlayerWindow> window;
    bool redraw_requested = false;
    bool exit_requested = false;
    std::optional<std::string> failure;

    WindowState window_state() const { return {window.has_value(), window && window->full_screen()}; }

    void resumed() {
        auto made = PlayerWindow::create();
        if (!made) {
            failure = std::move(made.error());
            exit_requested = true;
            return;
        }
        window = std::move(*made);
    }

    void key_pressed(SDL_Scancode code) {
        switch (press_key(playback, key_of(code), window_state())) {
            case KeyAction::None: break;
            case KeyAction::Redraw: redraw_requested = true; break;
            case KeyAction::ExitLoop: exit_requested = true; break;
            case KeyAction::LeaveFullScreen: window->leave_full_screen(); break;
            case KeyAction::EnterFullScreen: window->enter_full_screen(); break;
        }
    }

    void handle(const SDL_Event& event) {
        switch (event.type) {
            case SDL_QUIT: exit_requested = true; break;
            case SDL_KEYDOWN: key_pressed(event.key.keysym.scancode); break;
            case SDL_WINDOWEVENT:
                switch (event.window.event) {
                    case SDL_WINDOWEVENT_CLOSE: exit_requested = true; break;
                    // The window library's own redraws: exposure, size changes.
                    case SDL_WINDOWEVENT_EXPOSED:
                    case SDL_WINDOWEVENT_SIZE_CHANGED:
                    case SDL_WINDOWEVENT_SHOWN: redraw_requested = true; break;
                    default: break;
                }
                break;
            default: break;
        }
    }

    // Evaluates and renders the current frame anew; a frame that fails to
    // evaluate or render leaves the previous image on screen.
    void draw() {
        if (!window) return;
        const FrameRef frame = package.order.frames.at(playback.current);
        window->redraw([&](std::uint32_t w, std::uint32_t h, std::span<std::uint32_t> pixels) {
            auto scene = engine::build_scene(package.animations[frame.animation], frame.frame,
                                             engine::SceneSelector::Global());
            if (!scene) return false;
            try {
                renderer_raster::render_into_buffer(*scene, w, h, pixels);
            } catch (const renderer_raster::RenderError&) {
                return false;
            }
            return true;
        });
    }
};

// Waits for the next event, or until `wake_at`; true when one arrived.
bool wait_for_event(SDL_Event& event, std::optional<Clock::time_point> wake_at) {
    if (!wake_at) return SDL_WaitEvent(&event) == 1;
    const auto left = *wake_at - Clock::now();
    if (left <= Clock::duration::zero()) return SDL_PollEvent(&event) == 1;
    // Rounded up, so the loop never wakes before the step is due.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return SDL_WaitEventTimeout(&event, static_cast<int>(std::min<std::int64_t>(ms, 1 << 30))) == 1;
}

support::Result<void> run_event_loop(PlayerApp& app) {
    app.resumed();
    std::optional<Clock::time_point> wake_at;
    while (!app.exit_requested) {
        SDL_Event event;
        if (wait_for_event(event, wake_at)) {
            app.handle(event);
            while (!app.exit_requested && SDL_PollEvent(&event) == 1) app.handle(event);
        }
        if (app.exit_requested) break;
        const Tick tick = about_to_wait(app.playback, Clock::now(), app.window.has_value());
        wake_at = tick.wake_at;
        if (tick.redraw) app.redraw_requested = true;
        if (app.redraw_requested) {
            app.redraw_requested = false;
            app.draw();
        }
    }
    app.window.reset();
    if (app.failure) return std::unexpected(std::move(*app.failure));
    return {};
}

bool is_set(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

// The event loop's start. SDL falls back to an invisible off-screen driver
// when no display is reachable; a player nobody can see is refused instead,
// unless SDL_VIDEODRIVER asks for a driver by name.
class VideoSubsystem {
public:
    VideoSubsystem() {
        const bool driver_chosen = is_set("SDL_VIDEODRIVER");
        if (!driver_chosen && !is_set("DISPLAY") && !is_set("WAYLAND_DISPLAY")) {
            error_ = "no display to open the player window on (neither DISPLAY nor WAYLAND_DISPLAY is set)";
            return;
        }
        // Interrupts stay with the process: SDL would turn them into quit events.
        SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
        if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
            error_ = SDL_GetError();
            return;
        }
        ok_ = true;
        const std::string_view driver = SDL_GetCurrentVideoDriver();
        if (!driver_chosen && (driver == "offscreen" || driver == "dummy"))
            error_ = "no display to open the player window on";
    }
    VideoSubsystem(const VideoSubsystem&) = delete;
    VideoSubsystem& operator=(const VideoSubsystem&) = delete;
    ~VideoSubsystem() {
        if (ok_) SDL_QuitSubSystem(SDL_INIT_VIDEO);
    }
    // Empty when the loop can run.
    const std::string& error() const { return error_; }

private:
    bool ok_ = false;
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
    app.playback.last_step = Clock::now();
    VideoSubsystem video;
    if (!video.error().empty()) return std::unexpected(video.error());
    auto ended = run_event_loop(app);
    app.window.reset();  // before the video subsystem goes
    return ended;
}

}  // namespace player
