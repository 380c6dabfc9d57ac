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

// The parts of one run_parts call of a frame being drawn: handed out from
// an atomic index to its drawer and to the threads that help, as the pool
// hands out its parts. Lives on the drawer's stack.
struct RenderAhead::Bands {
    Bands(std::size_t n, const std::function<void(std::size_t)>& fn) : count(n), part(fn) {}
    const std::size_t count;
    const std::function<void(std::size_t)>& part;
    std::atomic<std::size_t> next{0};
    // Under the ring's lock.
    std::size_t helpers = 0;  // inside its parts now
    std::exception_ptr error;
    std::condition_variable helped;

    bool open() const { return next.load(std::memory_order_relaxed) < count; }
    // Runs parts until none is left; the first exception is kept and ends
    // the handing out.
    void run(std::mutex& mutex) {
        for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < count;) {
            try {
                part(i);
            } catch (...) {
                std::lock_guard lock(mutex);
                if (!error) error = std::current_exception();
                next.store(count, std::memory_order_relaxed);
            }
        }
    }
};

std::uint32_t* RenderAhead::allocate_pixels(std::size_t words) {
    constexpr std::size_t huge = std::size_t{2} << 20;
    const std::size_t bytes = (words * sizeof(std::uint32_t) + huge - 1) / huge * huge;
    void* p = std::aligned_alloc(huge, bytes);
    if (p != nullptr) ::madvise(p, bytes, MADV_HUGEPAGE);
    return static_cast<std::uint32_t*>(p);
}

void RenderAhead::release_pixels(std::uint32_t* pixels) { std::free(pixels); }

RenderAhead::RenderAhead(Render render, Spare spare, std::size_t max_frames, StartThread start_thread)
    : render_(std::move(render)),
      spare_(std::move(spare)),
      max_frames_(max_frames),
      start_thread_(std::move(start_thread)) {
    threads_.emplace_back([this] { drawer_thread(); });
}

RenderAhead::~RenderAhead() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    work_.notify_all();
    shown_.notify_all();
    for (auto& thread : threads_) thread.join();
}

// The drawers past the first, when playback goes on with fewer than it may
// have; those that cannot be started are done without.
void RenderAhead::start_drawers() {
    if (started_all_) return;
    started_all_ = true;
    const std::size_t wanted = std::max<std::size_t>(1, spare_ ? spare_() : 1);
    while (threads_.size() < wanted) {
        try {
            if (start_thread_) threads_.push_back(start_thread_([this] { drawer_thread(); }));
            else threads_.emplace_back([this] { drawer_thread(); });
        } catch (...) {
            return;
        }
    }
}

std::size_t RenderAhead::drawers() const { return drawer_count_.load(); }

void RenderAhead::follow(const Playback& playback, std::uint32_t width, std::uint32_t height) {
    const std::size_t frame_bytes = std::size_t(width) * height * sizeof(std::uint32_t);
    const std::size_t limit = frame_bytes == 0 ? 0 : std::min(max_frames_, kMaxBytes / frame_bytes);
    std::vector<std::uint32_t> targets;
    if (!playback.paused) targets = next_frames(playback, limit);
    if (targets.empty()) started_all_ = false;
    else start_drawers();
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
        release_unwanted();
    }
    work_.notify_all();
    shown_.notify_all();
}

std::optional<bool> RenderAhead::take(std::uint32_t index, std::uint32_t width, std::uint32_t height,
                                      std::span<std::uint32_t> out) {
    if (out.size() != std::size_t(width) * height) return std::nullopt;
    std::unique_lock lock(mutex_);
    last_taken_ = std::chrono::steady_clock::now();
    // A frame being drawn is not begun again here, which would only take
    // longer and twice the processor time: its bands are shared instead.
    Slot* slot = nullptr;
    while ((slot = find(index, width, height, SlotState::Ready)) == nullptr) {
        Slot* drawing = find(index, width, height, SlotState::Drawing);
        if (drawing == nullptr && !will_draw(index, width, height)) return std::nullopt;
        if (drawing != nullptr && drawing->bands != nullptr && drawing->bands->open()) help(lock, *drawing->bands);
        else shown_.wait(lock);
    }
    // Shown: not to be drawn again before playback moves on.
    std::erase(targets_, index);
    // Copied without the lock, which the drawers take between their frames.
    slot->state = SlotState::Showing;
    const bool drawn = slot->drawn;
    lock.unlock();
    std::memcpy(out.data(), slot->pixels.get(), out.size_bytes());
    lock.lock();
    slot->state = SlotState::Free;  // its buffer takes a later frame
    release_unwanted();
    lock.unlock();
    work_.notify_all();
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
// (or will be) drawn by the ring's drawers.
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
    slot->started = std::chrono::steady_clock::now();
    slot->index = *next;
    slot->width = width_;
    slot->height = height_;
    return slot;
}

