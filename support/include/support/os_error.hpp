#pragma once
// How a system error reads. A command shows the system's message; the
// project server shows the message followed by " (os error {code})" in every
// reply and event.

#include <string>

namespace support {

enum class OsErrorForm { Message, MessageAndCode };

std::string os_error_text(int code, OsErrorForm form = OsErrorForm::Message);

// A failed file operation: an error of the system (its errno), or a refusal
// of ours that has no code (not a regular file, over a size cap, not UTF-8).
struct FileError {
    int code = 0;         // 0 for a refusal
    std::string refusal;  // why, for a refusal

    static FileError system(int code) { return {code, {}}; }
    static FileError refused(std::string why) { return {0, std::move(why)}; }

    // The system's error in the given form, or the refusal as it stands.
    std::string text(OsErrorForm form = OsErrorForm::Message) const;
};

}  // namespace support
