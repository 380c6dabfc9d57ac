#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace server {

// RFC 4648 base64 with the standard alphabet and "=" padding, written into a
// buffer allocated once at its final size.
std::string base64_encode(std::span<const std::uint8_t> bytes);
// The same text appended to `out`.
void base64_append(std::string& out, std::span<const std::uint8_t> bytes);

}  // namespace server
