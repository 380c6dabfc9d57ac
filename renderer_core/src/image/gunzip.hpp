#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace renderer_core::image_detail {

// The inflated content of gzip data (concatenated members included), or
// nothing when it is damaged or inflates to more than `max_bytes`: the
// inflation stops there.
std::optional<std::vector<std::uint8_t>> gunzip(std::span<const std::uint8_t> data, std::uint64_t max_bytes);

}  // namespace renderer_core::image_detail
