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

RenderAhead::RenderAhead(Render render, RunParts run_parts, Spare spare, std::size_t max_frames)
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
        // The wanted frames the ring neither holds nor draws, nearest first.
        std::vector<std::size_t> missing;
        auto find_missing = [&] {
            missing.clear();
            for (std::size_t i = 0; i < targets_.size(); ++i) {
                const std::uint32_t index = targets_[i];
                if (!find(index, width_, height_, SlotState::Ready) && !find(index, width_, height_, SlotState::Drawing))
                    missing.push_back(i);
            }
            const bool room = std::ranges::any_of(slots_, [](const auto& s) { return s->state == SlotState::Free; }) ||
                              slots_.size() < targets_.size();
            return !missing.empty() && room;
        };
        changed_.wait(lock, [&] { return stopping_ || find_missing(); });
        if (stopping_) return;

        // Until the ring holds a frame ahead for every spare thread, frames
        // are drawn one at a time, in bands across the spare threads, so the
        // next step never waits long. Further ahead they are drawn whole, one
        // per spare thread, which keeps the threads busiest.
        const std::uint32_t width = width_, height = height_;
        const std::size_t spare = std::max<std::size_t>(1, spare_ ? spare_(double(height)) : 1);
        const bool soon = missing.front() < std::max<std::size_t>(2, spare);
        const std::size_t batch = soon ? 1 : std::min(missing.size(), spare);
        const std::size_t words = std::size_t(width) * height;
        std::vector<Slot*> slots;
        for (std::size_t i = 0; i < batch; ++i) {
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
            slots.push_back(slot);
        }
        lock.unlock();

        std::vector<char> lost(slots.size(), 0);
        auto draw = [&](std::size_t i, std::size_t bands) {
            Slot& slot = *slots[i];
            try {
                slot.drawn = render_(slot.index, width, height, {slot.pixels.get(), words}, bands);
            } catch (const std::exception&) {
                lost[i] = 1;  // the step draws the frame itself
            }
        };
        if (slots.size() == 1) draw(0, soon ? spare : 1);
        else if (!slots.empty()) run_parts_(slots.size(), [&](std::size_t i) { draw(i, 1); });

        lock.lock();
        for (std::size_t i = 0; i < slots.size(); ++i) {
            Slot& slot = *slots[i];
            slot.state = lost[i] || !wanted(slot) ? SlotState::Free : SlotState::Ready;
            if (lost[i]) {
                slot.pixels.reset();
                slot.capacity = 0;
            }
        }
        release_unwanted();
        changed_.notify_all();
        // Out of memory, or a frame that could not be drawn: nothing more
        // until playback moves on, rather than trying again at once.
        if (slots.empty() || std::ranges::find(lost, 1) != lost.end()) {
            const std::uint64_t seen = generation_;
            changed_.wait(lock, [&] { return stopping_ || generation_ != seen; });
        }
    }
}

}  // namespace player
