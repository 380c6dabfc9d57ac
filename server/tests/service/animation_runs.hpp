#pragma once
// Gives a test server a current animation: a scene script that the python3
// stand-in runs copies a prepared animation document into the tree file, and
// the run is made over a WebSocket as the browser makes it.

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "server_fixture/server_fixture.hpp"

namespace qs_test {

// A scene of `frames` frames, w × h, whose nodes are given as JSON.
inline std::string anim_scene(const std::string& name, int frames, int w, int h, const std::string& roots,
                              const std::string& nodes) {
    return R"({"scene":{"name":")" + name + R"(","frames":)" + std::to_string(frames) +
           R"(,"fill_color":"#ffffff","width":)" + std::to_string(w) + R"(,"height":)" + std::to_string(h) +
           R"(,"children":)" + roots + R"(,"cues":[]},"nodes":)" + nodes + R"(,"info":null})";
}

// A filled rectangle node.
inline std::string anim_rect(int id, const std::string& x, int y, int w, int h, const std::string& colour = "#ff0000",
                             const std::string& extra = "") {
    return R"({"id":)" + std::to_string(id) + R"(,"kind":"rect","x":)" + x + R"(,"y":)" + std::to_string(y) +
           R"(,"width":)" + std::to_string(w) + R"(,"height":)" + std::to_string(h) +
           R"(,"z_level":0,"fill_color":")" + colour +
           R"(","stroke_color":null,"stroke_width":0,"alpha":1)" + extra + "}";
}

// Two scenes: "a" (10 frames, 40 × 30, a red square) and "b" (6 frames,
// 20 × 10, a blue bar that is hidden before frame 3).
inline std::string two_scene_animation() {
    return "[" + anim_scene("a", 10, 40, 30, "[1]", "[" + anim_rect(1, "2", 3, 10, 10) + "]") + "," +
           anim_scene("b", 6, 20, 10, "[5]", "[" + anim_rect(5, "1", 1, 8, 4, "#0000ff", R"(,"start":3)") + "]") +
           "]";
}

// One 8-frame scene whose square's x is keyframed toward a call on a node
// that does not exist: frames 0 to 3 evaluate, later ones fail with
// "node NodeId(99) not found".
inline std::string failing_after_frame_3_animation() {
    const std::string x = R"({"values":[{"frame":0,"value":0,"tr":"L"},{"frame":3,"value":0,"tr":"L"},)"
                          R"({"frame":6,"value":{"fn":"default_width","node":99},"tr":"L"}]})";
    return "[" + anim_scene("s", 8, 40, 30, "[1]", "[" + anim_rect(1, x, 0, 5, 5) + "]") + "]";
}

// Puts the document and its script into the project and runs the script;
// true when the run ended with exit code 0 and a tree message.
inline bool load_animation(ServerProcess& server, const std::string& document, const std::string& stem = "anim") {
    {
        std::ofstream(server.project() / (stem + ".json")) << document;
        std::ofstream(server.project() / (stem + ".py"))
            << "import shutil\nshutil.copyfile(" << '"' << stem << ".json" << '"' << ", OUTPUT)\n";
    }
    WsClient ws(server.port(), server.api("/ws"));
    if (!ws.connected()) return false;
    ws.send_text(R"({"type":"run","path":")" + stem + R"(.py"})");
    auto got = ws.until(R"("type":"done")");
    if (!got) return false;
    bool tree = false;
    for (const auto& m : *got) tree = tree || m.find(R"("type":"tree")") != std::string::npos;
    return tree && got->back() == R"({"type":"done","exit_code":0})";
}

}  // namespace qs_test
