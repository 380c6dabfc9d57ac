#pragma once
// How long a test waits for something to happen. A checking build
// (sanitizers, no optimisation) runs the program several times slower, so its
// test preset sets QS_TEST_TIME_SCALE and every deadline stretches by that
// factor; a plain build waits as written.

#include <chrono>
#include <cstdlib>

namespace test_common {

inline double time_scale() {
    static const double scale = [] {
        const char* text = std::getenv("QS_TEST_TIME_SCALE");
        if (!text) return 1.0;
        char* end = nullptr;
        const double value = std::strtod(text, &end);
        return end != text && value >= 1 && value <= 100 ? value : 1.0;
    }();
    return scale;
}

template <class Rep, class Period>
std::chrono::milliseconds scaled(std::chrono::duration<Rep, Period> wait) {
    const auto ms = std::chrono::duration_cast<std::chrono::duration<double, std::milli>>(wait);
    return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(ms.count() * time_scale()));
}

}  // namespace test_common
