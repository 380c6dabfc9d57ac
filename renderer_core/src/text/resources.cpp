#include "renderer_core/resources.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>

#include <fontconfig/fontconfig.h>

#include "font_files.hpp"
#include "font_snapshot.hpp"
#include "resources_state.hpp"
#include "support/log.hpp"

namespace renderer_core {

namespace {

constexpr const char* kTarget = "renderer_core::resources";

// Built once and never destroyed: threads may use it until the process ends.
std::atomic<Resources*> g_resources{nullptr};
std::once_flag g_init_once;
std::atomic<bool> g_init_started{false};

}  // namespace

Resources::Resources() : state_(std::make_unique<State>()) {
    // One snapshot of the system fonts serves text layout and SVG images
    // until fonts are registered.
    FontDatabaseHandle system_fonts = build_font_database({});
    state_->collection = system_fonts;
    state_->collection_generation.store(system_fonts->impl().generation, std::memory_order_release);
    state_->db = std::move(system_fonts);
}

Resources::~Resources() = default;

void Resources::init() {
    std::call_once(g_init_once, [] { g_resources.store(new Resources(), std::memory_order_release); });
}

void Resources::init_in_background() {
    g_init_started.store(true, std::memory_order_release);
    try {
        std::thread([] { init(); }).detach();
        std::thread([] { FcInit(); }).detach();
    } catch (const std::system_error&) {
        // No thread to spare: get() builds the resources on first use.
    }
}

const Resources& Resources::get() {
    const Resources* r = g_resources.load(std::memory_order_acquire);
    if (r) return *r;
    if (!g_init_started.load(std::memory_order_acquire)) throw InternalError(kResourcesNotInitialised);
    // Waits for the background build (call_once blocks until it is done), or
    // runs it here if that thread has not started yet.
    init();
    return *g_resources.load(std::memory_order_acquire);
}

FontDatabaseHandle current_font_database() {
    Resources::State& state = Resources::get().state();
    std::lock_guard lock(state.font_db_mutex);
    return state.db;
}

FontDatabaseHandle build_font_database(std::span<const std::filesystem::path> dirs) {
    return fonts::build_snapshot(fonts::usable_font_files({dirs.begin(), dirs.end()}));
}

bool load_font_directories(std::span<const std::filesystem::path> dirs) {
    Resources::State& state = Resources::get().state();
    // Declared in lock order, so they are released in the reverse order.
    std::unique_lock collection_lock(state.collection_mutex);
    std::unique_lock db_lock(state.font_db_mutex);

    bool any_new = false;
    for (const auto& dir : dirs) {
        // Recorded before the walk: a directory counts as loaded even if
        // nothing in it loads (a missing one too), and every other spelling
        // of it is skipped, so its fonts are registered once.
        // A spelling met before is skipped without resolving it again (a
        // saved quillspar.toml lists the same spellings every time).
        std::error_code ec;
        std::filesystem::path spelled = std::filesystem::absolute(dir, ec);
        if (ec) spelled = dir;
        if (!state.loaded_spellings.insert(spelled).second) continue;
        if (!state.loaded_dirs.insert(fonts::directory_identity(dir)).second) continue;
        any_new = true;

        for (const auto& path : walk_font_dir(dir)) {
            if (!fonts::has_font_extension(path)) continue;
            auto bytes = fonts::read_font_file(path);
            if (!bytes) {
                QS_LOG(Warn, kTarget, support::format_message("failed to load font {}: {}", path.string(), bytes.error()));
                continue;
            }
            // WOFF containers stay unregistered (see is_woff_data); the file still counts as loaded.
            if (!fonts::is_woff_data(*bytes)) {
                std::error_code ec;
                auto absolute = std::filesystem::absolute(path, ec);
                state.registered_files.push_back(ec ? path : absolute);
            }
            QS_LOG(Debug, kTarget, support::format_message("loaded font {}", path.string()));
        }
    }

    if (any_new) {
        FontDatabaseHandle snapshot = fonts::build_snapshot(state.registered_files);
        state.collection = snapshot;
        state.collection_generation.store(snapshot->impl().generation, std::memory_order_release);
        state.db = std::move(snapshot);
    }
    return any_new;
}

bool load_font_directories(std::span<const std::string> dirs) {
    std::vector<std::filesystem::path> paths(dirs.begin(), dirs.end());
    return load_font_directories(std::span<const std::filesystem::path>(paths));
}

}  // namespace renderer_core
