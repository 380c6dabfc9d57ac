#pragma once
// The native window and its software pixel surface (SDL2): 0x00RRGGBB
// pixels, row-major, kept between redraws and re-made only when the size changes.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "support/result.hpp"

struct SDL_Window;

namespace player {

class PlayerWindow {
public:
    // A window titled "QuillSpar Player" with a client area of half the
    // primary monitor, and its surface. The error is the whole message line.
    static support::Result<PlayerWindow> create();

    PlayerWindow(PlayerWindow&&) noexcept;
    PlayerWindow& operator=(PlayerWindow&&) noexcept;
    ~PlayerWindow();

    std::uint32_t id() const;
    bool full_screen() const;
    void enter_full_screen();
    void leave_full_screen();

    // Fills the pixel buffer through `paint` (width, height, buffer) and
    // presents it. When paint returns false the buffer is presented as it
    // was, so the window keeps its last image. Nothing happens while the
    // client area is empty (minimised) or the surface refuses the size.
    void redraw(const std::function<bool(std::uint32_t, std::uint32_t, std::span<std::uint32_t>)>& paint);

private:
    explicit PlayerWindow(SDL_Window* window) : window_(window) {}
    SDL_Window* window_ = nullptr;
    // Frames are painted here when the surface's own pixels are not
    // 0x00RRGGBB rows without padding, then converted.
    std::vector<std::uint32_t> staging_;
};

}  // namespace player
