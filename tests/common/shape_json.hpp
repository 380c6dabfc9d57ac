#pragma once
// A shape node of a document tree, as JSON: a rectangle, an ellipse or any
// other kind with a box, a fill and an optional stroke.

#include <string>

#include "common/number_text.hpp"

namespace test_common {

inline std::string shape(int id, const char* kind, double x, double y, double w, double h, const char* fill,
                         const char* stroke = nullptr, double stroke_width = 0) {
    return std::string(R"({"id":)") + std::to_string(id) + R"(,"kind":")" + kind + R"(","x":)" + num(x) +
           R"(,"y":)" + num(y) + R"(,"width":)" + num(w) + R"(,"height":)" + num(h) +
           R"(,"z_level":0,"fill_color":)" + (fill ? "\"" + std::string(fill) + "\"" : "null") +
           R"(,"stroke_color":)" + (stroke ? "\"" + std::string(stroke) + "\"" : "null") + R"(,"stroke_width":)" +
           num(stroke_width) + R"(,"alpha":1})";
}

}  // namespace test_common
