#pragma once
// What a test allows for a checking build (sanitizers, no optimisation),
// which runs the program several times slower and, with its shadow memory,
// larger. Its test preset sets QS_TEST_TIME_SCALE and QS_TEST_MEMORY_SCALE;
// every deadline and every memory bound stretches by that factor, and a plain
// build keeps them as written.

#include <chrono>
#include <cstddef>
#include <cstdlib>

namespace test_common {

namespace detail {
inline double factor_from_env(const char* name) {
    const char* text = std::getenv(name);
    if (!text) return 1.0;
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    return end != text && value >= 1 && value <= 100 ? value : 1.0;
}
}  // namespace detail

inline double time_scale() {
    static const double scale = detail::factor_from_env("QS_TEST_TIME_SCALE");
    return scale;
}

inline double memory_scale() {
    static const double scale = detail::factor_from_env("QS_TEST_MEMORY_SCALE");
    return scale;
}

template <class Rep, class Period>
std::chrono::milliseconds scaled(std::chrono::duration<Rep, Period> wait) {
    const auto ms = std::chrono::duration_cast<std::chrono::duration<double, std::milli>>(wait);
    return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(ms.count() * time_scale()));
}

// A bound on resident memory (in any unit) for this build.
template <class T>
T scaled_memory(T bound) {
    return static_cast<T>(static_cast<double>(bound) * memory_scale());
}

}  // namespace test_common
