// Prints python/quillspar/_document_names.py: the float functions with their
// parameters, the layout kinds, the transitions and the keyframe members as
// the document readers' tables hold them, and the renderer's frame pixel cap,
// which the module checks builder arguments against. A test compares the
// file with this program's output, so the module follows the engine.

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "engine/document_forms.hpp"
#include "engine/expr.hpp"
#include "python_text.hpp"
#include "renderer_raster/frame_caps.hpp"

using python_tools::quoted;

namespace {

// A Python tuple of literals: "()", "(a,)", "(a, b)".
std::string tuple_of(const std::vector<std::string>& items) {
    std::string out = "(";
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + items[i];
    return out + (items.size() == 1 ? ",)" : ")");
}

template <class Names>
std::string names_tuple(const Names& names) {
    std::vector<std::string> items;
    for (std::string_view name : names) items.push_back(quoted(name));
    return tuple_of(items);
}

}  // namespace

int main() {
    std::string out =
        "\"\"\"The names of the animation document's forms as the program's readers hold them,\n"
        "and the renderer's frame pixel cap. Written by build/bin/quillspar_document_names:\n"
        "regenerate with `build/bin/quillspar_document_names > "
        "python/quillspar/_document_names.py`.\"\"\"\n\n"
        "# The float functions in index order (the document takes the index too), each\n"
        "# with its parameters in the order of the array form: \"id\" parameters take a\n"
        "# node (or its id), \"float\" ones float expressions.\n"
        "FUNCTIONS = {\n";
    for (const engine::FloatFunctionForm& function : engine::float_function_forms()) {
        std::vector<std::string> parameters;
        for (const engine::CallParameterForm& p : function.parameters)
            parameters.push_back(tuple_of({quoted(p.name), quoted(p.node ? "id" : "float")}));
        out += "    " + quoted(function.name) + ": " + tuple_of(parameters) + ",\n";
    }
    out += "}\n\n";
    out += "LAYOUT_KINDS = " + names_tuple(engine::layout_kinds()) + "\n";
    out += "TRANSITIONS = " + names_tuple(engine::transition_json_names) + "\n";
    out += "KEYFRAME_MEMBERS = " + names_tuple(engine::keyframe_members()) + "\n\n";
    out += "# The renderer refuses a frame of more pixels than this (1 GiB of RGBA).\n";
    out += "MAX_FRAME_PIXELS = " + std::to_string(renderer_raster::max_frame_pixels) + "\n";
    std::fputs(out.c_str(), stdout);
    return 0;
}
