/*
 * Renders an OS error as text: any context first, the path only in Message form, then the strerror
 * text, which MessageAndCode form follows with the error number.
 */
#include "support/os_error.hpp"

#include <cstring>

#include <fmt/format.h>

namespace support {

std::string os_error_text(int code, OsErrorForm form) {
    std::string text = std::strerror(code);
    if (form == OsErrorForm::MessageAndCode) text += fmt::format(" (os error {})", code);
    return text;
}

OsError OsError::within(std::string_view before) && {
    context.insert(0, before);
    return std::move(*this);
}

std::string OsError::text(OsErrorForm form) const {
    std::string text = context;
    if (form == OsErrorForm::Message && !path.empty()) text += path + ": ";
    // A zero code carries no errno, so the refusal reason is used instead.
    text += code != 0 ? os_error_text(code, form) : refusal;
    return text;
}

}  // namespace support
