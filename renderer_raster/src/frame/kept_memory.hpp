#pragma once
// Pixel memory handed back for later frames and paints. Taking the first
// page of fresh memory costs a page fault, and for a preview frame or a
// band's offscreen the faults cost more than the drawing, so buffers are
// reused: the smallest kept one that fits is taken, and what is kept stays
// within a count and a byte bound, smaller buffers giving way to larger ones.

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <optional>
#include <vector>

namespace renderer_raster {

// `SizeOf` gives a buffer's bytes; a buffer frees itself when destroyed,
// which happens outside the lock (what is let go is held until it is left).
template <class Buffer, class SizeOf>
class KeptMemory {
public:
    KeptMemory(std::size_t max_buffers, std::size_t max_bytes) : max_buffers_(max_buffers), max_bytes_(max_bytes) {}

    // The smallest kept buffer of at least `n` bytes; or none.
    std::optional<Buffer> take(std::size_t n) {
        std::lock_guard lock(mutex_);
        auto best = kept_.end();
        for (auto it = kept_.begin(); it != kept_.end(); ++it)
            if (size_of(*it) >= n && (best == kept_.end() || size_of(*it) < size_of(*best))) best = it;
        if (best == kept_.end()) return std::nullopt;
        std::optional<Buffer> out(std::move(*best));
        kept_.erase(best);
        bytes_ -= size_of(*out);
        return out;
    }

    // Keeps `buffer` unless that would pass either bound.
    void give(Buffer&& buffer) {
        const std::size_t size = size_of(buffer);
        std::vector<Buffer> dropped;
        Buffer given = std::move(buffer);
        std::lock_guard lock(mutex_);
        if (size == 0 || size > max_bytes_) return;
        while (!kept_.empty() && (kept_.size() >= max_buffers_ || bytes_ + size > max_bytes_)) {
            auto smallest = std::min_element(kept_.begin(), kept_.end(),
                                             [](const Buffer& a, const Buffer& b) { return size_of(a) < size_of(b); });
            if (size_of(*smallest) >= size) return;
            bytes_ -= size_of(*smallest);
            dropped.push_back(std::move(*smallest));
            kept_.erase(smallest);
        }
        bytes_ += size;
        kept_.push_back(std::move(given));
    }

    // Lets go of every kept buffer.
    void clear() {
        std::vector<Buffer> dropped;
        std::lock_guard lock(mutex_);
        dropped.swap(kept_);
        bytes_ = 0;
    }

private:
    static std::size_t size_of(const Buffer& b) { return SizeOf{}(b); }

    std::mutex mutex_;
    std::vector<Buffer> kept_;
    const std::size_t max_buffers_, max_bytes_;
    std::size_t bytes_ = 0;
};

}  // namespace renderer_raster
