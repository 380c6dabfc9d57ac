// The window module: the player's window, its pixel surface and its events
// through SDL2. Only quillspar_window_module is exported.

#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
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
    // Where no window manager grants full screen (a kiosk, a bare X
    // session), the window covers its monitor by itself; this is the
    // windowed place it returns to.
    struct Place {
        int x = 0, y = 0, w = 0, h = 0;
        bool bordered = true;
    };
    std::optional<Place> covering;
    // SDL takes the size it asked the window manager for as the window's
    // own; until the window has that size, each redraw asks the display
    // server for the real one.
    bool size_unsure = false;
};

namespace {

// The X11 display and window behind an SDL window; none on other drivers.
struct X11Window {
    Display* display = nullptr;
    Window window = 0;
};

std::optional<X11Window> x11_window(SDL_Window* window) {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return std::nullopt;
    return X11Window{info.info.x11.display, info.info.x11.window};
}

int ignore_x_error(Display*, XErrorEvent*) { return 0; }

// The window that the root's _NET_SUPPORTING_WM_CHECK names, or 0.
Window supporting_wm_check(Display* display, Window of) {
    const Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    Window named = 0;
    if (XGetWindowProperty(display, of, check, 0, 1, False, XA_WINDOW, &type, &format, &count, &after, &data) ==
            Success &&
        type == XA_WINDOW && format == 32 && count == 1 && data != nullptr)
        named = static_cast<Window>(*reinterpret_cast<unsigned long*>(data));
    if (data != nullptr) XFree(data);
    return named;
}

// An EWMH window manager runs: the root names its check window, and that
// window names itself (a manager that has gone leaves a stale name behind).
bool window_manager_runs(const X11Window& x) {
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(x.display, x.window, &attributes)) return true;
    const Window root = attributes.root;
    XSync(x.display, False);
    auto* before = XSetErrorHandler(ignore_x_error);
    const Window named = supporting_wm_check(x.display, root);
    const bool runs = named != 0 && supporting_wm_check(x.display, named) == named;
    XSync(x.display, False);
    XSetErrorHandler(before);
    return runs;
}

// The size the display server gives the window.
std::optional<std::pair<int, int>> real_size(SDL_Window* window) {
    const auto x = x11_window(window);
    if (!x) return std::nullopt;
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(x->display, x->window, &attributes)) return std::nullopt;
    return std::pair{attributes.width, attributes.height};
}

std::string g_error_line;

// The display connection of the open window on X11, which next_event
// watches itself; null on other drivers and while no window is open.
Display* g_x11_display = nullptr;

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
    auto* native = new NativeWindow;
    native->window = window;
    if (const auto x = x11_window(window)) g_x11_display = x->display;
    return native;
}

void close_window(NativeWindow* native) {
    g_x11_display = nullptr;
    SDL_DestroyWindow(native->window);
    delete native;
}

// Full screen as asked for: the window manager's, or the window's own cover
// of its monitor, whether or not the manager granted it.
bool full_screen(const NativeWindow* native) {
    return native->covering || (SDL_GetWindowFlags(native->window) & SDL_WINDOW_FULLSCREEN) != 0;
}

// Without a window manager nobody answers SDL's full-screen request: the
// window would keep its size while SDL draws for the monitor's. Nothing
// stands between a client and the display server then, so the window is
// moved over the monitor that holds it and sized to it.
void cover_monitor(NativeWindow* native) {
    SDL_Window* window = native->window;
    SDL_Rect bounds{};
    const int display = SDL_GetWindowDisplayIndex(window);
    if (display < 0 || SDL_GetDisplayBounds(display, &bounds) != 0) return;
    if (!native->covering) {
        NativeWindow::Place place;
        SDL_GetWindowPosition(window, &place.x, &place.y);
        SDL_GetWindowSize(window, &place.w, &place.h);
        place.bordered = (SDL_GetWindowFlags(window) & SDL_WINDOW_BORDERLESS) == 0;
        native->covering = place;
    }
    SDL_SetWindowBordered(window, SDL_FALSE);
    SDL_SetWindowPosition(window, bounds.x, bounds.y);
    SDL_SetWindowSize(window, bounds.w, bounds.h);
    SDL_RaiseWindow(window);
}

