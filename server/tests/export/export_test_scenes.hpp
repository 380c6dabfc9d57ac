#pragma once
// Animation documents for the export tests: scenes of given sizes, frame
// counts and cues, each with one rectangle sliding across.

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace export_test {

struct SceneSpec {
    std::uint32_t frames = 10;
    std::vector<std::uint32_t> cues;
    std::uint32_t width = 64;
    std::uint32_t height = 48;
    // Frame at which the rectangle appears (a key frame); 0: from the start.
    std::uint32_t rect_start = 0;
};

inline std::string animation_json(const std::vector<SceneSpec>& scenes) {
    std::string out = "[";
    for (std::size_t i = 0; i < scenes.size(); ++i) {
        const SceneSpec& s = scenes[i];
        std::string cues;
        for (std::size_t c = 0; c < s.cues.size(); ++c) cues += (c ? "," : "") + std::to_string(s.cues[c]);
        if (i) out += ",";
        out += fmt::format(
            R"({{"scene":{{"name":"s{}","frames":{},"fill_color":"#204060","width":{},"height":{},"children":[1],"cues":[{}]}},)"
            R"("nodes":[{{"id":1,"kind":"rect","start":{},"x":{{"values":[{{"frame":0,"value":0,"tr":"L"}},{{"frame":{},"value":{},"tr":"L"}}]}},)"
            R"("y":4,"width":8,"height":8,"z_level":0,"fill_color":"#ffcc00","stroke_color":"#000000","stroke_width":0,"alpha":1.0}}]}})",
            i, s.frames, s.width, s.height, cues, s.rect_start, s.frames, s.width);
    }
    return out + "]";
}

inline void write_file(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

}  // namespace export_test
