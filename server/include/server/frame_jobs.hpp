#pragma once
// The blocking jobs behind GET /frame/{n} and GET /frames: evaluate, draw,
// encode as PNG (and base64 for the list). They run on the runtime's render
// pool; the frames of a list fan out to the shared pool. Each stops early
// once it is told to (its client has gone), with an error or fewer frames.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/animdef.hpp"
#include "support/result.hpp"

namespace server {

// The longest range GET /frames and GET /trees answer.
inline constexpr std::uint64_t kMaxFrameRange = 10'000;

// from..=to as a list request reads it: "invalid range" when to < from,
// "range too large" past kMaxFrameRange frames.
support::Result<void> check_frame_range(std::uint32_t from, std::uint32_t to);

// What one step of a list reply gives (GET /frames, GET /trees): the JSON of
// its items in list order, each after one byte kept for the separator that
// the reply puts there ('[' before the first item, ',' before the others).
struct ListPart {
    std::vector<std::string> items;
    std::vector<std::uint32_t> frames;  // the frame of each item
    bool last = false;                 // no part follows
    std::optional<std::string> error;  // the list fails here; no part follows
};

// Walks from..=to without stepping past the last u32.
class FrameCursor {
public:
    FrameCursor(std::uint32_t from, std::uint32_t to) : next_(from), to_(to) {}
    bool next(std::uint32_t& frame) {
        if (finished_) return false;
        frame = next_;
        if (next_ == to_) finished_ = true; else ++next_;
        return true;
    }
    bool done() const { return finished_; }  // the last frame has been given
    // The walk goes on from `frame` (of the range) again.
    void rewind(std::uint32_t frame) {
        next_ = frame;
        finished_ = false;
    }

private:
    std::uint32_t next_, to_;
    bool finished_ = false;
};

// True once the list's reader has gone: no further item need be begun.
using ListStopping = std::function<bool()>;

// Gives the parts of one list, each call the next one, of about `bytes` of
// items (at least one item); called one call at a time (on the render
// pool), never again after a last part unless the list was rewound.
using ListParts = std::function<ListPart(const ListStopping& stopping, std::size_t bytes)>;

// The next part begins at `frame` again: the list gave back the items it
// had made from there. Never called while a part is being made.
using ListRewind = std::function<void(std::uint32_t frame)>;

// Evaluates every frame of a list before its reply's status is sent, on the
// render pool (beside the parts, sharing nothing with them): the error the
// list's parts would end in, so that a long list fails with its status as a
// short one does; nothing when every frame evaluates, or once stopping.
using ListCheck = std::function<std::optional<std::string>(const ListStopping& stopping)>;

struct ListJob {
    ListParts parts;
    ListCheck check;  // none: the list has no failure that evaluation finds
    ListRewind rewind;
};

// The parts of a list as one render job (server/render_job.hpp): begun with
// the first part, ended (the glyph cache pruned) with the last part, an
// error or a raised failure, and begun again by a part after that (a list
// rewound); abandoned, without a prune, when the list is dropped before its end.
ListParts list_render_job(ListParts parts);

// max(0.01, s) then min(256, s), each keeping its input when the comparison
// is false, so NaN passes unchanged.
float clamp_scale(float scale);

// No value: global frame numbers; a value: frame numbers local to that scene.
engine::SceneSelector make_selector(std::optional<std::uint32_t> scene);

// Empties the image cache, evaluates, draws and encodes; prunes the glyph
// cache once drawn. An evaluation error is the result's error; a refused
// frame size is raised, as the renderer raises it.
support::Result<std::vector<std::uint8_t>> render_frame_job(const engine::AnimationDef& animation, std::uint32_t frame,
                                                            engine::SceneSelector selector, float scale,
                                                            const std::atomic<bool>& stop);

struct FramePng {
    std::uint32_t n = 0;
    std::string png;  // base64
};

// One frame of a list, its item (as write_frames_item writes it) appended to
// `out` straight from the PNG bytes; false when evaluation failed. A failure
// to draw or encode is raised, as the renderer raises it.
bool render_frames_item(std::string& out, const engine::AnimationDef& animation, std::uint32_t frame,
                        engine::SceneSelector selector, float scale);

// The frames of from..=to in frame order, as parts drawn on the shared pool
// in parallel: one frame first, then as many as fit in the bytes asked for
// by the largest frame so far, up to the pool's threads: so one list holds
// a few parts' frames whatever its length. The frames that failed are
// left out, and so are those not begun once stopping. One render job
// (list_render_job). No check: a frame that does not evaluate is left out.
ListJob frame_list_job(std::shared_ptr<const engine::AnimationDef> animation, std::uint32_t from, std::uint32_t to,
                       engine::SceneSelector selector, float scale);

// {"n":N,"png":"..."}
void write_frames_item(std::string& out, const FramePng& item);

}  // namespace server
