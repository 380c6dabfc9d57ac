#pragma once
// The blocking jobs behind GET /frame/{n} and GET /frames: evaluate, draw,
// encode as PNG (and base64 for the list). They run on the runtime's render
// pool; the frames of a list fan out to the shared pool. Each stops early
// once `stop` is set (its client has gone), with an error or fewer frames.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/animdef.hpp"
#include "support/result.hpp"

namespace server {

// The longest range GET /frames and GET /trees build in memory.
inline constexpr std::uint64_t kMaxFrameRange = 10'000;

// from..=to as a list request reads it: "invalid range" when to < from,
// "range too large" past kMaxFrameRange frames.
support::Result<void> check_frame_range(std::uint32_t from, std::uint32_t to);

// "[" item "," item ... "]", each item appended by `write(out, item)`.
template <class Item, class Write>
std::string json_list(const std::vector<Item>& items, Write write) {
    std::string out = "[";
    for (const auto& item : items) {
        if (out.size() > 1) out += ',';
        write(out, item);
    }
    out += ']';
    return out;
}

// max(0.01, s) then min(256, s), each keeping its input when the comparison
// is false, so NaN passes unchanged.
float clamp_scale(float scale);

// No value: global frame numbers; a value: frame numbers local to that scene.
engine::SceneSelector make_selector(std::optional<std::uint32_t> scene);

// Empties the image cache, evaluates, draws, prunes the glyph cache, encodes.
// An evaluation or encoder error is the result's error; a refused frame size
// is raised, as the renderer raises it.
support::Result<std::vector<std::uint8_t>> render_frame_job(const engine::AnimationDef& animation, std::uint32_t frame,
                                                            engine::SceneSelector selector, float scale,
                                                            const std::atomic<bool>& stop);

struct FramePng {
    std::uint32_t n = 0;
    std::string png;  // base64
};

// One frame of a list; nothing when evaluation or encoding failed.
std::optional<FramePng> render_frame_base64(const engine::AnimationDef& animation, std::uint32_t frame,
                                            engine::SceneSelector selector, float scale);

// Every frame of from..=to on the shared pool, collected in frame order; the
// frames that failed are left out, and so are those not begun when `stop`
// was set. Empties the image cache once, first.
std::vector<FramePng> render_frames_job(const engine::AnimationDef& animation, std::uint32_t from, std::uint32_t to,
                                        engine::SceneSelector selector, float scale, const std::atomic<bool>& stop);

// {"n":N,"png":"..."}
void write_frames_item(std::string& out, const FramePng& item);

}  // namespace server
