#pragma once
// A small open-addressing set of addresses for the cycle guard. It holds only
// the expressions on the current chain of evaluation, so it stays tiny; unlike
// a node-based hash set it allocates nothing once it has grown.

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace engine::detail {

class PointerSet {
public:
    PointerSet() : slots_(16, nullptr) {}

    // Inserts p; false when it was already present.
    bool insert(const void* p) {
        assert(p != nullptr);
        if ((size_ + 1) * 2 > slots_.size()) grow();
        std::size_t i = index_of(p);
        while (slots_[i] != nullptr) {
            if (slots_[i] == p) return false;
            i = (i + 1) & mask();
        }
        slots_[i] = p;
        ++size_;
        return true;
    }

    // Removes p; false when it was absent.
    bool erase(const void* p) {
        std::size_t i = index_of(p);
        while (slots_[i] != p) {
            if (slots_[i] == nullptr) return false;
            i = (i + 1) & mask();
        }
        // Backward-shift deletion keeps every probe chain unbroken without tombstones.
        std::size_t hole = i;
        std::size_t j = i;
        for (;;) {
            j = (j + 1) & mask();
            if (slots_[j] == nullptr) break;
            std::size_t home = index_of(slots_[j]);
            // Move slots_[j] into the hole unless its home lies cyclically in (hole, j].
            bool home_between = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
            if (!home_between) {
                slots_[hole] = slots_[j];
                hole = j;
            }
        }
        slots_[hole] = nullptr;
        --size_;
        return true;
    }

    bool contains(const void* p) const {
        std::size_t i = index_of(p);
        while (slots_[i] != nullptr) {
            if (slots_[i] == p) return true;
            i = (i + 1) & mask();
        }
        return false;
    }

    std::size_t size() const { return size_; }

private:
    std::size_t mask() const { return slots_.size() - 1; }
    std::size_t index_of(const void* p) const {
        auto v = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(p));
        v ^= v >> 33;
        v *= 0xff51afd7ed558ccdULL;
        v ^= v >> 33;
        return static_cast<std::size_t>(v) & mask();
    }
    void grow() {
        std::vector<const void*> old = std::move(slots_);
        slots_.assign(old.size() * 2, nullptr);
        size_ = 0;
        for (const void* p : old)
            if (p != nullptr) insert(p);
    }

    std::vector<const void*> slots_;
    std::size_t size_ = 0;
};

}  // namespace engine::detail