// Under the lock: the nearest frame being drawn with bands left that its
// drawer alone may not have ready by its showing, for a drawer with no frame
// of its own to take: bands drawn on several threads cost more processor
// time than one thread drawing the frame whole. `recheck` is set to when a
// frame now on time would be late, should it not be drawn by then.
RenderAhead::Bands* RenderAhead::bands_to_help(std::chrono::steady_clock::time_point now,
                                               std::optional<std::chrono::steady_clock::time_point>& recheck) const {
    Bands* best = nullptr;
    std::size_t best_at = targets_.size();
    for (const auto& slot : slots_) {
        if (slot->state != SlotState::Drawing || slot->bands == nullptr || !slot->bands->open() ||
            slot->width != width_ || slot->height != height_)
            continue;
        const auto at = std::size_t(std::ranges::find(targets_, slot->index) - targets_.begin());
        if (at >= best_at) continue;
        bool late = period_.count() == 0 || draw_time_.count() == 0;
        if (!late) {
            // Shown about a period after the frame before it, with a quarter
            // of a period left to copy it into the window.
            const auto shown = std::max(last_taken_, now - period_) + period_ * std::int64_t(at + 1) - period_ / 4;
            late = std::max(slot->started + draw_time_, now) > shown;
            if (!late && (!recheck || shown < *recheck)) recheck = shown;
        }
        if (late) {
            best_at = at;
            best = slot->bands;
        }
    }
    return best;
}

// A drawer, from its start to the ring's end, at a priority below the
// thread that shows the frames (and the display server's), as a step that
// waits for a processor comes late. Taking a frame of its own comes first,
// as drawing frames whole is the cheapest way to draw; else it helps with
// the bands of a frame that would be late.
void RenderAhead::drawer_thread() {
    const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
    (void)::setpriority(PRIO_PROCESS, tid, std::max(::getpriority(PRIO_PROCESS, tid), kDrawerNice));
    ++drawer_count_;
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (Slot* slot = frame_to_draw()) {
            draw(lock, *slot);
            continue;
        }
        std::optional<std::chrono::steady_clock::time_point> recheck;
        if (Bands* bands = bands_to_help(std::chrono::steady_clock::now(), recheck)) help(lock, *bands);
        else if (recheck) work_.wait_until(lock, *recheck);
        else work_.wait(lock);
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
    const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started);
    lock.lock();
    if (drawn) {
        // A running mean over about the last eight frames.
        draw_time_ = draw_time_.count() == 0 ? took : (7 * draw_time_ + took) / 8;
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
    shown_.notify_all();
}

// The drawer of `slot` runs the parts, the threads that help beside it;
// returns once every part has ended, raising the first part's exception.
void RenderAhead::run_bands(Slot& slot, std::size_t count, const std::function<void(std::size_t)>& part) {
    if (count <= 1) {
        for (std::size_t i = 0; i < count; ++i) part(i);
        return;
    }
    Bands bands(count, part);
    {
        std::lock_guard lock(mutex_);
        slot.bands = &bands;
    }
    work_.notify_all();
    shown_.notify_all();
    bands.run(mutex_);
    std::unique_lock lock(mutex_);
    slot.bands = nullptr;
    bands.helped.wait(lock, [&] { return bands.helpers == 0; });
    lock.unlock();
    if (bands.error) std::rethrow_exception(bands.error);
}

// Called with the lock held and returns with it held; runs parts of
// another thread's frame until none is left to hand out.
void RenderAhead::help(std::unique_lock<std::mutex>& lock, Bands& bands) {
    ++bands.helpers;
    lock.unlock();
    bands.run(mutex_);
    lock.lock();
    // The frame's drawer waits for this under the lock, so `bands` lives
    // until the notice is given.
    if (--bands.helpers == 0) bands.helped.notify_all();
}

}  // namespace player
