#include "svg_part.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <libxml/tree.h>

#include "gunzip.hpp"
#include "limits.hpp"
#include "svg_read.hpp"

namespace renderer_core::image_detail {

namespace {

bool is_gzip(std::span<const std::uint8_t> bytes) { return bytes.size() >= 2 && bytes[0] == 0x1f && bytes[1] == 0x8b; }

// The text lower-cased with its NULs dropped, so that a UTF-16 or UTF-32
// text reads as its ASCII letters.
std::string folded(std::span<const std::uint8_t> bytes) {
    std::string text;
    text.reserve(bytes.size());
    for (std::uint8_t b : bytes) {
        if (b == 0) continue;
        text.push_back(b >= 'A' && b <= 'Z' ? char(b - 'A' + 'a') : char(b));
    }
    return text;
}

// Whether the ASCII letters of the text are the ones libxml2 reads: it
// begins with markup after any byte order mark, and declares no encoding
// other than those.
bool reads_as_ascii(std::string_view text) {
    for (std::string_view bom : {"\xef\xbb\xbf", "\xfe\xff", "\xff\xfe"})
        if (text.starts_with(bom)) {
            text.remove_prefix(bom.size());
            break;
        }
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos || text[first] != '<') return false;
    if (!text.substr(first).starts_with("<?xml")) return true;
    const std::string_view decl = text.substr(first, text.find("?>", first) - first);
    const std::size_t at = decl.find("encoding");
    if (at == std::string_view::npos) return true;
    const std::size_t open = decl.find_first_of("\"'", at);
    if (open == std::string_view::npos) return false;
    const std::size_t close = decl.find(decl[open], open + 1);
    if (close == std::string_view::npos) return false;
    const std::string_view name = decl.substr(open + 1, close - open - 1);
    constexpr std::array<std::string_view, 9> kAscii{"utf-8",      "utf8",     "utf-16", "utf-16le", "utf-16be",
                                                     "iso-8859-1", "latin1",   "us-ascii", "ascii"};
    return std::find(kAscii.begin(), kAscii.end(), name) != kAscii.end();
}

std::string number(double v) { return fmt::format("{:.17g}", v); }

void set_attribute(xmlNode* node, const char* name, const std::string& value) {
    xmlSetProp(node, reinterpret_cast<const xmlChar*>(name), reinterpret_cast<const xmlChar*>(value.c_str()));
}

}  // namespace

SvgSurfaceUse svg_surface_use(std::span<const std::uint8_t> source) {
    std::optional<std::vector<std::uint8_t>> inflated;
    if (is_gzip(source)) {
        inflated = gunzip(source, kMaxFileBytes);
        if (!inflated) return {};
        source = *inflated;
    }
    const std::string text = folded(source);
    if (!reads_as_ascii(text)) return {};
    auto has = [&](std::string_view s) { return text.find(s) != std::string::npos; };
    const bool hidden = has("&#") || has("<!entity") || has("\\") || has("data:");
    const bool filters = hidden || has("filter");
    // opacity (also within fill-opacity and the like), mask, mix-blend-mode,
    // clip-path, isolation.
    const bool groups = filters || has("opacity") || has("mask") || has("blend") || has("clip-path") || has("isolation");
    return {groups, filters};
}

std::optional<std::vector<std::uint8_t>> svg_part_source(std::span<const std::uint8_t> source, ImageSize natural,
                                                         const SvgPart& part) {
    std::optional<std::vector<std::uint8_t>> inflated;
    if (is_gzip(source)) {
        inflated = gunzip(source, kMaxFileBytes);
        if (!inflated) return std::nullopt;
        source = *inflated;
    }
    SvgXmlRead read = read_svg_xml(source, kMaxFileBytes);
    xmlDoc* doc = read.doc.get();
    xmlNode* root = doc && read.well_formed ? xmlDocGetRootElement(doc) : nullptr;
    if (!root) return std::nullopt;
    xmlNode* outer = xmlNewDocNode(doc, nullptr, reinterpret_cast<const xmlChar*>("svg"), nullptr);
    if (!outer) return std::nullopt;
    xmlSetNs(outer, xmlNewNs(outer, reinterpret_cast<const xmlChar*>("http://www.w3.org/2000/svg"), nullptr));
    set_attribute(outer, "width", number(part.width));
    set_attribute(outer, "height", number(part.height));
    set_attribute(outer, "viewBox", fmt::format("{} {} {} {}", number(part.x), number(part.y), number(part.width),
                                                number(part.height)));
    set_attribute(outer, "preserveAspectRatio", "none");
    // What the document's style sheets give every svg element (a type
    // selector) must not apply twice.
    set_attribute(outer, "style",
                  "opacity:1;filter:none;mask:none;clip-path:none;mix-blend-mode:normal;isolation:auto;overflow:visible");
    xmlDocSetRootElement(doc, outer);
    xmlAddChild(outer, root);
    // The source's root as librsvg places a document drawn with its natural
    // extent: at the origin, over that extent (x and y count only below the
    // top), drawing beyond it as the outermost element does.
    set_attribute(root, "x", "0");
    set_attribute(root, "y", "0");
    set_attribute(root, "width", number(natural.width));
    set_attribute(root, "height", number(natural.height));
    if (!xmlHasProp(root, reinterpret_cast<const xmlChar*>("overflow"))) set_attribute(root, "overflow", "visible");
    return write_svg_xml(doc);
}

}  // namespace renderer_core::image_detail
