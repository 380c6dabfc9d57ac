/*
 * Creates the shared application state and keeps its animation and configuration behind their
 * slots' mutexes; readers get copies taken under the lock, so they hold them after it is released.
 */
#include "server/app_state.hpp"

namespace server {

// Returns the sender together with one subscription made right away, with no wake callback.
std::pair<ConfigSender, Subscription<ProjectConfig>> new_config_channel() {
    ConfigSender sender(4);
    auto first = sender.subscribe(nullptr);
    return {std::move(sender), std::move(first)};
}

AppState make_app_state(ProjectConfig config, std::string token) {
    auto [tx, first_rx] = new_config_channel();
    // The first receiver is dropped at once; connections subscribe later through config_tx.
    first_rx.reset();
    AppState state;
    state.animation = std::make_shared<AnimationSlot>();
    state.config = std::make_shared<ConfigSlot>();
    state.config->value = std::move(config);
    state.config_tx = std::move(tx);
    state.token = std::make_shared<const std::string>(std::move(token));
    return state;
}

std::optional<SharedAnimation> lock_animation(AnimationSlot& slot) {
    std::lock_guard lock(slot.mutex);
    // Copies the shared pointer under the lock, so the caller keeps the animation even if another
    // one is stored after this returns.
    return slot.current;
}

void store_animation(AnimationSlot& slot, SharedAnimation animation) {
    std::lock_guard lock(slot.mutex);
    slot.current = std::move(animation);
}

ProjectConfig copy_config(ConfigSlot& slot) {
    std::lock_guard lock(slot.mutex);
    return slot.value;
}

}  // namespace server
