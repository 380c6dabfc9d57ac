#pragma once
// A double written as JSON number text that reads back to the same value.

#include <cstdio>
#include <string>

namespace test_common {

inline std::string num(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

}  // namespace test_common
