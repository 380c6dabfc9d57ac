#pragma once
// The interface between the player and the window module
// (libquillspar_window.so: SDL2, and with it the sound, Wayland and X11
// libraries), which is loaded when the player opens its window so that no
// other command loads them. Only plain data crosses it. Every call comes from
// the thread that runs the player; a text handed back stays valid until the
// module's next call.

#include <cstdint>

#include "player/key.hpp"

namespace player::window_detail {

// A window with its pixel surface, the module's own.
struct NativeWindow;

enum class WindowEventKind : std::uint8_t {
    Ignored,
    Quit,     // the last window closed, or the window's close button
    KeyDown,  // auto-repeats included
    Redraw,   // exposure, size changes, shown
};

struct WindowEvent {
    WindowEventKind kind = WindowEventKind::Ignored;
    Key key = Key::Other;  // KeyDown only
};

// Paints `width` x `height` 0x00RRGGBB pixels, row-major without padding;
// false leaves the window's last image.
using PaintFn = bool (*)(void* context, std::uint32_t width, std::uint32_t height, std::uint32_t* pixels);

struct WindowModule {
    // Starts the video subsystem: nullptr when a window can be opened,
    // else the error line (the subsystem is then left stopped).
    const char* (*start_video)();
    void (*stop_video)();
    // A window titled "QuillSpar Player" with a client area of half the
    // primary monitor, and its surface; else nullptr and the error line.
    NativeWindow* (*open_window)(const char** error);
    void (*close_window)(NativeWindow* window);
    bool (*full_screen)(const NativeWindow* window);
    void (*set_full_screen)(NativeWindow* window, bool on);
    // Paints through `paint` and presents the surface, painted or not.
    // Nothing happens while the client area is empty (minimised) or the
    // surface refuses the size.
    void (*redraw)(NativeWindow* window, PaintFn paint, void* context);
    // The next event, waiting at most `timeout_ms` (0: only one already
    // queued; negative: without limit); false when none came.
    bool (*next_event)(int timeout_ms, WindowEvent* event);
};

// The module's one exported symbol: a function returning its table.
inline constexpr const char* kWindowModuleEntry = "quillspar_window_module";
inline constexpr const char* kWindowModuleFile = "libquillspar_window.so";

}  // namespace player::window_detail
