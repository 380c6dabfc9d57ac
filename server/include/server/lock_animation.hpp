#pragma once
// The one way the frame, frames, tree, trees, node-bounds and export handlers
// read the current animation: the reference is copied under the lock, and all
// work on it runs without the lock.

#include <optional>

#include "server/app_state.hpp"

namespace server {

inline std::optional<SharedAnimation> lock_animation(const AppState& state) { return lock_animation(*state.animation); }

}  // namespace server
