#pragma once
// How the project server's handlers word an error that may be the system's:
// in every HTTP reply and export event a system error reads as its message
// followed by " (os error {code})", and so do a script run's messages and
// log events (the launcher). The steps below them return the error itself,
// and the handler or the run words it once, where it leaves. The commands
// show the message alone (the error's plain text).

#include <string>

#include "support/step_error.hpp"

namespace server {

inline std::string served_error_text(const support::StepError& error) {
    return error.text(support::StepErrorForm::Reply);
}

}  // namespace server
