#pragma once
// The names of the document's forms as its readers' tables hold them, for
// the copies kept outside the engine: the Python module's checks are
// generated from these (python/tools/document_names.cpp).

#include <span>
#include <string_view>
#include <vector>

namespace engine {

// A parameter of a float function: a node id, or a float expression.
struct CallParameterForm {
    std::string_view name;
    bool node = false;
};

// A float function: its "fn" name and its parameters in the array form's order.
struct FloatFunctionForm {
    std::string_view name;
    std::vector<CallParameterForm> parameters;
};

// In index order (the document takes the index for the name).
std::vector<FloatFunctionForm> float_function_forms();
// A layout's "kind" names, in index order.
std::span<const std::string_view> layout_kinds();
// A keyframe's members, in the array form's order.
std::vector<std::string_view> keyframe_members();

}  // namespace engine
