#pragma once
// The project server's shared state: built once by `open`, copied into every
// handler, the token check and every WebSocket connection. A copy shares the
// same four objects.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "engine/animdef.hpp"
#include "server/channels.hpp"
#include "server/config.hpp"

namespace server {

using SharedAnimation = std::shared_ptr<const engine::AnimationDef>;

// The current animation: none until the first successful script run.
struct AnimationSlot {
    std::mutex mutex;
    std::optional<SharedAnimation> current;
};

struct ConfigSlot {
    std::mutex mutex;
    ProjectConfig value;
    // quillspar.toml as it was last read (under `mutex` too): its version,
    // and why it was not taken up when it did not parse, `value` then being
    // the settings from before it.
    std::optional<std::string> file_version;
    std::optional<std::string> file_error;
    // Held while the file is read and taken up, so that two readings never
    // cross; never held together with `mutex` across a wait.
    std::mutex reading;
};

using ConfigSender = BroadcastSender<ProjectConfig>;

struct AppState {
    std::shared_ptr<AnimationSlot> animation;
    std::shared_ptr<ConfigSlot> config;
    ConfigSender config_tx;
    std::shared_ptr<const std::string> token;
};

// The process-wide configuration channel (capacity 4) and its first receiver.
std::pair<ConfigSender, Subscription<ProjectConfig>> new_config_channel();

AppState make_app_state(ProjectConfig config, std::string token);

// The current animation, copied under the lock.
std::optional<SharedAnimation> lock_animation(AnimationSlot& slot);

// Replaces the current animation (the only writer is a successful run).
void store_animation(AnimationSlot& slot, SharedAnimation animation);

ProjectConfig copy_config(ConfigSlot& slot);

}  // namespace server
