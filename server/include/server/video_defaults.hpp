#pragma once
// The video settings taken when none are given: by a project file without
// fps, a run of its scripts, the video exports and `render-video`.

#include <cstdint>
#include <string_view>

namespace server {

inline constexpr std::uint32_t kDefaultFps = 24;
inline constexpr std::uint32_t kDefaultCrf = 23;
inline constexpr std::string_view kDefaultCodec = "h264";

}  // namespace server
