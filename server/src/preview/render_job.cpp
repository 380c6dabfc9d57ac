#include "server/render_job.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "renderer_core/glyph_cache.hpp"
#include "renderer_core/image_cache.hpp"
#include "renderer_raster/render.hpp"

namespace server {
namespace {

// Kept raster memory is let go once no render job has run for a moment, so
// an idle server holds none, while the job that follows at once (the next
// preview of a scrub, the next tree) takes what the last one kept instead of
// mapping and trimming it afresh.
class IdleRelease {
public:
    void job_began() {
        std::lock_guard lock(mutex_);
        ++running_;
    }
    void job_ended() {
        std::lock_guard lock(mutex_);
        --running_;
        last_end_ = std::chrono::steady_clock::now();
        if (!started_) {
            started_ = true;
            std::thread([this] { run(); }).detach();  // lives as long as the process
        }
        // Woken once per quiet spell, not per job: while it waits out the
        // quiet, it reads the last end when its wait is over.
        if (!timing_) {
            timing_ = true;
            wake_.notify_one();
        }
    }

private:
    static constexpr std::chrono::milliseconds kQuiet{500};

    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return timing_; });
            const auto now = std::chrono::steady_clock::now();
            const auto due = last_end_ + kQuiet;
            if (running_ > 0 || now < due) {
                // Jobs still running look again a quiet spell later.
                wake_.wait_until(lock, running_ > 0 ? now + kQuiet : due);
                continue;
            }
            timing_ = false;
            lock.unlock();
            renderer_raster::release_recycled_frames();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::size_t running_ = 0;
    std::chrono::steady_clock::time_point last_end_{};
    bool timing_ = false;  // a release is due once the jobs have been quiet a while
    bool started_ = false;
};

IdleRelease& idle_release() {
    static IdleRelease* release = new IdleRelease();  // its thread uses it until the process ends
    return *release;
}

}  // namespace

RenderJob::RenderJob(Prune prune) : prune_(prune) {
    renderer_core::clear_image_cache();
    idle_release().job_began();
}

RenderJob::~RenderJob() { end(); }

void RenderJob::restart() { renderer_core::clear_image_cache(); }

void RenderJob::end() {
    if (ended_) return;
    ended_ = true;
    if (prune_ == Prune::Always || complete_) renderer_core::prune_glyph_cache();
    idle_release().job_ended();
}

void RenderJob::abandon() {
    if (ended_) return;
    ended_ = true;
    idle_release().job_ended();
}

}  // namespace server
