// Image entries: which are unpacked, and how scene documents are pointed at them.

#include <string>

#include "player/load.hpp"
#include "support/json_writer.hpp"
#include "support/relative_path.hpp"

namespace player {

bool is_image_entry_name(std::string_view name) {
    constexpr std::string_view prefix = "images/";
    if (name.size() < prefix.size() || !name.starts_with(prefix) || name.ends_with('/') || name.ends_with('\\')) return false;
    return !support::has_parent_component(name);
}

std::vector<std::pair<std::string, std::string>> image_replacements(const std::map<std::string, std::string>& image_map,
                                                                    const std::filesystem::path& dir) {
    std::vector<std::pair<std::string, std::string>> pairs;
    pairs.reserve(image_map.size());
    for (const auto& [key, entry] : image_map) {
        std::string path = (dir / entry).string();
        for (char& c : path)
            if (c == '\\') c = '/';
        // Written as a JSON string, so a quote or a control character in the
        // path cannot change the document around it.
        std::string replacement;
        support::json::append_string(replacement, path);
        pairs.emplace_back('"' + key + '"', std::move(replacement));
    }
    return pairs;
}

std::string apply_replacements(std::string text, const std::vector<std::pair<std::string, std::string>>& pairs) {
    for (const auto& [pattern, replacement] : pairs) {
        if (text.find(pattern) == std::string::npos) continue;
        std::string out;
        out.reserve(text.size());
        std::size_t from = 0;
        for (std::size_t at; (at = text.find(pattern, from)) != std::string::npos; from = at + pattern.size()) {
            out.append(text, from, at - from);
            out += replacement;
        }
        out.append(text, from, std::string::npos);
        text = std::move(out);
    }
    return text;
}

}  // namespace player
