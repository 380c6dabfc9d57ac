#pragma once
// Where the reference scene of bench/reference_scene.py is: the one the build
// writes to build/bench/reference/, or the document QS_REFERENCE_SCENE names.

#include <cstdlib>
#include <string>

namespace bench_common {

inline std::string reference_scene_path() {
    const char* path = std::getenv("QS_REFERENCE_SCENE");
    return path ? path : QS_REFERENCE_DIR "/scene.json";
}

}  // namespace bench_common
