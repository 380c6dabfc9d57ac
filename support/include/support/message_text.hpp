#pragma once
// Messages made of the program's own words and of values from outside
// (paths, command-line words, document text, library and system messages).
// The line breaks of the program's own words are real line breaks; in the
// form shown on a console every outside value has its control and
// line-separator characters escaped, so that no value can end a line of the
// message or forge another.
//
//   auto m = support::format_message("failed to read {}: {}", path.string(), reason);
//   write(m.shown());

#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "support/utf8.hpp"

namespace support {

class MessageText;
namespace message_detail {
MessageText from_forms(std::string raw, std::string shown);
}

class MessageText {
public:
    MessageText() = default;

    // The program's own words, taken as they are in both forms.
    MessageText& own(std::string_view text) {
        raw_ += text;
        shown_ += text;
        return *this;
    }
    // A value from outside: as it is in the raw form, escaped in the shown one.
    MessageText& outside(std::string_view text, EscapeForm form = {}) {
        raw_ += text;
        shown_ += escape_control_characters(text, form);
        return *this;
    }
    MessageText& append(const MessageText& more) {
        raw_ += more.raw_;
        shown_ += more.shown_;
        return *this;
    }

    // The text as built, nothing escaped: for readers that take it as data
    // (the body of an HTTP answer, a comparison).
    const std::string& raw() const { return raw_; }
    // The text for a console.
    const std::string& shown() const { return shown_; }

private:
    friend MessageText message_detail::from_forms(std::string raw, std::string shown);
    std::string raw_;
    std::string shown_;
};

namespace message_detail {

inline MessageText from_forms(std::string raw, std::string shown) {
    MessageText m;
    m.raw_ = std::move(raw);
    m.shown_ = std::move(shown);
    return m;
}

template <typename T>
constexpr bool kKeptAsIs = std::is_arithmetic_v<T> && !std::is_same_v<T, char>;

// One argument in the raw form: a message's raw text, anything else as given.
template <typename T>
decltype(auto) raw_part(const T& value) {
    if constexpr (std::is_same_v<T, MessageText>) {
        return std::string_view(value.raw());
    } else {
        return (value);
    }
}

// One argument in the shown form: a message's shown text; numbers (which
// cannot hold a control character) as given; any other value is from
// outside and escaped.
template <typename T>
auto shown_part(const T& value) {
    if constexpr (std::is_same_v<T, MessageText>) {
        return std::string_view(value.shown());
    } else if constexpr (kKeptAsIs<T>) {
        return value;
    } else {
        return escape_control_characters(fmt::format("{}", value));
    }
}

// What fmt checks the format against: a message stands as its text. A
// message itself has no formatter, so that no caller can print it without
// saying which form.
template <typename T>
using checked_as = std::conditional_t<std::is_same_v<T, MessageText>, std::string_view, T>;

template <typename Tuple>
std::string format_parts(std::string_view format, const Tuple& parts) {
    return std::apply([&](const auto&... p) { return fmt::vformat(format, fmt::make_format_args(p...)); }, parts);
}

}  // namespace message_detail

// A library's message without the line break and blanks it may end with
// (libarchive ends some with "\n"): an outside value whose end is no part of
// what it says.
inline std::string_view library_message(std::string_view text) {
    const std::size_t end = text.find_last_not_of(" \t\r\n\v\f");
    return end == std::string_view::npos ? std::string_view() : text.substr(0, end + 1);
}

// The format of a message whose arguments are `Args`, checked by fmt.
template <typename... Args>
using message_format = fmt::format_string<message_detail::checked_as<Args>...>;

// A message from a format of the program's own (fmt's placeholders) and
// its arguments: a MessageText argument keeps its own parts, numbers are
// shown as they are, and every other argument is a value from outside.
template <typename... Args>
MessageText format_message(message_format<Args...> format, const Args&... args) {
    const fmt::string_view checked = format;
    const std::string_view f(checked.data(), checked.size());
    using RawParts = std::tuple<decltype(message_detail::raw_part(args))...>;
    return message_detail::from_forms(message_detail::format_parts(f, RawParts(message_detail::raw_part(args)...)),
                                      message_detail::format_parts(f, std::make_tuple(message_detail::shown_part(args)...)));
}

}  // namespace support
