#pragma once
// Helpers shared by the evaluation sources.

#include <string>
#include <utility>

#include "support/result.hpp"

// Evaluates `expr` (a Result) into `var`, returning its error from the
// enclosing function when it failed.
#define QS_EVAL_TRY(var, expr)   \
    auto var = (expr);           \
    if (!var) return std::unexpected(std::move(var.error()))

namespace engine::detail {

// Degrees to radians, as every transform of the engine converts them.
inline constexpr double kDegToRad = 0.017453292519943295;

}  // namespace engine::detail
