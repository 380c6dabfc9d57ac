#pragma once
// The error of a step (a file, process, script or export step), carried up
// to the boundary that words it: a command shows it with the path it was on;
// the project server shows a system error's message followed by " (os error
// {code})" in every reply and event.

#include <expected>
#include <string>
#include <string_view>

namespace support {

enum class StepErrorForm { Command, Reply };

std::string os_error_text(int code, StepErrorForm form = StepErrorForm::Command);

// A failed step: an error of the system (its errno), or a refusal of ours
// that has no code (not a regular file, over a size cap, an engine's or an
// encoder's refusal), after the context its callers put before it.
struct StepError {
    int code = 0;         // 0 for a refusal
    std::string refusal;  // why, for a refusal
    std::string context;  // "reading image a.png: ", before the reason in every form
    // The path the operation was on, which a command names before the reason
    // ("{path}: {reason}") and the project server's form leaves out.
    std::string path;

    static StepError system(int code) { return {.code = code}; }
    static StepError refused(std::string why) { return {.refusal = std::move(why)}; }

    // The same error with `before` put before its context.
    StepError within(std::string_view before) &&;

    // The text in the given form: the system's message (and code), or the refusal.
    std::string text(StepErrorForm form = StepErrorForm::Command) const;
};

template <class T>
using StepResult = std::expected<T, StepError>;

}  // namespace support
