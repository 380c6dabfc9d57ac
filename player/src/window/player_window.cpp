/*
 * Loads the window module's function table once, and wraps one of its native windows in a
 * move-only owner that closes it on destruction or reassignment. Redraw passes a std::function
 * through the module's plain-pointer callback by handing its address as the context.
 */
#include "player_window.hpp"

#include <string>
#include <utility>

#include "support/program_module.hpp"

namespace player {

using window_detail::WindowModule;

namespace {

support::Result<const WindowModule*> load_window_module() {
    auto entry = support::open_program_module(window_detail::kWindowModuleFile, QS_WINDOW_MODULE,
                                              window_detail::kWindowModuleEntry);
    if (!entry) return std::unexpected("failed to load the player window: " + entry.error());
    using Entry = const WindowModule* (*)();
    // The entry symbol is a function returning the module's table, so it is cast to that type and
    // called.
    return reinterpret_cast<Entry>(*entry)();
}

}  // namespace

support::Result<const WindowModule*> window_module() {
    // A function-local static: the load runs on the first call only, and every later call gets the
    // same result, a failure included.
    static const support::Result<const WindowModule*> loaded = load_window_module();
    return loaded;
}

support::Result<PlayerWindow> PlayerWindow::create(const WindowModule& module) {
    const char* error = nullptr;
    window_detail::NativeWindow* native = module.open_window(&error);
    // The module may leave the error null, so a fixed message stands in.
    if (native == nullptr) return std::unexpected(std::string(error ? error : "failed to create window"));
    return PlayerWindow(module, native);
}

PlayerWindow::PlayerWindow(PlayerWindow&& other) noexcept
    : module_(other.module_), native_(std::exchange(other.native_, nullptr)) {}

PlayerWindow& PlayerWindow::operator=(PlayerWindow&& other) noexcept {
    if (this != &other) {
        if (native_ != nullptr) module_->close_window(native_);
        module_ = other.module_;
        native_ = std::exchange(other.native_, nullptr);
    }
    return *this;
}

PlayerWindow::~PlayerWindow() {
    if (native_ != nullptr) module_->close_window(native_);
}

bool PlayerWindow::full_screen() const { return module_->full_screen(native_); }

void PlayerWindow::enter_full_screen() { module_->set_full_screen(native_, true); }

void PlayerWindow::leave_full_screen() { module_->set_full_screen(native_, false); }

void PlayerWindow::redraw(const std::function<bool(std::uint32_t, std::uint32_t, std::span<std::uint32_t>)>& paint) {
    using Paint = std::function<bool(std::uint32_t, std::uint32_t, std::span<std::uint32_t>)>;
    // A lambda without captures converts to the plain function pointer; the context carries the
    // address of `paint`.
    const window_detail::PaintFn trampoline = [](void* context, std::uint32_t w, std::uint32_t h,
                                                 std::uint32_t* pixels) {
        return (*static_cast<const Paint*>(context))(w, h, std::span<std::uint32_t>(pixels, std::size_t(w) * h));
    };
    // The const is cast away only to fit the void pointer; the trampoline reads it back as a const
    // Paint.
    module_->redraw(native_, trampoline, const_cast<Paint*>(&paint));
}

}  // namespace player
