#pragma once
// The one error line of a failed command: "error: " and the message on
// standard error, after standard output is flushed. The message's own line
// breaks print as line breaks (a TOML error's frame); every value from
// outside in it is shown escaped, so it can never end the message or forge
// a line of its own.

#include <string_view>
#include <utility>

#include "support/message_text.hpp"

namespace server {

void print_error_line(const support::MessageText& message);

// The format is the program's own; the arguments are values from outside
// unless they are messages themselves (support::format_message).
template <typename... Args>
void print_error_line(support::message_format<Args...> format, const Args&... args) {
    print_error_line(support::format_message(format, args...));
}

}  // namespace server
