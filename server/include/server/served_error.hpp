#pragma once
// How the project server words an error that may be the system's: in every
// reply and event a system error reads as its message followed by
// " (os error {code})". The commands show the message alone (the error's
// plain text).

#include <string>

#include "support/os_error.hpp"

namespace server {

inline std::string served_error_text(const support::OsError& error) {
    return error.text(support::OsErrorForm::MessageAndCode);
}

}  // namespace server
