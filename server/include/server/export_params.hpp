#pragma once
// The JSON bodies of the export routes, read as records: an object with keys
// in any order (unknown keys skipped), or an array of the fields in order.

#include <cstdint>
#include <optional>
#include <string>

#include "server/export_pdf.hpp"
#include "server/video_defaults.hpp"
#include "support/json_reader.hpp"

namespace server {

// What both video exports take: the frame size, the file's name and the encoding.
struct VideoExportParams {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::string filename;
    std::uint32_t fps = kDefaultFps;
    std::string codec{kDefaultCodec};
    std::uint32_t crf = kDefaultCrf;
};

struct ExportParams : VideoExportParams {
    std::optional<std::uint32_t> from_frame;
    std::optional<std::uint32_t> to_frame;
    std::optional<std::uint32_t> scene_index;
};

struct ExportSeqVideoParams : VideoExportParams {
    std::string seq_path;
};

struct ExportPdfParams {
    std::string seq_path;
    std::string filename;
    std::uint32_t fps = 0;
    FrameSelection frame_selection = FrameSelection::Cue;
};

struct ExportPlayerParams {
    std::string seq_path;
    std::string filename;
    std::uint32_t fps = 0;
};

support::JsonStatus read_export_params(support::JsonReader& reader, ExportParams& out);
support::JsonStatus read_export_seq_video_params(support::JsonReader& reader, ExportSeqVideoParams& out);
support::JsonStatus read_export_pdf_params(support::JsonReader& reader, ExportPdfParams& out);
support::JsonStatus read_export_player_params(support::JsonReader& reader, ExportPlayerParams& out);

}  // namespace server
