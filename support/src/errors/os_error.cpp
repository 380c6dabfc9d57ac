#include "support/os_error.hpp"

#include <cstring>

#include <fmt/format.h>

namespace support {

std::string os_error_text(int code, OsErrorForm form) {
    std::string text = std::strerror(code);
    if (form == OsErrorForm::MessageAndCode) text += fmt::format(" (os error {})", code);
    return text;
}

std::string FileError::text(OsErrorForm form) const { return code != 0 ? os_error_text(code, form) : refusal; }

}  // namespace support
