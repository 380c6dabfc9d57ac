#pragma once
// The play command: a package shown in the "QuillSpar Player" window as a
// slide show that stops at cue frames.

#include <filesystem>

#include "support/result.hpp"

namespace player {

// Loads the package, then runs the window's event loop on the calling
// thread (the main thread, once per process) until the window closes. The
// frames are drawn in bands on the shared pool while it has idle workers,
// and the next ones ahead of their steps. The error is the line the command
// prints after "error: ".
support::Result<void> play_package(const std::filesystem::path& package);

}  // namespace player
