/*
 * Finds the labelled top-level groups of an SVG and rewrites the source so that only one of them
 * shows. scan_svg_layers parses with pugixml to pick out g children of the root that carry a label
 * attribute, then re-reads each one's start tag in the raw bytes at pugixml's offset to record
 * where the name ends and where the style value sits. hide_other_layers splices edits into a copy
 * of those same bytes, in document order: a style value is replaced by hidden_style's output, and
 * a missing style is inserted after the name. The map's offsets hold only for the bytes that were
 * scanned.
 */
#include "svg_layers.hpp"

#include <cstring>
#include <string_view>

#include <pugixml.hpp>

namespace renderer_core {

namespace {

std::string_view local_name(std::string_view qname) {
    auto colon = qname.rfind(':');
    return colon == std::string_view::npos ? qname : qname.substr(colon + 1);
}

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The label of a labelled top-level group: an element named g (any prefix)
// with an attribute named label (any prefix).
std::optional<std::string> layer_label(const pugi::xml_node& node) {
    if (node.type() != pugi::node_element || local_name(node.name()) != "g") return std::nullopt;
    for (const pugi::xml_attribute& a : node.attributes())
        if (local_name(a.name()) == "label") return std::string(a.value());
    return std::nullopt;
}

// Finds the start tag of the element whose name begins at `name_at` and the
// raw value of its style attribute. False when the bytes there are not that
// start tag.
bool scan_start_tag(std::string_view src, std::size_t name_at, std::string_view name, SvgLayerGroup& out) {
    // The offset must point at the name right after '<'. A name_at of 0 is refused before
    // src[name_at - 1] is read.
    if (name_at == 0 || name_at > src.size() || src[name_at - 1] != '<' || src.substr(name_at, name.size()) != name)
        return false;
    std::size_t pos = name_at + name.size();
    out.name_end = pos;
    for (;;) {
        while (pos < src.size() && is_xml_space(src[pos])) ++pos;
        if (pos >= src.size()) return false;
        // '/' covers an empty-element tag. Either way there are no more attributes.
        if (src[pos] == '>' || src[pos] == '/') return true;
        std::size_t attr_begin = pos;
        while (pos < src.size() && !is_xml_space(src[pos]) && src[pos] != '=' && src[pos] != '>' && src[pos] != '/')
            ++pos;
        std::string_view attr = src.substr(attr_begin, pos - attr_begin);
        while (pos < src.size() && is_xml_space(src[pos])) ++pos;
        if (attr.empty() || pos >= src.size() || src[pos] != '=') return false;
        ++pos;
        while (pos < src.size() && is_xml_space(src[pos])) ++pos;
        if (pos >= src.size() || (src[pos] != '"' && src[pos] != '\'')) return false;
        char quote = src[pos++];
        // An XML value cannot hold its own quote, so the next one closes it.
        std::size_t close = src.find(quote, pos);
        if (close == std::string_view::npos) return false;
        // Positions exclude the quotes: for style="a" with the opening quote at 10, the pair is
        // {11, 12}. Only the first style attribute found is kept.
        if (attr == "style" && !out.style_value) out.style_value = std::pair{pos, close};
        pos = close + 1;
    }
}

// Length of the Unicode white-space character at the start of `s`, 0 if none.
std::size_t space_at_start(std::string_view s) {
    if (s.empty()) return 0;
    auto u = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned c0 = u(0);
    if (c0 == ' ' || (c0 >= 0x09 && c0 <= 0x0D)) return 1;
    // U+0085 and U+00A0 are two bytes in UTF-8.
    if (s.size() >= 2 && c0 == 0xC2 && (u(1) == 0x85 || u(1) == 0xA0)) return 2;
    if (s.size() >= 3) {
        unsigned c1 = u(1), c2 = u(2);
        if (c0 == 0xE1 && c1 == 0x9A && c2 == 0x80) return 3;                   // U+1680
        if (c0 == 0xE2 && c1 == 0x80 && (c2 <= 0x8A || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF))
            return 3;                                                           // U+2000-200A, 2028, 2029, 202F
        if (c0 == 0xE2 && c1 == 0x81 && c2 == 0x9F) return 3;                   // U+205F
        if (c0 == 0xE3 && c1 == 0x80 && c2 == 0x80) return 3;                   // U+3000
    }
    return 0;
}

std::size_t space_at_end(std::string_view s) {
    // A suffix counts only when all of it is one space character. For "a\xC2\xA0", the 1-byte
    // suffix gives 0 and the 2-byte suffix gives 2, so 2 is returned.
    for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len)
        if (space_at_start(s.substr(s.size() - len)) == len) return len;
    return 0;
}

std::string_view trim_unicode(std::string_view s) {
    while (std::size_t n = space_at_start(s)) s.remove_prefix(n);
    while (std::size_t n = space_at_end(s)) s.remove_suffix(n);
    return s;
}

// Length of an entity or character reference ("&name;", "&#10;", "&#x20;") at
// the start of `s`, 0 if there is none.
std::size_t reference_at(std::string_view s) {
    // "&x;" is the shortest reference. "&;", or a '&' with no ';' after it, is none.
    if (s.size() < 3 || s[0] != '&') return 0;
    std::size_t semi = s.find(';', 1);
    if (semi == std::string_view::npos || semi == 1) return 0;
    for (std::size_t i = 1; i < semi; ++i) {
        char c = s[i];
        bool name_char = c == '#' || c == '_' || c == '-' || c == '.' || c == ':' || (c >= '0' && c <= '9') ||
                         (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || static_cast<unsigned char>(c) >= 0x80;
        if (!name_char) return 0;
    }
    // The length includes the ';'. "&#59;x" gives 5, so the ';' inside the reference is not taken
    // as a separator.
    return semi + 1;
}

}  // namespace

std::string hidden_style(std::string_view style) {
    std::string out;
    auto keep = [&](std::string_view piece) {
        piece = trim_unicode(piece);
        // Any piece beginning with "display" is dropped, so the appended "display:none" is the
        // only display declaration left.
        if (piece.empty() || piece.starts_with("display")) return;
        out.append(piece);
        out.push_back(';');
    };
    std::size_t begin = 0;
    for (std::size_t i = 0; i < style.size();) {
        // The whole reference is skipped so that its ';' does not end a piece. For example,
        // "fill:red; display:inline" becomes "fill:red;display:none".
        if (std::size_t ref = reference_at(style.substr(i))) {
            i += ref;
        } else if (style[i] == ';') {
            keep(style.substr(begin, i - begin));
            begin = ++i;
        } else {
            ++i;
        }
    }
    keep(style.substr(begin));
    out.append("display:none");
    return out;
}

std::optional<SvgLayerMap> scan_svg_layers(std::span<const std::uint8_t> source) {
    pugi::xml_document doc;
    // Forcing UTF-8 means the offsets pugixml reports are byte offsets into `source`.
    if (!doc.load_buffer(source.data(), source.size(), pugi::parse_default, pugi::encoding_utf8)) return std::nullopt;
    std::string_view src(reinterpret_cast<const char*>(source.data()), source.size());
    SvgLayerMap map;
    for (const pugi::xml_node& child : doc.document_element().children()) {
        std::optional<std::string> label = layer_label(child);
        if (!label) continue;
        SvgLayerGroup group;
        group.label = std::move(*label);
        std::ptrdiff_t at = child.offset_debug();
        // offset_debug is negative when the offset is unknown. One group whose tag cannot be
        // re-read fails the whole scan.
        if (at < 0 || !scan_start_tag(src, static_cast<std::size_t>(at), child.name(), group)) return std::nullopt;
        map.groups.push_back(std::move(group));
    }
    return map;
}

std::vector<std::uint8_t> hide_other_layers(std::span<const std::uint8_t> source, const SvgLayerMap& map,
                                            std::string_view layer) {
    std::string_view src(reinterpret_cast<const char*>(source.data()), source.size());
    std::vector<std::uint8_t> out;
    out.reserve(source.size() + map.groups.size() * 24);
    std::size_t copied = 0;
    // copy_to only moves forward from `copied`, which relies on map.groups being in document
    // order.
    auto copy_to = [&](std::size_t pos) {
        out.insert(out.end(), source.begin() + static_cast<std::ptrdiff_t>(copied),
                   source.begin() + static_cast<std::ptrdiff_t>(pos));
        copied = pos;
    };
    auto append = [&](std::string_view text) { out.insert(out.end(), text.begin(), text.end()); };
    for (const SvgLayerGroup& g : map.groups) {
        // The comparison is byte for byte, and the chosen layer's bytes stay untouched.
        if (g.label == layer) continue;
        if (g.style_value) {
            auto [begin, end] = *g.style_value;
            copy_to(begin);
            append(hidden_style(src.substr(begin, end - begin)));
            // This skips the old value. Its closing quote is copied with the following bytes.
            copied = end;
        } else {
            copy_to(g.name_end);
            // The attribute goes right after the name, ahead of any attributes already there.
            append(" style=\"display:none\"");
        }
    }
    // This copies everything after the last edit.
    copy_to(source.size());
    return out;
}

}  // namespace renderer_core
