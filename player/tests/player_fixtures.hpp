#pragma once
// Archives and animation documents for the player's tests, built in the
// tests themselves: zip entries of every form the reader must take or
// refuse (deflate, stored, zstd, bad CRC, encrypted flag, links).

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <zstd.h>

#include "player/zip_writer.hpp"

namespace player_test {

// One scene document of `frames` frames on a 64 x 36 canvas filled with `fill`.
inline std::string scene_doc(std::uint32_t frames, const std::vector<std::uint32_t>& cues = {},
                             std::string_view fill = "#ff0000", std::string_view nodes = "",
                             std::string_view children = "") {
    std::string cue_list;
    for (std::size_t i = 0; i < cues.size(); ++i) cue_list += (i ? "," : "") + std::to_string(cues[i]);
    return fmt::format(R"({{"scene":{{"frames":{},"fill_color":"{}","width":64,"height":36,"children":[{}],"cues":[{}]}},"nodes":[{}]}})",
                       frames, fill, children, cue_list, nodes);
}

// An image node over the whole 64 x 36 canvas; `path_json` is the path
// member's JSON value (a string, or keyframes).
inline std::string image_node(int id, std::string_view path_json) {
    return fmt::format(R"({{"id":{},"kind":"image","x":0,"y":0,"width":64,"height":36,"z_level":0,"alpha":1,"path":{},"keep_aspect":false,"children":[]}})",
                       id, path_json);
}

// Several scene documents as one animation (the list form).
inline std::string animation_of(const std::vector<std::string>& scenes) {
    std::string out = "[";
    for (std::size_t i = 0; i < scenes.size(); ++i) out += (i ? "," : "") + scenes[i];
    return out + "]";
}

inline std::string manifest(const std::vector<std::string>& scenes, std::uint32_t fps = 24,
                            std::string_view image_map = "{}") {
    std::string list;
    for (std::size_t i = 0; i < scenes.size(); ++i) list += fmt::format("{}\"{}\"", i ? "," : "", scenes[i]);
    return fmt::format(R"({{"scenes":[{}],"fps":{},"image_map":{}}})", list, fps, image_map);
}

inline player::ZipEntryRecord deflated(std::string name, std::string_view content) {
    player::ZipEntryRecord r;
    r.name = std::move(name);
    r.crc32 = player::crc32_of(content);
    r.uncompressed_size = content.size();
    r.data = player::deflate_raw(content, 6);
    return r;
}

inline player::ZipEntryRecord stored(std::string name, std::string_view content) {
    player::ZipEntryRecord r = deflated(std::move(name), content);
    r.method = player::zip_method_stored;
    r.data = std::string(content);
    return r;
}

inline player::ZipEntryRecord zstd_compressed(std::string name, std::string_view content) {
    player::ZipEntryRecord r = deflated(std::move(name), content);
    r.method = player::zip_method_zstd;
    r.data.resize(ZSTD_compressBound(content.size()));
    r.data.resize(ZSTD_compress(r.data.data(), r.data.size(), content.data(), content.size(), 3));
    return r;
}

inline player::ZipEntryRecord with_bad_crc(player::ZipEntryRecord r) {
    r.crc32 ^= 0x5a5a5a5a;
    return r;
}

inline player::ZipEntryRecord encrypted(player::ZipEntryRecord r) {
    r.flags |= 1;
    return r;
}

// A symbolic link entry pointing at `target`.
inline player::ZipEntryRecord link_entry(std::string name, std::string_view target) {
    player::ZipEntryRecord r = stored(std::move(name), target);
    r.unix_mode = 0120777;
    return r;
}

inline std::string zip_of(const std::vector<player::ZipEntryRecord>& entries) {
    player::ZipWriter zip;
    for (const auto& e : entries)
        if (!zip.add_record(e)) throw std::runtime_error("zip_of: entry refused");
    return *zip.finish();
}

inline void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The names under `dir` that begin with `prefix`.
inline std::vector<std::string> entries_with_prefix(const std::filesystem::path& dir, std::string_view prefix) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec))
        if (e.path().filename().string().starts_with(prefix)) names.push_back(e.path().filename().string());
    return names;
}

}  // namespace player_test
