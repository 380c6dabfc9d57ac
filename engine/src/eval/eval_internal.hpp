#pragma once
// Helpers shared by the evaluation sources.

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "support/result.hpp"

// Evaluates `expr` (a Result) into `var`, returning its error from the
// enclosing function when it failed.
#define QS_EVAL_TRY(var, expr)   \
    auto var = (expr);           \
    if (!var) return std::unexpected(std::move(var.error()))

namespace engine::detail {

// Degrees to radians, as every transform of the engine converts them.
inline constexpr double kDegToRad = 0.017453292519943295;

// Reserves room for up to n results, but never much ahead of what has been
// built: children lists may be long while few of their entries take part.
template <class T>
void reserve_results(std::vector<T>& v, std::size_t n) {
    v.reserve(std::min<std::size_t>(n, 256));
}

}  // namespace engine::detail
