#pragma once
// The play command: a package shown in the "QuillSpar Player" window as a
// slide show that stops at cue frames.

#include <cstddef>
#include <filesystem>
#include <functional>

#include "renderer_raster/render.hpp"
#include "support/result.hpp"

namespace player {

// How frames may be spread over threads: `count(rows)` is the number of
// bands to draw a frame of that many rows in at this moment (below 2: whole),
// `run` runs the bands, `threads` is how many threads `run` has in all.
// Without `count` every frame is drawn whole; with `threads` as well, the
// frames ahead of playback are drawn before their steps.
struct FrameBands {
    std::function<std::size_t(double rows)> count;
    renderer_raster::PartRunner run;
    std::size_t threads = 0;
};

// Loads the package, then runs the window's event loop on the calling
// thread (the main thread, once per process) until the window closes. The
// error is the line the command prints after "error: ".
support::Result<void> play_package(const std::filesystem::path& package, const FrameBands& bands = {});

}  // namespace player
