/*
 * Creates a private temporary directory under the first non-empty of TMPDIR, TMP, TEMP and
 * TEMPDIR, or under /tmp if none is set. The name is either a random mkdtemp suffix or a
 * millisecond-timestamp stem with a counter added on collisions. Each directory is created while
 * interrupt clean-up is held off, and registered once created, so an interrupt between the two
 * steps cannot skip it. remove_tree_quietly deletes a tree, ignores any errors and then
 * unregisters it.
 */
#include "support/temp_dir.hpp"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <sys/stat.h>

#include <fmt/format.h>

#include "support/interrupts.hpp"

namespace support {

std::uint64_t epoch_millis() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    // A clock set before the epoch gives a negative count, which is clamped to 0.
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

std::filesystem::path system_temp_dir() {
    for (const char* name : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') return value;
    }
    return "/tmp";
}

namespace {

StepError failed_at(StepError error, const std::filesystem::path& dir) {
    error.path = dir.string();
    return error;
}

StepResult<std::filesystem::path> create_random_dir(const std::filesystem::path& base, std::string_view prefix) {
    const std::filesystem::path pattern = base / fmt::format("{}XXXXXX", prefix);
    std::string name = pattern.string();
    auto held = interrupts::hold_off_clean_up();
    // mkdtemp rewrites the six X characters in place, so it needs a mutable copy of the pattern.
    if (::mkdtemp(name.data()) == nullptr) return std::unexpected(failed_at(StepError::system(errno), pattern));
    interrupts::register_temporary_path(name);
    return std::filesystem::path(std::move(name));
}

}  // namespace

StepResult<std::filesystem::path> create_temp_dir(std::string_view prefix, TempDirName naming) {
    std::filesystem::path base = system_temp_dir();
    if (naming == TempDirName::Random) return create_random_dir(base, prefix);
    std::string stem = fmt::format("{}{}", prefix, epoch_millis());
    for (unsigned attempt = 0; attempt < 10000; ++attempt) {
        // With stem job5000, the names tried are job5000, job5000-1, job5000-2 and so on up to
        // job5000-9999.
        std::filesystem::path dir = base / (attempt == 0 ? stem : fmt::format("{}-{}", stem, attempt));
        auto held = interrupts::hold_off_clean_up();
        if (::mkdir(dir.c_str(), 0700) == 0) {
            // Only once it is ours: an interrupt must never remove another run's directory.
            interrupts::register_temporary_path(dir);
            return dir;
        }
        if (errno != EEXIST) return std::unexpected(failed_at(StepError::system(errno), dir));
    }
    return std::unexpected(failed_at(StepError::refused("no free temporary directory name"), base / stem));
}

void remove_tree_quietly(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    interrupts::unregister_temporary_path(dir);
}

}  // namespace support
