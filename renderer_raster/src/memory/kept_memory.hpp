#pragma once
// Memory handed back for later frames and paints. Taking the first page of
// fresh memory costs a page fault, and for a preview frame or a band's
// offscreen the faults cost more than the drawing, so buffers are reused:
// the smallest kept one that fits is taken. What is kept stays within a
// count and within the bytes a ledger shared by every kind allows (the
// process's, raster_memory.hpp); smaller buffers give way to a larger one
// only when that makes room for it.

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <optional>
#include <vector>

#include "raster_memory.hpp"

namespace renderer_raster {

// `SizeOf` gives a buffer's bytes, read once as it is given; a buffer frees
// itself when destroyed, which happens outside the lock.
template <class Buffer, class SizeOf>
class KeptMemory {
public:
    // At most `max_buffers` buffers, none larger than `max_buffer_bytes`,
    // their bytes counted in `ledger`.
    KeptMemory(std::size_t max_buffers, std::size_t max_buffer_bytes, KeptLedger& ledger = kept_raster_bytes())
        : max_buffers_(max_buffers), max_buffer_bytes_(max_buffer_bytes), ledger_(ledger) {}
    ~KeptMemory() { clear(); }
    KeptMemory(const KeptMemory&) = delete;
    KeptMemory& operator=(const KeptMemory&) = delete;

    // The smallest kept buffer of at least `n` bytes; or none.
    std::optional<Buffer> take(std::size_t n) {
        return take_where([n](const Buffer&, std::size_t size) { return size >= n; });
    }

    // The smallest kept buffer `fits(buffer, bytes)` accepts; or none.
    template <class Fits>
    std::optional<Buffer> take_where(Fits fits) {
        std::lock_guard lock(mutex_);
        auto best = kept_.end();
        for (auto it = kept_.begin(); it != kept_.end(); ++it)
            if (fits(it->buffer, it->size) && (best == kept_.end() || it->size < best->size)) best = it;
        if (best == kept_.end()) return std::nullopt;
        std::optional<Buffer> out(std::move(best->buffer));
        ledger_.remove(best->size);
        kept_.erase(best);
        return out;
    }

    // Keeps `buffer` when it fits within the bounds, if need be in place of
    // smaller kept buffers; otherwise it is freed and nothing kept is.
    void give(Buffer&& buffer) {
        const std::size_t size = SizeOf{}(buffer);
        std::vector<Entry> dropped;
        Entry given{std::move(buffer), size};
        std::lock_guard lock(mutex_);
        const std::size_t bound = ledger_.bound();
        if (size == 0 || size > max_buffer_bytes_ || size > bound) return;
        if (kept_.size() < max_buffers_ && ledger_.add(size)) {
            kept_.push_back(std::move(given));
            return;
        }
        // The smallest buffers, smaller than this one, that would have to go.
        std::vector<std::size_t> order(kept_.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return kept_[a].size < kept_[b].size; });
        std::size_t going = 0, going_bytes = 0;
        const auto room = [&] {
            return kept_.size() - going < max_buffers_ && ledger_.bytes() - going_bytes <= bound - size;
        };
        while (!room() && going < order.size() && kept_[order[going]].size < size) going_bytes += kept_[order[going++]].size;
        if (!room()) return;
        // Those buffers go, then this one is counted (another kind may have
        // taken the room meanwhile: then it is freed, the bound still held).
        std::sort(order.begin(), order.begin() + std::ptrdiff_t(going), std::greater<>());
        for (std::size_t k = 0; k < going; ++k) {
            const std::size_t i = order[k];
            ledger_.remove(kept_[i].size);
            dropped.push_back(std::move(kept_[i]));
            kept_.erase(kept_.begin() + std::ptrdiff_t(i));
        }
        if (!ledger_.add(size)) return;
        kept_.push_back(std::move(given));
    }

    // Lets go of every kept buffer.
    void clear() {
        std::vector<Entry> dropped;
        std::lock_guard lock(mutex_);
        for (const Entry& e : kept_) ledger_.remove(e.size);
        dropped.swap(kept_);
    }

    // The bytes kept here.
    std::size_t bytes() const {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        for (const Entry& e : kept_) n += e.size;
        return n;
    }

private:
    struct Entry {
        Buffer buffer;
        std::size_t size;
    };

    mutable std::mutex mutex_;
    std::vector<Entry> kept_;
    const std::size_t max_buffers_, max_buffer_bytes_;
    KeptLedger& ledger_;
};

}  // namespace renderer_raster
