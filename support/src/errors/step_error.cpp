/*
 * Renders a step error as text: any context first, the path only in Command form, then the
 * strerror text, which Reply form follows with the error number.
 */
#include "support/step_error.hpp"

#include <cstring>

#include <fmt/format.h>

namespace support {

std::string os_error_text(int code, StepErrorForm form) {
    std::string text = std::strerror(code);
    if (form == StepErrorForm::Reply) text += fmt::format(" (os error {})", code);
    return text;
}

StepError StepError::within(std::string_view before) && {
    // Each call prepends, so the outermost caller's context reads first.
    context.insert(0, before);
    return std::move(*this);
}

std::string StepError::text(StepErrorForm form) const {
    std::string text = context;
    if (form == StepErrorForm::Command && !path.empty()) text += path + ": ";
    text += code != 0 ? os_error_text(code, form) : refusal;
    return text;
}

}  // namespace support
