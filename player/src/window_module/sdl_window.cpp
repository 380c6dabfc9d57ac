// The window module: the player's window, its pixel surface and its events
// through SDL2. Only quillspar_window_module is exported.

#include <SDL.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "window_module.hpp"

namespace player::window_detail {

struct NativeWindow {
    SDL_Window* window = nullptr;
    // Frames are painted here when the surface's own pixels are not
    // 0x00RRGGBB rows without padding, then converted.
    std::vector<std::uint32_t> staging;
};

namespace {

std::string g_error_line;

const char* error_line(std::string text) {
    g_error_line = std::move(text);
    return g_error_line.c_str();
}

bool is_set(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

// SDL falls back to an invisible off-screen driver when no display is
// reachable; a player nobody can see is refused instead, unless
// SDL_VIDEODRIVER asks for a driver by name.
const char* start_video() {
    const bool driver_chosen = is_set("SDL_VIDEODRIVER");
    if (!driver_chosen && !is_set("DISPLAY") && !is_set("WAYLAND_DISPLAY"))
        return error_line("no display to open the player window on (neither DISPLAY nor WAYLAND_DISPLAY is set)");
    // Interrupts stay with the process: SDL would turn them into quit events.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) return error_line(SDL_GetError());
    const std::string_view driver = SDL_GetCurrentVideoDriver();
    if (!driver_chosen && (driver == "offscreen" || driver == "dummy")) {
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
        return error_line("no display to open the player window on");
    }
    // On X11 the window's pixels go to the display server through shared
    // memory. SDL would otherwise pass them through OpenGL, which with a
    // software renderer (virtual machines, remote or virtual displays) takes
    // several times as long as drawing the frame. SDL_FRAMEBUFFER_ACCELERATION
    // in the environment still has the last word.
    if (driver == "x11") SDL_SetHintWithPriority(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0", SDL_HINT_DEFAULT);
    return nullptr;
}

void stop_video() { SDL_QuitSubSystem(SDL_INIT_VIDEO); }

NativeWindow* open_window(const char** error) {
    SDL_DisplayMode monitor{};
    if (SDL_GetDesktopDisplayMode(0, &monitor) != 0) {
        *error = error_line(std::string("failed to create window: ") + SDL_GetError());
        return nullptr;
    }
    SDL_Window* window = SDL_CreateWindow("QuillSpar Player", SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED,
                                          monitor.w / 2, monitor.h / 2, SDL_WINDOW_RESIZABLE);
    if (window == nullptr) {
        *error = error_line(std::string("failed to create window: ") + SDL_GetError());
        return nullptr;
    }
    if (SDL_GetWindowSurface(window) == nullptr) {
        *error = error_line(std::string("failed to create surface: ") + SDL_GetError());
        SDL_DestroyWindow(window);
        return nullptr;
    }
    return new NativeWindow{window, {}};
}

void close_window(NativeWindow* native) {
    SDL_DestroyWindow(native->window);
    delete native;
}

bool full_screen(const NativeWindow* native) {
    return (SDL_GetWindowFlags(native->window) & SDL_WINDOW_FULLSCREEN) != 0;
}

void set_full_screen(NativeWindow* native, bool on) {
    SDL_SetWindowFullscreen(native->window, on ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0);
}

void redraw(NativeWindow* native, PaintFn paint, void* context) {
    int w = 0, h = 0;
    SDL_GetWindowSizeInPixels(native->window, &w, &h);
    if (w <= 0 || h <= 0) return;
    SDL_Surface* surface = SDL_GetWindowSurface(native->window);
    if (surface == nullptr || surface->w != w || surface->h != h) return;
    const auto width = static_cast<std::uint32_t>(w), height = static_cast<std::uint32_t>(h);
    const bool direct = surface->format->format == SDL_PIXELFORMAT_RGB888 && surface->pitch == w * 4;
    if (SDL_MUSTLOCK(surface) && SDL_LockSurface(surface) != 0) return;
    if (direct) {
        paint(context, width, height, static_cast<std::uint32_t*>(surface->pixels));
    } else {
        native->staging.resize(std::size_t(width) * height);
        if (paint(context, width, height, native->staging.data()))
            SDL_ConvertPixels(w, h, SDL_PIXELFORMAT_RGB888, native->staging.data(), w * 4, surface->format->format,
                              surface->pixels, surface->pitch);
    }
    if (SDL_MUSTLOCK(surface)) SDL_UnlockSurface(surface);
    SDL_UpdateWindowSurface(native->window);  // a failed presentation is ignored
}

Key key_of(SDL_Scancode code) {
    switch (code) {
        case SDL_SCANCODE_LEFT: return Key::ArrowLeft;
        case SDL_SCANCODE_RIGHT: return Key::ArrowRight;
        case SDL_SCANCODE_ESCAPE: return Key::Escape;
        case SDL_SCANCODE_F5: return Key::F5;
        default: return Key::Other;
    }
}

WindowEvent translated(const SDL_Event& event) {
    switch (event.type) {
        case SDL_QUIT: return {WindowEventKind::Quit};
        case SDL_KEYDOWN: return {WindowEventKind::KeyDown, key_of(event.key.keysym.scancode)};
        case SDL_WINDOWEVENT:
            switch (event.window.event) {
                case SDL_WINDOWEVENT_CLOSE: return {WindowEventKind::Quit};
                // The window library's own redraws.
                case SDL_WINDOWEVENT_EXPOSED:
                case SDL_WINDOWEVENT_SIZE_CHANGED:
                case SDL_WINDOWEVENT_SHOWN: return {WindowEventKind::Redraw};
                default: return {};
            }
        default: return {};
    }
}

bool next_event(int timeout_ms, WindowEvent* out) {
    SDL_Event event;
    const int got = timeout_ms < 0    ? SDL_WaitEvent(&event)
                    : timeout_ms == 0 ? SDL_PollEvent(&event)
                                      : SDL_WaitEventTimeout(&event, timeout_ms);
    if (got != 1) return false;
    *out = translated(event);
    return true;
}

}  // namespace
}  // namespace player::window_detail

extern "C" __attribute__((visibility("default"))) const player::window_detail::WindowModule* quillspar_window_module() {
    using namespace player::window_detail;
    static const WindowModule module{start_video, stop_video,      open_window, close_window,
                                     full_screen, set_full_screen, redraw,      next_event};
    return &module;
}
