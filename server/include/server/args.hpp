#pragma once
// The command line of `server`: six subcommands, their arguments, the help
// and the usage errors.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "server/video_defaults.hpp"
#include "support/result.hpp"

namespace server {

struct Resolution {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const Resolution&, const Resolution&) = default;
};

namespace command {
struct Open {
    std::uint16_t port = 3000;
    std::optional<std::string> token;
    std::filesystem::path directory;
};
struct RenderPng {
    std::filesystem::path json_path;
    std::filesystem::path output_dir;
    std::optional<std::size_t> threads;
    std::optional<std::vector<std::uint32_t>> frames;
    std::vector<std::filesystem::path> font_dirs;
    std::optional<Resolution> target_resolution;
    bool write_tree = false;
};
struct RenderVideo {
    std::filesystem::path json_path;
    std::filesystem::path output_file;
    std::optional<std::size_t> threads;
    std::vector<std::filesystem::path> font_dirs;
    std::optional<Resolution> target_resolution;
    std::uint32_t fps = kDefaultFps;
    std::string codec{kDefaultCodec};
    std::uint32_t crf = kDefaultCrf;
};
struct RenderPdf {
    std::filesystem::path json_path;
    std::filesystem::path output_file;
    std::optional<std::vector<std::uint32_t>> frames;
    std::vector<std::filesystem::path> font_dirs;
};
struct Init {
    std::filesystem::path directory;
};
struct Play {
    std::filesystem::path package;
};
}  // namespace command

using Command = std::variant<command::Open, command::RenderPng, command::RenderVideo, command::RenderPdf,
                             command::Init, command::Play>;

// What reading a command line gave: a command to run, or text to print and
// a status to end with (help: 0 on stdout; usage errors: 2 on stderr).
struct ParseOutcome {
    std::optional<Command> command;
    int exit_status = 0;
    std::string out;  // for standard output
    std::string err;  // for standard error
};

struct Args {
    Command command;

    // Reads the process command line; prints and ends the process on help and usage errors.
    static Args parse(int argc, char** argv);
};

// Reads `words` (the arguments after the program path) against the declaration.
ParseOutcome parse_command_line(const std::string& program_name, const std::vector<std::string>& words);

// "WxH" to (width, height); the value parser of --target-resolution.
support::Result<Resolution> parse_resolution(std::string_view text);

}  // namespace server
