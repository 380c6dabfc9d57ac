#include "player/render_ahead.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace player {

namespace {

// The nice value of the threads that draw ahead.
constexpr int kDrawerNice = 5;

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

bool contains(const std::vector<std::uint32_t>& list, std::uint32_t index) {
    return std::ranges::find(list, index) != list.end();
}

}  // namespace

// The bands of one frame being drawn: its drawer hands them out one by one
// to itself and to the drawers that help. Lives on the drawer's stack.
struct RenderAhead::Bands {
    Bands(std::size_t n, const std::function<void(std::size_t)>& fn) : count(n), part(fn) {}
    const std::size_t count;
    const std::function<void(std::size_t)>& part;
    // Under the ring's lock.
    std::size_t next = 0;
    std::size_t helpers = 0;  // inside a band of it now
    std::exception_ptr error;
    std::condition_variable helped;
};

std::uint32_t* RenderAhead::allocate_pixels(std::size_t words) {
    constexpr std::size_t huge = std::size_t{2} << 20;
    const std::size_t bytes = (words * sizeof(std::uint32_t) + huge - 1) / huge * huge;
    void* p = std::aligned_alloc(huge, bytes);
    if (p != nullptr) ::madvise(p, bytes, MADV_HUGEPAGE);
    return static_cast<std::uint32_t*>(p);
}

void RenderAhead::release_pixels(std::uint32_t* pixels) { std::free(pixels); }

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
    // Half the bytes go to slots: a frame cut to fit its slot is drawn in
    // memory of its own first.
    const std::size_t limit = frame_bytes == 0 ? 0 : std::min(max_frames_, kMaxBytes / (2 * frame_bytes));
    std::vector<std::uint32_t> targets;
    if (!playback.paused) targets = next_frames(playback, limit);
    {
        std::lock_guard lock(mutex_);
        if (targets == targets_ && width == width_ && height == height_) return;
        if (width != width_ || height != height_) refused_.clear();
        std::erase_if(refused_, [&](std::uint32_t index) { return !contains(targets, index); });
        targets_ = std::move(targets);
        ++generation_;
        width_ = width;
        height_ = height;
        limit_ = limit;
        period_ = playback.fps == 0 ? std::chrono::nanoseconds(0) : frame_interval(playback.fps);
        if (targets_.empty()) playing_ = false;
        release_unwanted();
    }
    changed_.notify_all();
}

