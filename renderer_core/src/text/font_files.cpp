/*
 * Finds the font files under directories and tells which of them fonts may be registered from.
 * walk_font_dir lists regular files with a depth-first walk over an explicit stack; it follows
 * links and records each directory's device and inode so that none is listed twice.
 * usable_font_files keeps a file from that walk only if it has a font extension, can be read whole
 * and is not WOFF, and it returns those files as absolute paths. directory_identity normalises a
 * directory's spelling so paths can be compared.
 */
#include "font_files.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>

#include "renderer_core/resources.hpp"
#include "support/file_read.hpp"

namespace renderer_core {

std::vector<std::filesystem::path> walk_font_dir(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> result;
    std::vector<std::filesystem::path> stack{dir};
    // Directories already listed, by identity: links may lead back up the tree.
    std::set<std::pair<dev_t, ino_t>> visited;
    // The root is recorded before the walk so that a link leading back to it is not listed again.
    // If the root cannot be stat'ed, the walk still tries to list it.
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) visited.emplace(st.st_dev, st.st_ino);

    while (!stack.empty()) {
        std::filesystem::path current = std::move(stack.back());
        stack.pop_back();
        std::error_code ec;
        std::filesystem::directory_iterator it(current, ec);
        // A directory that cannot be opened is skipped, and an error while listing ends only that
        // directory.
        if (ec) continue;
        for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            std::filesystem::path full = current / it->path().filename();
            // stat, unlike lstat, follows symbolic links, so a link counts as what it points to. A
            // dangling link fails here and is passed on as a file.
            if (::stat(full.c_str(), &st) != 0) {
                result.push_back(std::move(full));  // unreadable metadata: the read reports it
            } else if (S_ISDIR(st.st_mode)) {
                if (visited.emplace(st.st_dev, st.st_ino).second) stack.push_back(std::move(full));
            } else if (S_ISREG(st.st_mode)) {
                result.push_back(std::move(full));
            }
            // FIFOs, sockets and devices are never fonts; reading one could block.
        }
    }
    return result;
}

namespace fonts {

bool has_font_extension(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    // A name with no dot, or whose only dot leads it (".ttf"), has no extension. "Font.TTF" gives
    // "ttf" and is accepted; "font.ttf.bak" gives "bak" and is not.
    if (name.empty() || name == "..") return false;
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return false;
    std::string ext = name.substr(dot + 1);
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c); });
    static constexpr std::array<std::string_view, 6> accepted{"ttf", "otf", "ttc", "otc", "woff", "woff2"};
    return std::find(accepted.begin(), accepted.end(), ext) != accepted.end();
}

support::Result<std::vector<unsigned char>> read_font_file(const std::filesystem::path& path) {
    auto bytes = support::read_whole_file_bytes(path, support::kFontFileLimit);
    if (!bytes) return std::unexpected(bytes.error().text());
    return std::move(*bytes);
}

bool is_woff_data(const std::vector<unsigned char>& bytes) {
    if (bytes.size() < 4) return false;
    const std::string_view tag(reinterpret_cast<const char*>(bytes.data()), 4);
    return tag == "wOFF" || tag == "wOF2";
}

std::filesystem::path directory_identity(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(dir, ec);
    if (ec) absolute = dir;
    // Each step falls back instead of failing. A failed absolute keeps the input, and a failed
    // weakly_canonical uses the lexical form. Trailing slashes are then stripped, but a lone "/"
    // is kept, so "fonts/" and "./fonts" give the same path.
    std::filesystem::path resolved = std::filesystem::weakly_canonical(absolute, ec);
    if (ec) resolved = absolute.lexically_normal();
    std::string text = resolved.native();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

std::vector<std::filesystem::path> usable_font_files(const std::vector<std::filesystem::path>& dirs) {
    std::vector<std::filesystem::path> files;
    for (const auto& dir : dirs) {
        for (auto& path : walk_font_dir(dir)) {
            if (!has_font_extension(path)) continue;
            // Every font-named file is read whole just to check its first four bytes. A file that
            // cannot be read is dropped without a report. Output follows the order of `dirs`, then
            // the walk's order.
            auto bytes = read_font_file(path);
            if (!bytes || is_woff_data(*bytes)) continue;
            std::error_code ec;
            auto absolute = std::filesystem::absolute(path, ec);
            files.push_back(ec ? std::move(path) : std::move(absolute));
        }
    }
    return files;
}

}  // namespace fonts
}  // namespace renderer_core
