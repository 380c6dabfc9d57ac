#include "player_window.hpp"

#include <string>
#include <utility>

#include <SDL.h>

namespace player {

support::Result<PlayerWindow> PlayerWindow::create() {
    SDL_DisplayMode monitor{};
    if (SDL_GetDesktopDisplayMode(0, &monitor) != 0)
        return std::unexpected(std::string("failed to create window: ") + SDL_GetError());
    SDL_Window* window = SDL_CreateWindow("QuillSpar Player", SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED,
                                          monitor.w / 2, monitor.h / 2, SDL_WINDOW_RESIZABLE);
    if (window == nullptr) return std::unexpected(std::string("failed to create window: ") + SDL_GetError());
    PlayerWindow made(window);
    if (SDL_GetWindowSurface(window) == nullptr)
        return std::unexpected(std::string("failed to create surface: ") + SDL_GetError());
    return made;
}

PlayerWindow::PlayerWindow(PlayerWindow&& other) noexcept
    : window_(std::exchange(other.window_, nullptr)), staging_(std::move(other.staging_)) {}

PlayerWindow& PlayerWindow::operator=(PlayerWindow&& other) noexcept {
    if (this != &other) {
        if (window_ != nullptr) SDL_DestroyWindow(window_);
        window_ = std::exchange(other.window_, nullptr);
        staging_ = std::move(other.staging_);
    }
    return *this;
}

PlayerWindow::~PlayerWindow() {
    if (window_ != nullptr) SDL_DestroyWindow(window_);
}

std::uint32_t PlayerWindow::id() const { return SDL_GetWindowID(window_); }

bool PlayerWindow::full_screen() const { return (SDL_GetWindowFlags(window_) & SDL_WINDOW_FULLSCREEN) != 0; }

void PlayerWindow::enter_full_screen() { SDL_SetWindowFullscreen(window_, SDL_WINDOW_FULLSCREEN_DESKTOP); }

void PlayerWindow::leave_full_screen() { SDL_SetWindowFullscreen(window_, 0); }

void PlayerWindow::redraw(const std::function<bool(std::uint32_t, std::uint32_t, std::span<std::uint32_t>)>& paint) {
    int w = 0, h = 0;
    SDL_GetWindowSizeInPixels(window_, &w, &h);
    if (w <= 0 || h <= 0) return;
    SDL_Surface* surface = SDL_GetWindowSurface(window_);
    if (surface == nullptr || surface->w != w || surface->h != h) return;
    const auto width = static_cast<std::uint32_t>(w), height = static_cast<std::uint32_t>(h);
    const std::size_t count = std::size_t(width) * height;
    const bool direct = surface->format->format == SDL_PIXELFORMAT_RGB888 && surface->pitch == w * 4;
    if (SDL_MUSTLOCK(surface) && SDL_LockSurface(surface) != 0) return;
    bool painted;
    if (direct) {
        painted = paint(width, height, std::span<std::uint32_t>(static_cast<std::uint32_t*>(surface->pixels), count));
    } else {
        staging_.resize(count);
        painted = paint(width, height, staging_);
        if (painted)
            SDL_ConvertPixels(w, h, SDL_PIXELFORMAT_RGB888, staging_.data(), w * 4, surface->format->format,
                              surface->pixels, surface->pitch);
    }
    if (SDL_MUSTLOCK(surface)) SDL_UnlockSurface(surface);
    SDL_UpdateWindowSurface(window_);  // a failed presentation is ignored
}

}  // namespace player
