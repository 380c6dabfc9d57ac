/*
 * Re-reads the project config when its version on disk has changed, or on every call when asked
 * to, and publishes the result. Readers are serialized by slot.reading, while slot.mutex guards
 * only the stored version, value and error. A good load registers its font directories, stores the
 * value and sends it on config_tx. A failed load keeps the previous value and records only the
 * error and the new version. config_state_json reports the stored settings and that error as JSON.
 */
#include "server/config_reload.hpp"

#include "renderer_core/resources.hpp"
#include "server/file_ops.hpp"
#include "server/served_error.hpp"
#include "support/json_writer.hpp"
#include "support/log.hpp"

namespace server {

support::StepResult<void> take_up_project_config(AppState& state, bool always) {
    ConfigSlot& slot = *state.config;
    // Held across the whole check and load, so two callers never both load one change; slot.mutex
    // stays free meanwhile for config_state_json.
    std::lock_guard reading(slot.reading);
    const std::filesystem::path file{std::string(kConfigFileName)};
    const std::optional<std::string> version = project_file_version(file);
    std::optional<std::string> known;
    {
        std::lock_guard lock(slot.mutex);
        known = slot.file_version;
    }
    // A missing file gives no version, so when the stored one is also empty nothing is reloaded.
    if (!always && version == known) return {};

    auto config = load_project_config(file);
    if (config) renderer_core::load_font_directories(std::span<const std::string>(config->font_directories));
    {
        std::lock_guard lock(slot.mutex);
        // Stored even on failure, so a broken file is not parsed and warned about again until it
        // changes.
        slot.file_version = version;
        if (config) {
            slot.value = *config;
            slot.file_error.reset();
        } else {
            slot.file_error = served_error_text(config.error());
        }
    }
    if (!config) {
        if (!always) {
            QS_LOG(Warn, "server::service", "quillspar.toml changed on disk and is not taken up: the settings before it stay",
                   {"error", config.error().text()});
        }
        return std::unexpected(std::move(config.error()));
    }
    if (!always) QS_LOG(Info, "server::service", "quillspar.toml changed on disk: its settings are taken up");
    state.config_tx.send(std::move(*config));
    return {};
}

std::string config_state_json(ConfigSlot& slot) {
    ProjectConfig value;
    std::optional<std::string> error;
    {
        std::lock_guard lock(slot.mutex);
        // Copied under the lock, then written out without holding it.
        value = slot.value;
        error = slot.file_error;
    }
    namespace json = support::json;
    std::string out = "{";
    json::write_u64_field(out, "fps", value.fps);
    json::write_opt_str_field(out, "prologue", value.prologue ? std::optional<std::string_view>(*value.prologue) : std::nullopt);
    json::write_key(out, "font_directories");
    out += "[";
    for (std::size_t i = 0; i < value.font_directories.size(); ++i) {
        if (i) out += ",";
        json::append_string(out, value.font_directories[i]);
    }
    out += "]";
    json::write_opt_str_field(out, "file_error", error ? std::optional<std::string_view>(*error) : std::nullopt);
    return out + "}";
}

}  // namespace server