std::optional<bool> RenderAhead::take(std::uint32_t index, std::uint32_t width, std::uint32_t height,
                                      std::span<std::uint32_t> out) {
    if (out.size() != std::size_t(width) * height) return std::nullopt;
    std::unique_lock lock(mutex_);
    // Drawing the frame here as well would only take longer, and twice the
    // processor time.
    changed_.wait(lock, [&] {
        return find(index, width, height, SlotState::Ready) != nullptr ||
               (find(index, width, height, SlotState::Drawing) == nullptr && !will_draw(index, width, height));
    });
    Slot* slot = find(index, width, height, SlotState::Ready);
    if (slot == nullptr) return std::nullopt;
    // Shown: not to be drawn again before playback moves on.
    std::erase(targets_, index);
    // Copied without the lock, which the drawers take between their bands.
    slot->state = SlotState::Showing;
    const bool drawn = slot->drawn;
    lock.unlock();
    std::memcpy(out.data(), slot->pixels.get(), out.size_bytes());
    lock.lock();
    slot->state = SlotState::Free;  // its buffer takes a later frame
    release_unwanted();
    lock.unlock();
    changed_.notify_all();
    return drawn;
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

std::uint64_t RenderAhead::frames_drawn() const {
    std::lock_guard lock(mutex_);
    return drawn_;
}

bool RenderAhead::wanted(const Slot& slot) const {
    return slot.width == width_ && slot.height == height_ && contains(targets_, slot.index);
}

// Under the lock: a frame to be shown at this size that did not raise is
// (or will be) drawn by the ring, whose thread starts drawers whenever
// there are frames to show.
bool RenderAhead::will_draw(std::uint32_t index, std::uint32_t width, std::uint32_t height) const {
    return !stopping_ && width == width_ && height == height_ && contains(targets_, index) &&
           !contains(refused_, index) && out_of_memory_ != generation_;
}

// Under the lock: finished frames that will not be shown are dropped. While
// playing, free buffers of the window's size stay for the frames to come;
// paused, the ring lets go of them all.
void RenderAhead::release_unwanted() {
    for (auto& slot : slots_)
        if (slot->state == SlotState::Ready && !wanted(*slot)) slot->state = SlotState::Free;
    const std::size_t words = std::size_t(width_) * height_;
    std::erase_if(slots_, [&](const std::unique_ptr<Slot>& slot) {
        return slot->state == SlotState::Free && (targets_.empty() || slot->capacity != words);
    });
    // Past the limit (a larger window holds fewer frames), free ones go.
    for (auto it = slots_.begin(); slots_.size() > limit_ && it != slots_.end();) {
        if ((*it)->state == SlotState::Free) it = slots_.erase(it);
        else ++it;
    }
}

RenderAhead::Slot* RenderAhead::find(std::uint32_t index, std::uint32_t width, std::uint32_t height,
                                     SlotState state) const {
    for (auto& slot : slots_)
        if (slot->state == state && slot->index == index && slot->width == width && slot->height == height)
            return slot.get();
    return nullptr;
}

// Under the lock: the nearest frame to show that nobody draws and the ring
// does not hold, in a slot of its own marked as being drawn; null when there
// is none or no room for it.
RenderAhead::Slot* RenderAhead::frame_to_draw() {
    if (out_of_memory_ == generation_) return nullptr;
    const auto next = std::ranges::find_if(targets_, [&](std::uint32_t index) {
        return !contains(refused_, index) && find(index, width_, height_, SlotState::Ready) == nullptr &&
               find(index, width_, height_, SlotState::Drawing) == nullptr;
    });
    if (next == targets_.end()) return nullptr;
    const std::size_t words = std::size_t(width_) * height_;
    Slot* slot = nullptr;
    for (auto& s : slots_)
        if (s->state == SlotState::Free && (slot == nullptr || s->capacity == words)) slot = s.get();
    if (slot == nullptr) {
        if (slots_.size() >= limit_) return nullptr;
        slot = slots_.emplace_back(std::make_unique<Slot>()).get();
    }
    if (slot->capacity != words) {
        slot->pixels.reset();
        slot->capacity = 0;
        slot->pixels.reset(allocate_pixels(words));
        if (!slot->pixels) {
            // Out of memory: the steps draw their frames themselves until
            // playback moves on.
            out_of_memory_ = generation_;
            return nullptr;
        }
        slot->capacity = words;
    }
    slot->state = SlotState::Drawing;
    slot->index = *next;
    slot->width = width_;
    slot->height = height_;
    return slot;
}

// Under the lock: whether the frame `at` places after the next one to show
// may not be drawn in time by its drawer alone. Bands drawn on several
// threads cost more processor time than one thread drawing the frame whole,
// so only such a frame is helped.
bool RenderAhead::needs_help(std::size_t at) const {
    if (period_.count() == 0 || draw_time_.count() == 0) return true;
    // It is shown in about at + 1 periods; twice the usual drawing time
    // leaves room for a slower frame.
    return period_ * std::int64_t(at + 1) < 2 * draw_time_;
}

// Under the lock: the nearest frame to show being drawn with bands left,
// when it needs help, for a drawer that has no frame of its own to take.
RenderAhead::Bands* RenderAhead::bands_to_help() {
    Bands* best = nullptr;
    std::size_t best_at = targets_.size();
    for (const auto& slot : slots_) {
        if (slot->state != SlotState::Drawing || slot->bands == nullptr || slot->bands->next >= slot->bands->count ||
            slot->width != width_ || slot->height != height_)
            continue;
        const auto at = std::size_t(std::ranges::find(targets_, slot->index) - targets_.begin());
        if (at < best_at && needs_help(at)) {
            best_at = at;
            best = slot->bands;
        }
    }
    return best;
}

void RenderAhead::work() {
    std::unique_lock lock(mutex_);
    while (true) {
        changed_.wait(lock, [&] { return stopping_ || !targets_.empty(); });
        if (stopping_) return;
        playing_ = true;
        const std::size_t drawers = std::max<std::size_t>(1, spare_ ? spare_() : 1);
        lock.unlock();
        try {
            run_parts_(drawers, [this](std::size_t) { drawer(); });
        } catch (...) {
            // No threads to be had: this one draws alone until playback
            // pauses (it returns at once when the drawers ran and ended).
            drawer();
        }
        lock.lock();
        // Until playback runs again, as a pause or the last frame ended it.
        changed_.wait(lock, [&] { return stopping_ || !playing_; });
    }
}

// One drawer, for as long as playback runs. A frame being drawn that may
// not be ready in time by its drawer alone is the nearest work: the drawer
// helps with its bands. Else it takes the nearest frame nobody draws, which
// keeps the threads on whole frames, the cheapest way to draw.
void RenderAhead::drawer() {
    // Drawing ahead yields to the thread that shows the frames (and to the
    // display server): a step that waits for a processor comes late.
    // Linux keeps a nice value per thread; the drawing threads keep it.
    thread_local bool yielding = false;
    if (!yielding) {
        const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
        (void)::setpriority(PRIO_PROCESS, tid, std::max(::getpriority(PRIO_PROCESS, tid), kDrawerNice));
        yielding = true;
    }
    std::unique_lock lock(mutex_);
    while (!stopping_ && playing_) {
        if (Bands* bands = bands_to_help()) {
            help(lock, *bands);
        } else if (Slot* slot = frame_to_draw()) {
            draw(lock, *slot);
        } else {
            changed_.wait(lock);
        }
    }
}

// Called with the lock held and returns with it held; draws one frame.
void RenderAhead::draw(std::unique_lock<std::mutex>& lock, Slot& slot) {
    const std::uint32_t index = slot.index, width = slot.width, height = slot.height;
    const std::size_t words = std::size_t(width) * height;
    lock.unlock();
    const auto started = std::chrono::steady_clock::now();
    std::optional<bool> drawn;
    try {
        const support::PartRunner bands = [this, &slot](std::size_t n, const std::function<void(std::size_t)>& part) {
            run_bands(slot, n, part);
        };
        drawn = render_(index, width, height, {slot.pixels.get(), words}, bands);
    } catch (...) {
        // Left to its step, which draws the frame itself.
    }
    const auto took = std::chrono::steady_clock::now() - started;
    lock.lock();
    if (drawn) {
        // A running mean over about the last eight frames.
        draw_time_ = draw_time_.count() == 0 ? std::chrono::duration_cast<std::chrono::nanoseconds>(took)
                                             : (7 * draw_time_ + std::chrono::duration_cast<std::chrono::nanoseconds>(took)) / 8;
        ++drawn_;
        slot.drawn = *drawn;
        slot.state = wanted(slot) ? SlotState::Ready : SlotState::Free;
    } else {
        if (!contains(refused_, index)) refused_.push_back(index);
        slot.state = SlotState::Free;
        slot.pixels.reset();
        slot.capacity = 0;
    }
    release_unwanted();
    changed_.notify_all();
}

// The drawer of `slot` takes its bands in order, free drawers beside it;
// returns once every band has ended, raising the first band's exception.
void RenderAhead::run_bands(Slot& slot, std::size_t count, const std::function<void(std::size_t)>& part) {
    if (count <= 1) {
        for (std::size_t i = 0; i < count; ++i) part(i);
        return;
    }
    Bands bands(count, part);
    std::unique_lock lock(mutex_);
    slot.bands = &bands;
    changed_.notify_all();
    while (bands.next < bands.count) {
        const std::size_t i = bands.next++;
        lock.unlock();
        try {
            part(i);
            lock.lock();
        } catch (...) {
            lock.lock();
            if (!bands.error) bands.error = std::current_exception();
            bands.next = bands.count;
        }
    }
    slot.bands = nullptr;
    bands.helped.wait(lock, [&] { return bands.helpers == 0; });
    lock.unlock();
    if (bands.error) std::rethrow_exception(bands.error);
}

// Called with the lock held and returns with it held; draws one band of
// another drawer's frame.
void RenderAhead::help(std::unique_lock<std::mutex>& lock, Bands& bands) {
    const std::size_t i = bands.next++;
    ++bands.helpers;
    lock.unlock();
    std::exception_ptr error;
    try {
        bands.part(i);
    } catch (...) {
        error = std::current_exception();
    }
    lock.lock();
    if (error) {
        if (!bands.error) bands.error = error;
        bands.next = bands.count;
    }
    // The frame's drawer waits for this under the lock, so `bands` lives
    // until the notice is given.
    if (--bands.helpers == 0) bands.helped.notify_all();
}

}  // namespace player