void set_full_screen(NativeWindow* native, bool on) {
    SDL_Window* window = native->window;
    if (native->covering && !on) {
        const NativeWindow::Place place = *native->covering;
        native->covering.reset();
        SDL_SetWindowSize(window, place.w, place.h);
        SDL_SetWindowPosition(window, place.x, place.y);
        SDL_SetWindowBordered(window, place.bordered ? SDL_TRUE : SDL_FALSE);
        return;
    }
    if (on && (native->covering || [&] {
            const auto x = x11_window(window);
            return x && !window_manager_runs(*x);
        }())) {
        cover_monitor(native);
        return;
    }
    SDL_SetWindowFullscreen(window, on ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0);
    native->size_unsure = true;
}

void redraw(NativeWindow* native, PaintFn paint, void* context) {
    int w = 0, h = 0;
    SDL_GetWindowSizeInPixels(native->window, &w, &h);
    if (w <= 0 || h <= 0) return;
    SDL_Surface* surface = SDL_GetWindowSurface(native->window);
    if (surface == nullptr || surface->w != w || surface->h != h) return;
    // The frame is drawn at the size the window has, whatever SDL takes it
    // to be; the window shows the surface's top-left part.
    int shown_w = w, shown_h = h;
    if (native->size_unsure) {
        if (const auto real = real_size(native->window); real && real->first > 0 && real->second > 0) {
            shown_w = std::min(w, real->first);
            shown_h = std::min(h, real->second);
            native->size_unsure = real->first != w || real->second != h;
        } else {
            native->size_unsure = false;
        }
    }
    const auto width = static_cast<std::uint32_t>(shown_w), height = static_cast<std::uint32_t>(shown_h);
    const bool direct =
        surface->format->format == SDL_PIXELFORMAT_RGB888 && surface->pitch == shown_w * 4 && shown_h == h;
    if (SDL_MUSTLOCK(surface) && SDL_LockSurface(surface) != 0) return;
    if (direct) {
        paint(context, width, height, static_cast<std::uint32_t*>(surface->pixels));
    } else {
        native->staging.resize(std::size_t(width) * height);
        if (paint(context, width, height, native->staging.data()))
            SDL_ConvertPixels(shown_w, shown_h, SDL_PIXELFORMAT_RGB888, native->staging.data(), shown_w * 4,
                              surface->format->format, surface->pixels, surface->pitch);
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

// SDL's own wait on X11 arms a wake-up: an event queued while it waits,
// even the key press it is dispatching itself, makes SDL send a client
// message to the window over a second connection to the display server.
// Nothing orders the server's handling of that connection after the one
// the window is destroyed on, so a key that closes the player can have the
// window destroyed first; the BadWindow error then reaches Xlib when SDL
// closes the second connection, and Xlib's default handler exits the
// process before the player has cleaned up. So the player waits on the
// window's own connection and asks SDL only to read what has come, which
// never arms that wake-up. (An event pushed from another thread would not
// end this wait early; every call comes from the player's thread.)
bool wait_on_x11(Display* display, int timeout_ms, SDL_Event* event) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0));
    for (;;) {
        SDL_PumpEvents();
        if (SDL_PeepEvents(event, 1, SDL_GETEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT) == 1) return true;
        int wait_ms = -1;
        if (timeout_ms >= 0) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return false;
            wait_ms = static_cast<int>(left);
        }
        // The pump empties Xlib's queue; events that SDL's handling of them
        // read meanwhile are taken by the next pump without waiting.
        if (XEventsQueued(display, QueuedAlready) > 0) continue;
        pollfd connection{ConnectionNumber(display), POLLIN, 0};
        if (::poll(&connection, 1, wait_ms) < 0 && errno != EINTR) return false;
    }
}

bool next_event(int timeout_ms, WindowEvent* out) {
    SDL_Event event;
    // Polling arms no wake-up.
    const bool got = timeout_ms == 0  ? SDL_PollEvent(&event) == 1
                     : g_x11_display  ? wait_on_x11(g_x11_display, timeout_ms, &event)
                     : timeout_ms < 0 ? SDL_WaitEvent(&event) == 1
                                      : SDL_WaitEventTimeout(&event, timeout_ms) == 1;
    if (!got) return false;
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
