#include "player/render_ahead.hpp"

#include <algorithm>
#include <cstring>
#include <exception>
#include <new>
#include <utility>

namespace player {
namespace {

// The frames that `p` steps to next, nearest first, as step_frame moves: up
// to and including the one where it pauses, at most `limit`.
std::vector<std::uint32_t> next_frames(const Playback& p, std::size_t limit) {
    std::vector<std::uint32_t> out;
    Playback ahead = p;
    while (out.size() < limit && !ahead.paused) {
        const std::uint32_t before = ahead.current;
        step_frame(ahead);
        if (ahead.current == before) break;
        out.push_back(ahead.current);
    }
    return out;
}

}  // namespace

// The frames of one round of drawing, handed back one by one as they end.
struct RenderAhead::Batch {
    std::vector<Slot*> slots;
    std::vector<char> finished;  // under the lock, as is the rest
    bool lost = false;           // a frame was not drawn
};

RenderAhead::RenderAhead(Render render, support::PartRunner run_parts, Spare spare, std::size_t max_frames)
    : render_(std::move(render)),
      run_parts_(std::move(run_parts)),
      spare_(std::move(spare)),
      max_frames_(max_frames),
      worker_([this] { work(); }) {}

RenderAhead::~RenderAhead() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    worker_.join();
}

void RenderAhead::follow(const Playback& playback, std::uint32_t width, std::uint32_t height) {
    const std::size_t frame_bytes = std::size_t(width) * height * sizeof(std::uint32_t);
    // A frame being drawn needs its drawing memory as well as its slot.
    const std::size_t limit = frame_bytes == 0 ? 0 : std::min(max_frames_, kMaxBytes / (2 * frame_bytes));
    std::vector<std::uint32_t> targets;
    if (!playback.paused) targets = next_frames(playback, limit);
    {
        std::lock_guard lock(mutex_);
        if (targets == targets_ && width == width_ && height == height_) return;
        targets_ = std::move(targets);
        ++generation_;
        width_ = width;
        height_ = height;
        release_unwanted();
    }
    changed_.notify_all();
}

std::optional<bool> RenderAhead::take(std::uint32_t index, std::uint32_t width, std::uint32_t height,
                                      std::span<std::uint32_t> out) {
    if (out.size() != std::size_t(width) * height) return std::nullopt;
    std::unique_lock lock(mutex_);
    // A frame being drawn is nearly done; drawing it again would take longer.
    changed_.wait(lock, [&] { return find(index, width, height, SlotState::Drawing) == nullptr; });
    Slot* slot = find(index, width, height, SlotState::Ready);
    if (slot == nullptr) return std::nullopt;
    std::memcpy(out.data(), slot->pixels.get(), out.size_bytes());
    slot->state = SlotState::Free;  // its buffer takes a later frame
    return slot->drawn;
}

std::size_t RenderAhead::held_bytes() const {
    std::lock_guard lock(mutex_);
    std::size_t bytes = 0;
    for (const auto& slot : slots_) bytes += slot->capacity * sizeof(std::uint32_t);
    return bytes;
}

std::size_t RenderAhead::ready_frames() const {
    std::lock_guard lock(mutex_);
    return std::size_t(std::ranges::count_if(slots_, [](const auto& s) { return s->state == SlotState::Ready; }));
}

bool RenderAhead::wanted(const Slot& slot) const {
    return slot.width == width_ && slot.height == height_ && std::ranges::find(targets_, slot.index) != targets_.end();
}

// Under the lock: finished frames that will not be shown are dropped, and
// no more buffers are kept than the frames ahead need.
void RenderAhead::release_unwanted() {
    std::size_t taken = 0;
    for (auto& slot : slots_) {
        if (slot->state == SlotState::Ready && !wanted(*slot)) slot->state = SlotState::Free;
        if (slot->state != SlotState::Free) ++taken;
    }
    std::size_t spare = targets_.size() > taken ? targets_.size() - taken : 0;
    std::erase_if(slots_, [&](const std::unique_ptr<Slot>& slot) {
        if (slot->state != SlotState::Free) return false;
        if (spare > 0 && slot->capacity == std::size_t(width_) * height_) {
            --spare;
            return false;
        }
        return true;
    });
}

RenderAhead::Slot* RenderAhead::find(std::uint32_t index, std::uint32_t width, std::uint32_t height,
                                     SlotState state) {
    for (auto& slot : slots_)
        if (slot->state == state && slot->index == index && slot->width == width && slot->height == height)
            return slot.get();
    return nullptr;
}

// Under the lock: a slot for one more frame ahead, or null when the ring is
// full (counting frames still being drawn that are no longer wanted).
RenderAhead::Slot* RenderAhead::free_slot() {
    for (auto& slot : slots_)
        if (slot->state == SlotState::Free) return slot.get();
    if (slots_.size() >= targets_.size()) return nullptr;
    return slots_.emplace_back(std::make_unique<Slot>()).get();
}

