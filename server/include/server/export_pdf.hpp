#pragma once
// The PDF export's document job and the JSON reply of the PDF and player
// exports.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/animdef.hpp"
#include "server/export_events.hpp"
#include "server/pdf_page_cap.hpp"
#include "support/step_error.hpp"

namespace server {

enum class FrameSelection { Cue, CuePlusKey, All };

// The pages of one animation: global frames in increasing order, each once.
// "all" is the whole range; cue and key frames are shifted by their scene's
// start frame.
struct SelectedFrames {
    std::optional<std::uint32_t> all_count;  // set for FrameSelection::All: frames 0..count-1
    std::vector<std::uint32_t> frames;       // otherwise
    std::size_t size() const { return all_count ? *all_count : frames.size(); }
    std::uint32_t operator[](std::size_t i) const { return all_count ? static_cast<std::uint32_t>(i) : frames[i]; }
};
SelectedFrames select_frames(const engine::AnimationDef& animation, FrameSelection selection);

// Reads and parses each scene file, evaluates its selected frames and writes
// one document of all pages to `output` (through a temporary name). Returns
// the output path's text; an error is the first failure itself (the system's
// error of a read or the write, or a refusal), for the caller to word. Pages
// beyond kMaxPdfPages are refused before any frame is evaluated. No selected
// frame at all gives the renderer's one blank page.
support::StepResult<std::string> render_sequence_pdf(std::span<const std::filesystem::path> scene_files,
                                                   FrameSelection selection, const std::filesystem::path& output);

// An image file the package could not be read, with the scene scripts whose
// animations use it.
struct UnreadableImage {
    std::string path;
    std::vector<std::string> scripts;
};

struct ExportResult {
    bool success = false;
    std::optional<std::string> path;
    std::optional<std::string> error;
    std::vector<ScriptWarning> script_warnings;  // written after the rest, only when there are some
    std::optional<UnreadableImage> unreadable_image;  // of a failure, before the warnings
};

// {"success":true,"path":"..."} / {"success":false,"error":"..."}: absent
// members left out. A failure may add "unreadable_image":{"path":...,
// "scripts":[...]}; either may end with "script_warnings".
std::string write_export_result(const ExportResult& result);

}  // namespace server
