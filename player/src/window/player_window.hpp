#pragma once
// The native window and its software pixel surface, from the window module:
// 0x00RRGGBB pixels, row-major, kept between redraws and re-made only when
// the size changes.

#include <cstdint>
#include <functional>
#include <span>

#include "support/result.hpp"
#include "window_module.hpp"

namespace player {

// The window module, loaded on the first call. The error is the whole
// message line.
support::Result<const window_detail::WindowModule*> window_module();

class PlayerWindow {
public:
    // A window titled "QuillSpar Player" with a client area of half the
    // primary monitor, and its surface, once the module's video subsystem runs.
    // The error is the whole message line.
    static support::Result<PlayerWindow> create(const window_detail::WindowModule& module);

    PlayerWindow(PlayerWindow&&) noexcept;
    PlayerWindow& operator=(PlayerWindow&&) noexcept;
    ~PlayerWindow();

    bool full_screen() const;
    void enter_full_screen();
    void leave_full_screen();

    // Fills the pixel buffer through `paint` (width, height, buffer) and
    // presents it. When paint returns false the buffer is presented as it
    // was, so the window keeps its last image. Nothing happens while the
    // client area is empty (minimised) or the surface refuses the size.
    void redraw(const std::function<bool(std::uint32_t, std::uint32_t, std::span<std::uint32_t>)>& paint);

private:
    PlayerWindow(const window_detail::WindowModule& module, window_detail::NativeWindow* native)
        : module_(&module), native_(native) {}
    const window_detail::WindowModule* module_ = nullptr;
    window_detail::NativeWindow* native_ = nullptr;
};

}  // namespace player
