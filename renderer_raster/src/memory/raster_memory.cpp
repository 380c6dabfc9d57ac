#include "raster_memory.hpp"

#include <array>

namespace renderer_raster {

KeptLedger& kept_raster_bytes() {
    static KeptLedger* ledger = new KeptLedger(kKeptRasterBytes);  // used until the process ends
    return *ledger;
}

namespace {

// Per site: how many more takings pass before one is refused; negative: none is.
struct Refusals {
    std::array<std::atomic<int>, std::size_t(MemorySite::Count)> counts;
    Refusals() {
        for (auto& c : counts) c.store(-1);
    }
};

std::array<std::atomic<int>, std::size_t(MemorySite::Count)>& refusals() {
    static Refusals* r = new Refusals();  // used until the process ends
    return r->counts;
}

}  // namespace

bool memory_refused(MemorySite site) {
    std::atomic<int>& count = refusals()[std::size_t(site)];
    if (count.load(std::memory_order_relaxed) < 0) return false;
    return count.fetch_sub(1, std::memory_order_relaxed) == 0;
}

void refuse_memory_once(MemorySite site, int nth) { refusals()[std::size_t(site)].store(nth < 0 ? -1 : nth); }

}  // namespace renderer_raster
