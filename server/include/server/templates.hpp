#pragma once
// The `init` command: a new project directory from the built-in templates.

#include <array>
#include <filesystem>
#include <ostream>
#include <string_view>

#include "support/result.hpp"

namespace server {

struct InitTemplate {
    std::string_view path;  // relative to the project directory, "/" separated
    std::string_view text;
};

// The starter files, in the order `init` writes them.
extern const std::array<InitTemplate, 4> kInitTemplates;

// Created inside the project directory before the files, in this order.
inline constexpr std::array<std::string_view, 2> kInitSubdirectories = {"scenes", "sequences"};

// Creates `path` holding `bytes`, but only if nothing at all is there: an
// existing file, directory or symbolic link (dangling or not) gives false and
// is left alone, also when it appears between any check and the creation.
// The error is the system's message.
support::Result<bool> write_new_file(const std::filesystem::path& path, std::string_view bytes);

// Runs `init` on `directory` (as typed): creates it with its parents and
// subdirectories, writes each template that does not exist yet, and talks
// in coloured lines: progress on `out`, warnings and errors on `err`.
// Returns the exit status: 0 when it ran to its end, 1 after an error line.
int run_init(const std::filesystem::path& directory, std::ostream& out, std::ostream& err);

}  // namespace server
