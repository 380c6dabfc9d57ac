#pragma once
// A runner of numbered parts for the banded drawing and encoding tests: the
// last part first, half of them on another thread, so a part that depends on
// another's order or thread shows.

#include <cstddef>
#include <functional>
#include <thread>

namespace raster_test {

inline void two_threads(std::size_t n, const std::function<void(std::size_t)>& part) {
    std::thread other([&] {
        for (std::size_t i = n; i-- > 0;)
            if (i % 2) part(i);
    });
    for (std::size_t i = n; i-- > 0;)
        if (i % 2 == 0) part(i);
    other.join();
}

}  // namespace raster_test