void RenderAhead::work() {
    std::unique_lock lock(mutex_);
    while (true) {
        Batch batch;
        try {
            changed_.wait(lock, [&] { return stopping_ || !missing_targets().empty(); });
            if (stopping_) return;
            draw_batch(lock, batch);
        } catch (...) {
            // Whatever failed, the player goes on: the frames not drawn are
            // left to their steps.
            if (!lock.owns_lock()) lock.lock();
            abandon(batch);
        }
        // Out of memory, or a frame that could not be drawn: nothing more
        // until playback moves on, rather than trying again at once.
        if (batch.slots.empty() || batch.lost) {
            const std::uint64_t seen = generation_;
            changed_.wait(lock, [&] { return stopping_ || generation_ != seen; });
        }
    }
}

// Under the lock: the positions in targets_ of the wanted frames the ring
// neither holds nor draws, nearest first; none while it has no room.
std::vector<std::size_t> RenderAhead::missing_targets() {
    std::vector<std::size_t> missing;
    const bool room = std::ranges::any_of(slots_, [](const auto& s) { return s->state == SlotState::Free; }) ||
                      slots_.size() < targets_.size();
    if (!room) return missing;
    for (std::size_t i = 0; i < targets_.size(); ++i) {
        const std::uint32_t index = targets_[i];
        if (!find(index, width_, height_, SlotState::Ready) && !find(index, width_, height_, SlotState::Drawing))
            missing.push_back(i);
    }
    return missing;
}

// Called with the lock held and returns with it held; draws one round.
void RenderAhead::draw_batch(std::unique_lock<std::mutex>& lock, Batch& batch) {
    const std::vector<std::size_t> missing = missing_targets();
    if (missing.empty()) return;
    // Until the ring holds a frame ahead for every spare thread, frames are
    // drawn one at a time, in bands across the spare threads, so the next
    // step never waits long. Further ahead they are drawn whole, one per
    // spare thread, which keeps the threads busiest.
    const std::uint32_t width = width_, height = height_;
    const std::size_t spare = std::max<std::size_t>(1, spare_ ? spare_() : 1);
    const bool soon = missing.front() < std::max<std::size_t>(2, spare);
    const std::size_t count = soon ? 1 : std::min(missing.size(), spare);
    const std::size_t words = std::size_t(width) * height;
    batch.slots.reserve(count);
    batch.finished.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        Slot* slot = free_slot();
        if (slot == nullptr) break;
        if (slot->capacity != words) {
            slot->pixels.reset();
            slot->capacity = 0;
            // Out of memory: the steps draw their frames themselves.
            slot->pixels.reset(new (std::nothrow) std::uint32_t[words]);
            if (!slot->pixels) break;
            slot->capacity = words;
        }
        slot->state = SlotState::Drawing;
        slot->index = targets_[missing[i]];
        slot->width = width;
        slot->height = height;
        batch.slots.push_back(slot);
        batch.finished.push_back(0);
    }
    lock.unlock();

    const support::PartRunner alone;
    auto draw = [&](std::size_t i, const support::PartRunner& run_parts) {
        Slot& slot = *batch.slots[i];
        std::optional<bool> drawn;
        try {
            drawn = render_(slot.index, width, height, {slot.pixels.get(), words}, run_parts);
        } catch (...) {
            // The step draws the frame itself.
        }
        finish(batch, i, drawn);
    };
    if (batch.slots.size() == 1) draw(0, run_parts_);
    else if (!batch.slots.empty()) run_parts_(batch.slots.size(), [&](std::size_t i) { draw(i, alone); });
    lock.lock();
}

// Frame i of the batch has ended: a step waiting for it goes on at once,
// not when the whole batch has. The slot is not touched again afterwards; a
// step may take it and playback drop it.
void RenderAhead::finish(Batch& batch, std::size_t i, std::optional<bool> drawn) {
    {
        std::lock_guard lock(mutex_);
        Slot& slot = *batch.slots[i];
        batch.finished[i] = 1;
        if (drawn) {
            slot.drawn = *drawn;
            slot.state = wanted(slot) ? SlotState::Ready : SlotState::Free;
        } else {
            batch.lost = true;
            slot.state = SlotState::Free;
            slot.pixels.reset();
            slot.capacity = 0;
        }
        release_unwanted();
    }
    changed_.notify_all();
}

// Under the lock, after a failure outside the frames' drawing: the frames
// of the batch that did not end are given up.
void RenderAhead::abandon(Batch& batch) {
    for (std::size_t i = 0; i < batch.slots.size(); ++i) {
        if (batch.finished[i]) continue;
        batch.slots[i]->state = SlotState::Free;
        batch.finished[i] = 1;
    }
    batch.lost = true;
    release_unwanted();
    changed_.notify_all();
}

}  // namespace player
