// The python3 step of the sequence exports: one scene script into one
// animation JSON file.
#include "server/python_json.hpp"

#include <cstdint>
#include <memory>

#include <fmt/format.h>

#include "server/export_sequence.hpp"
#include "server/launcher.hpp"
#include "support/child_run.hpp"
#include "support/log.hpp"
#include "support/temp_dir.hpp"
#include "support/utf8.hpp"

// g++ 12's false warning on coroutine frames (see the guide).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace server {
namespace {

std::string exit_code_text(const support::process::ExitStatus& status) {
    return status.code ? fmt::format("Some({})", *status.code) : std::string("None");
}

bool output_exists(const std::filesystem::path& output) {
    std::error_code ec;
    const auto found = std::filesystem::status(output, ec);
    return !ec && found.type() != std::filesystem::file_type::not_found;
}

// The warnings of a run's standard error, read as it comes: each line that
// does not begin with white space. The first ones are kept whole while they
// fit in `room` bytes; the first that does not, and every later one, are
// only counted.
class WarningLines {
public:
    explicit WarningLines(std::size_t room) : room_(room) {}

    void feed(std::string_view bytes) {
        while (!bytes.empty()) {
            const std::size_t end = bytes.find('\n');
            take(bytes.substr(0, end));
            if (end == std::string_view::npos) return;
            end_line();
            bytes.remove_prefix(end + 1);
        }
    }

    // The warnings kept, then a note of how many were left out.
    std::vector<std::string> finish() {
        if (length_ != 0) end_line();  // a last line without its line feed
        if (left_out_ != 0)
            kept_.push_back(fmt::format("… {} more {} not shown", grouped(left_out_),
                                        left_out_ == 1 ? "warning is" : "warnings are"));
        return std::move(kept_);
    }

private:
    static std::string grouped(std::uint64_t n) {
        std::string digits = std::to_string(n);
        for (std::size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
        return digits;
    }

    void take(std::string_view piece) {
        if (piece.empty()) return;
        if (length_ == 0) first_ = piece.front();
        length_ += piece.size();
        ends_in_return_ = piece.back() == '\r';
        if (first_ == ' ' || first_ == '\t' || full_) return;
        // One byte over the room: a line feed's carriage return may follow.
        if (length_ <= room_ + 1) line_.append(piece);
        else line_.clear();
    }

    void end_line() {
        const std::uint64_t length = length_ - (ends_in_return_ ? 1 : 0);
        const bool warning = length != 0 && first_ != ' ' && first_ != '\t';
        if (warning && !full_ && length <= room_) {
            line_.resize(length);
            kept_.push_back(support::to_valid_utf8(line_));
            room_ -= length;
        } else if (warning) {
            full_ = true;
            ++left_out_;
        }
        line_.clear();
        length_ = 0;
        ends_in_return_ = false;
    }

    std::size_t room_;
    bool full_ = false;  // a warning did not fit: no later one is kept
    std::string line_;   // the line being read, while it may be kept
    std::uint64_t length_ = 0;
    char first_ = 0;
    bool ends_in_return_ = false;
    std::vector<std::string> kept_;
    std::uint64_t left_out_ = 0;
};

}  // namespace

boost::asio::awaitable<support::StepResult<std::vector<std::string>>> run_python_to_json(Runtime& runtime, const std::string& script,
                                                                   const std::optional<std::string>& prologue,
                                                                   const std::filesystem::path& output, std::uint32_t fps) {
    const std::uint64_t run_id = next_run_id();
    QS_LOG(Info, "server::package", "run_python_to_json for player package", {"run_id", run_id}, {"path", script});
    auto options = python_spawn_options(python_command(script, prologue, fps, output));
    if (!options) co_return std::unexpected(std::move(options.error()).within("failed to spawn python3: "));
    auto warning_lines = std::make_shared<WarningLines>(kScriptWarningBytes);
    const support::process::CaptureLimits limits{.keep_stdout = false, .stderr_tail = kPythonStderrTail,
                                                 .stderr_watch = [warning_lines](std::string_view bytes) {
                                                     warning_lines->feed(bytes);
                                                 }};
    auto ran = co_await support::process::async_run(*options, limits);
    if (!ran) co_return std::unexpected(std::move(ran.error()).within("failed to spawn python3: "));
    if (!ran->status.success()) {
        const std::string err = support::to_valid_utf8(ran->err);
        co_return std::unexpected(support::StepError::refused(
            fmt::format("python3 exited with code {}: {}", exit_code_text(ran->status), trim_unicode_white_space(err))));
    }
    auto check = [&output] { return output_exists(output); };
    auto found = co_await runtime.file_step(std::move(check));
    if (found.index() != 0 || !std::get<0>(found))
        co_return std::unexpected(support::StepError::refused("python3 did not produce output file"));
    std::vector<std::string> warnings = warning_lines->finish();
    for (const std::string& warning : warnings) {
        QS_LOG(Warn, "server::package", "scene script warned", {"run_id", run_id}, {"path", script},
               {"warning", warning});
    }
    co_return warnings;
}

boost::asio::awaitable<support::StepResult<std::vector<std::filesystem::path>>> convert_scene_scripts(
    Runtime& runtime, std::span<const std::string> scripts, const std::optional<std::string>& prologue,
    const std::filesystem::path& json_dir, std::uint32_t fps, const std::filesystem::path& temp_dir,
    std::vector<ScriptWarning>* warnings) {
    std::vector<std::filesystem::path> outputs;
    outputs.reserve(scripts.size());
    for (std::size_t i = 0; i < scripts.size(); ++i) {
        const std::filesystem::path output = json_dir / fmt::format("scene_{}.json", i);
        auto ran = co_await run_python_to_json(runtime, scripts[i], prologue, output, fps);
        if (!ran) {
            auto remove = [&temp_dir] {
                support::remove_tree_quietly(temp_dir);
                return 0;
            };
            co_await runtime.file_step(std::move(remove));
            co_return std::unexpected(std::move(ran.error()).within(fmt::format("Failed to process '{}': ", scripts[i])));
        }
        if (warnings) {
            for (std::string& text : *ran) warnings->push_back({scripts[i], std::move(text)});
        }
        outputs.push_back(output);
    }
    co_return outputs;
}

}  // namespace server
