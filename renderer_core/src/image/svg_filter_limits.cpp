#include "svg_filter_limits.hpp"

#include <cstdint>
#include <string>
#include <string_view>

#include "support/utf8.hpp"

namespace renderer_core::image_detail {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }


std::string_view local_name(std::string_view qname) {
    auto colon = qname.rfind(':');
    return colon == std::string_view::npos ? qname : qname.substr(colon + 1);
}

// How many numbers a lenient reading of a number list finds: separators
// and stray characters are skipped, and "1-1" or ".5.5" are two numbers
// each, as librsvg reads them. Never fewer than librsvg finds.
std::size_t count_numbers(std::string_view s) {
    std::size_t count = 0, i = 0;
    while (i < s.size()) {
        std::size_t at = i;
        if (s[at] == '+' || s[at] == '-') ++at;
        const std::size_t int_begin = at;
        while (at < s.size() && is_digit(s[at])) ++at;
        bool digits = at > int_begin;
        if (at + 1 < s.size() && s[at] == '.' && is_digit(s[at + 1])) {
            ++at;
            while (at < s.size() && is_digit(s[at])) ++at;
            digits = true;
        }
        if (!digits) {
            i = at > i ? at : i + 1;
            continue;
        }
        ++count;
        if (at < s.size() && (s[at] == 'e' || s[at] == 'E')) {
            std::size_t exp = at + 1;
            if (exp < s.size() && (s[exp] == '+' || s[exp] == '-')) ++exp;
            if (exp < s.size() && is_digit(s[exp])) {
                at = exp;
                while (at < s.size() && is_digit(s[at])) ++at;
            }
        }
        i = at;
    }
    return count;
}

// Cells of a kernel order ("n" or "x y", integers with an optional sign),
// or nothing when the value is not of that plain form.
std::optional<std::uint64_t> order_cells(std::string_view s) {
    std::uint64_t sides[2] = {0, 0};
    int n = 0;
    std::size_t i = 0;
    auto separator = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ','; };
    while (i < s.size()) {
        while (i < s.size() && separator(s[i])) ++i;
        if (i == s.size()) break;
        if (n == 2) return std::nullopt;
        if (s[i] == '+') ++i;
        const std::size_t begin = i;
        std::uint64_t v = 0;
        while (i < s.size() && is_digit(s[i]) && v < (1u << 20)) v = v * 10 + std::uint64_t(s[i++] - '0');
        if (i == begin || (i < s.size() && !separator(s[i]))) return std::nullopt;
        sides[n++] = v;
    }
    if (n == 0) return std::nullopt;
    return sides[0] * (n == 2 ? sides[1] : sides[0]);
}

// The largest integer any run of digits in `s` spells, saturated.
std::uint64_t largest_integer(std::string_view s) {
    std::uint64_t largest = 0, v = 0;
    for (char c : s) {
        if (is_digit(c)) {
            v = v > (1u << 30) ? v : v * 10 + std::uint64_t(c - '0');
            largest = v > largest ? v : largest;
        } else {
            v = 0;
        }
    }
    return largest;
}

std::optional<std::string> convolve_refusal(const pugi::xml_node& element) {
    std::size_t numbers = 0;
    bool kernel_of_400 = true;
    bool has_order = false;
    for (const pugi::xml_attribute& a : element.attributes()) {
        const std::string_view name = local_name(a.name());
        if (name == "kernelMatrix") {
            const std::size_t n = count_numbers(a.value());
            numbers = n > numbers ? n : numbers;
        } else if (name == "order") {
            has_order = true;
            kernel_of_400 = kernel_of_400 && order_cells(a.value()) == kMaxConvolveKernelNumbers;
        }
    }
    // Without an order the kernel is 3 by 3.
    if (!has_order) kernel_of_400 = false;
    if (numbers >= kMaxConvolveKernelNumbers && !kernel_of_400)
        return "its feConvolveMatrix holds " + std::to_string(kMaxConvolveKernelNumbers) +
               " numbers or more that do not match its order";
    return std::nullopt;
}

std::optional<std::string> turbulence_refusal(const pugi::xml_node& element) {
    for (const pugi::xml_attribute& a : element.attributes())
        if (local_name(a.name()) == "numOctaves" && largest_integer(a.value()) > kMaxTurbulenceOctaves)
            return "its feTurbulence asks for more than " + std::to_string(kMaxTurbulenceOctaves) + " octaves";
    return std::nullopt;
}

}  // namespace

std::optional<std::string> svg_filter_refusal(const pugi::xml_node& element) {
    const std::string_view name = local_name(element.name());
    const bool convolve = support::ascii_iequals(name, "feConvolveMatrix");
    const bool turbulence = support::ascii_iequals(name, "feTurbulence");
    if (!convolve && !turbulence) return std::nullopt;
    // An entity the XML scan did not expand could hold any value.
    for (const pugi::xml_attribute& a : element.attributes())
        if (std::string_view(a.value()).find('&') != std::string_view::npos)
            return "a filter parameter of it cannot be checked";
    return convolve ? convolve_refusal(element) : turbulence_refusal(element);
}

}  // namespace renderer_core::image_detail
