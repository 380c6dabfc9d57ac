#include "svg_prescan.hpp"

#include <algorithm>
#include <charconv>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "gunzip.hpp"
#include "limits.hpp"
#include "support/digits.hpp"
#include "svg_filter_limits.hpp"

namespace renderer_core::image_detail {

namespace {

// librsvg's "medium".
constexpr double kDefaultFontSize = 12;
// Bounds stop growing here, so reference cycles that grow them settle.
constexpr double kSaturated = kMaxSvgFontSize * 2;
// Element visits (use targets counted each time) before the scan gives up.
constexpr std::size_t kMaxVisits = 4'000'000;
// Pixels per unit of the largest absolute unit (in, at 96 per inch).
constexpr double kLargestUnit = 96;

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

std::string_view local_name(std::string_view qname) {
    auto colon = qname.rfind(':');
    return colon == std::string_view::npos ? qname : qname.substr(colon + 1);
}

// A font size in terms of the parent's: size = absolute + relative * parent.
// `unknown` marks a value the bound cannot read exactly; its numbers are
// then taken in the largest sense.
struct FontSizeValue {
    double absolute = 0;
    double relative = 0;
};

struct Declarations {
    std::vector<FontSizeValue> values;
    bool refused = false;
};

// A CSS number with an optional unit; the magnitude of every number read,
// for values that are not understood.
struct NumberAndUnit {
    double number;
    std::string unit;
};

std::optional<NumberAndUnit> split_number(std::string_view token) {
    std::string_view s = token;
    if (s.starts_with('+')) s.remove_prefix(1);
    bool negative = s.starts_with('-');
    if (negative) s.remove_prefix(1);
    if (s.empty() || !((s[0] >= '0' && s[0] <= '9') || s[0] == '.')) return std::nullopt;
    double v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
    if (ec == std::errc::result_out_of_range) v = kSaturated;  // overflow: as large as it gets
    else if (ec != std::errc()) return std::nullopt;
    return NumberAndUnit{negative ? -v : v, lower(std::string_view(end, s.data() + s.size() - end))};
}

// The largest reading of a value the bound does not follow exactly.
FontSizeValue largest_reading(double magnitude) {
    magnitude = std::min(std::abs(magnitude), kSaturated);
    return {magnitude * kLargestUnit, std::max(1.0, magnitude)};
}

std::optional<FontSizeValue> unit_value(const NumberAndUnit& n) {
    const double v = std::min(std::abs(n.number), kSaturated);
    if (n.unit.empty() || n.unit == "px") return FontSizeValue{v, 0};
    if (n.unit == "in") return FontSizeValue{v * 96, 0};
    if (n.unit == "cm") return FontSizeValue{v * 96 / 2.54, 0};
    if (n.unit == "mm") return FontSizeValue{v * 96 / 25.4, 0};
    if (n.unit == "q") return FontSizeValue{v * 96 / 101.6, 0};
    if (n.unit == "pt") return FontSizeValue{v * 96 / 72, 0};
    if (n.unit == "pc") return FontSizeValue{v * 96 / 6, 0};
    if (n.unit == "em" || n.unit == "rem") return FontSizeValue{0, v};
    if (n.unit == "ex" || n.unit == "ch") return FontSizeValue{0, v};
    if (n.unit == "%") return FontSizeValue{0, v / 100};
    return std::nullopt;
}

// One font-size value, or one token of the font shorthand.
FontSizeValue read_size_token(std::string_view token) {
    const std::string t = lower(trim(token));
    if (t.empty() || t == "inherit" || t == "unset" || t == "initial" || t == "medium") return {0, 1};
    if (t == "larger") return {0, 1.2};
    if (t == "smaller" || t.ends_with("-small") || t == "small") return {0, 1};
    if (t == "large" || t == "x-large" || t == "xx-large" || t == "xxx-large") return {kDefaultFontSize * 3, 0};
    if (auto n = split_number(t)) {
        if (auto v = unit_value(*n)) return *v;
        return largest_reading(n->number);
    }
    // Not a size (a family name, a style keyword): the parent's size stands.
    double magnitude = 0;
    for (std::size_t i = 0; i < t.size(); ++i)
        if (auto n = split_number(std::string_view(t).substr(i))) magnitude = std::max(magnitude, std::abs(n->number));
    return magnitude > 0 ? largest_reading(magnitude) : FontSizeValue{0, 1};
}

// The sizes a font-size or font value may give; every token of the
// shorthand counts, since only the largest matters.
void read_font_value(std::string_view property, std::string_view value, Declarations& out) {
    if (value.find('&') != std::string_view::npos) {
        out.refused = true;  // an entity the XML scan did not expand
        return;
    }
    if (property == "font-size") {
        out.values.push_back(read_size_token(value));
        return;
    }
    std::size_t i = 0;
    while (i < value.size()) {
        while (i < value.size() && (is_space(value[i]) || value[i] == ',')) ++i;
        std::size_t begin = i;
        while (i < value.size() && !is_space(value[i]) && value[i] != ',') ++i;
        std::string_view token = value.substr(begin, i - begin);
        if (auto slash = token.find('/'); slash != std::string_view::npos) token = token.substr(0, slash);
        if (!token.empty()) out.values.push_back(read_size_token(token));
    }
}

// Font declarations of a style attribute or a style sheet: braces and
// semicolons end declarations, so selectors read as pieces without a font
// property. CSS escapes could spell a property name, so they refuse.
void read_declarations(std::string_view css, Declarations& out) {
    std::string text;
    text.reserve(css.size());
    for (std::size_t i = 0; i < css.size(); ++i) {
        if (css.substr(i, 2) == "/*") {
            std::size_t end = css.find("*/", i + 2);
            if (end == std::string_view::npos) break;
            i = end + 1;
            text.push_back(' ');
            continue;
        }
        text.push_back(css[i] == '{' || css[i] == '}' ? ';' : css[i]);
    }
    if (text.find('\\') != std::string::npos || (lower(text).find("@import") != std::string::npos &&
                                                  lower(text).find("data:") != std::string::npos)) {
        out.refused = true;  // an escape could spell a property; an imported data: sheet is not scanned
        return;
    }
    std::string_view rest = text;
    while (!rest.empty()) {
        std::size_t semi = rest.find(';');
        std::string_view piece = rest.substr(0, semi);
        rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
        std::size_t colon = piece.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string name = lower(trim(piece.substr(0, colon)));
        if (name != "font-size" && name != "font") continue;
        std::string_view value = trim(piece.substr(colon + 1));
        if (auto bang = value.find('!'); bang != std::string_view::npos) value = trim(value.substr(0, bang));
        read_font_value(name, value, out);
    }
}

double size_under(const std::vector<FontSizeValue>& values, double parent) {
    double size = 0;
    for (const FontSizeValue& v : values) size = std::max(size, v.absolute + v.relative * parent);
    return std::min(size, kSaturated);
}

bool has_visible_text(const pugi::xml_node& element) {
    const std::string_view name = local_name(element.name());
    if (name == "style" || name == "script" || name == "title" || name == "desc" || name == "metadata") return false;
    for (const pugi::xml_node& child : element.children()) {
        if (child.type() != pugi::node_pcdata && child.type() != pugi::node_cdata) continue;
        for (const char* p = child.value(); *p; ++p)
            if (!is_space(*p)) return true;
    }
    return false;
}

// Entity declarations whose text could bring markup, a reference or a font
// property into the document.
bool has_risky_entities(std::string_view src) {
    for (std::size_t at = src.find("<!ENTITY"); at != std::string_view::npos; at = src.find("<!ENTITY", at + 8)) {
        std::size_t end = src.find('>', at);
        std::size_t quote = src.find_first_of("\"'", at);
        if (quote == std::string_view::npos || quote > end) continue;  // external: never loaded
        std::size_t close = src.find(src[quote], quote + 1);
        if (close == std::string_view::npos) return true;
        const std::string value = lower(src.substr(quote + 1, close - quote - 1));
        if (value.find_first_of("<&%\\") != std::string::npos || value.find("font") != std::string::npos) return true;
    }
    return false;
}

// Embedded documents (data: URLs) nest at most this deep.
constexpr int kMaxNesting = 4;

std::optional<std::string> refusal_at(std::span<const std::uint8_t> xml, int depth);

using support::hex_value;
int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+' || c == '-') return 62;
    if (c == '/' || c == '_') return 63;
    return -1;
}

// The payload of a data: URL, percent-decoded and, when so marked,
// base64-decoded (characters outside the alphabet skipped). Nothing when
// `url` is not a data: URL.
std::optional<std::vector<std::uint8_t>> data_url_payload(std::string_view url) {
    url = trim(url);
    if (lower(url.substr(0, 5)) != "data:") return std::nullopt;
    const std::size_t comma = url.find(',');
    if (comma == std::string_view::npos) return std::vector<std::uint8_t>{};
    const bool base64 = lower(url.substr(0, comma)).ends_with(";base64");
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = comma + 1; i < url.size(); ++i) {
        if (url[i] == '%' && i + 2 < url.size() && hex_value(url[i + 1]) >= 0 && hex_value(url[i + 2]) >= 0) {
            bytes.push_back(static_cast<std::uint8_t>(hex_value(url[i + 1]) * 16 + hex_value(url[i + 2])));
            i += 2;
        } else {
            bytes.push_back(static_cast<std::uint8_t>(url[i]));
        }
    }
    if (!base64) return bytes;
    std::vector<std::uint8_t> decoded;
    std::uint32_t bits = 0;
    int count = 0;
    for (std::uint8_t c : bytes) {
        const int v = base64_value(static_cast<char>(c));
        if (v < 0) continue;
        bits = bits << 6 | static_cast<std::uint32_t>(v);
        if (++count == 4) {
            decoded.push_back(static_cast<std::uint8_t>(bits >> 16));
            decoded.push_back(static_cast<std::uint8_t>(bits >> 8));
            decoded.push_back(static_cast<std::uint8_t>(bits));
            bits = 0;
            count = 0;
        }
    }
    if (count >= 2) decoded.push_back(static_cast<std::uint8_t>(bits >> (6 * count - 8)));
    if (count == 3) decoded.push_back(static_cast<std::uint8_t>(bits >> 2));
    return decoded;
}

// A document embedded as a data: URL (an <image> of SVG, for one) is drawn by
// librsvg too: it gets the same check. Payloads that are not markup (raster
// images) pass.
std::optional<std::string> embedded_refusal(std::string_view url, int depth) {
    std::optional<std::vector<std::uint8_t>> payload = data_url_payload(url);
    if (!payload) return std::nullopt;
    if (payload->size() >= 2 && (*payload)[0] == 0x1f && (*payload)[1] == 0x8b) {
        payload = gunzip(*payload, kMaxFileBytes);
        if (!payload) return "it embeds a compressed document that does not inflate";
    }
    std::size_t i = 0;
    while (i < payload->size() && (is_space(static_cast<char>((*payload)[i])) || (*payload)[i] >= 0x80)) ++i;
    if (i == payload->size() || (*payload)[i] != '<') return std::nullopt;
    if (depth >= kMaxNesting) return "it embeds documents too deeply to check";
    return refusal_at(*payload, depth + 1);
}

class Scan {
public:
    Scan(const pugi::xml_document& doc, int depth) : doc_(doc), depth_(depth) {}

    std::optional<std::string> run() {
        collect_sheets();
        if (refused_) return "it holds a font declaration that cannot be checked";
        for (const pugi::xpath_node& n : doc_.select_nodes("//*[@id]"))
            ids_.emplace(n.node().attribute("id").value(), n.node());
        push(doc_.document_element(), kDefaultFontSize);
        while (!work_.empty()) {
            auto [node, parent] = work_.back();
            work_.pop_back();
            if (++visits_ > kMaxVisits) return "it has too many references to check";
            visit(node, parent);
            if (refused_) return "it holds a font declaration that cannot be checked";
            if (embedded_) return embedded_;
            if (filter_) return filter_;
            if (too_large_)
                return fmt::format("its text reaches a font size above the {} units librsvg can lay out", kMaxSvgFontSize);
        }
        return std::nullopt;
    }

private:
    struct Work {
        pugi::xml_node node;
        double parent;
    };

    void push(const pugi::xml_node& node, double parent) {
        if (node) work_.push_back({node, parent});
    }

    void collect_sheets() {
        for (const pugi::xpath_node& n : doc_.select_nodes("//*[local-name()='style']")) {
            std::string css;
            for (const pugi::xml_node& child : n.node().children()) css += child.value();
            Declarations d;
            read_declarations(css, d);
            refused_ = refused_ || d.refused;
            sheet_.insert(sheet_.end(), d.values.begin(), d.values.end());
        }
    }

    void visit(const pugi::xml_node& node, double parent) {
        Declarations own;
        for (const pugi::xml_attribute& a : node.attributes()) {
            const std::string_view name = a.name();
            if (name == "font-size" || name == "font") read_font_value(name, a.value(), own);
            else if (name == "style") read_declarations(a.value(), own);
            else if (local_name(name) == "href" && !embedded_) embedded_ = embedded_refusal(a.value(), depth_);
        }
        refused_ = refused_ || own.refused;
        if (!filter_) filter_ = svg_filter_refusal(node);
        // Without a value of its own the element may inherit; the style
        // sheets may apply to it either way.
        if (own.values.empty()) own.values.push_back({0, 1});
        own.values.insert(own.values.end(), sheet_.begin(), sheet_.end());
        const double size = size_under(own.values, parent);
        if (size > kMaxSvgFontSize && has_visible_text(node)) too_large_ = true;

        const std::string_view name = local_name(node.name());
        if (name == "use" || name == "feImage") follow_reference(node, size);
        for (const pugi::xml_node& child : node.children())
            if (child.type() == pugi::node_element) push(child, size);
    }

    // The referenced element is drawn as if it were the child of the use.
    void follow_reference(const pugi::xml_node& node, double size) {
        std::string_view href;
        for (const pugi::xml_attribute& a : node.attributes())
            if (local_name(a.name()) == "href") href = a.value();
        if (!href.starts_with('#')) return;
        auto it = ids_.find(std::string(href.substr(1)));
        if (it == ids_.end()) return;
        double& seen = instanced_[it->second.internal_object()];
        if (size <= seen) return;  // a smaller inherited size cannot give larger text
        seen = size;
        push(it->second, size);
    }

    const pugi::xml_document& doc_;
    const int depth_;
    std::optional<std::string> embedded_;
    std::optional<std::string> filter_;
    std::vector<FontSizeValue> sheet_;
    std::unordered_map<std::string, pugi::xml_node> ids_;
    std::unordered_map<const void*, double> instanced_;
    std::vector<Work> work_;
    std::size_t visits_ = 0;
    bool refused_ = false;
    bool too_large_ = false;
};

}  // namespace

namespace {

std::optional<std::string> refusal_at(std::span<const std::uint8_t> xml, int depth) {
    const std::string_view src(reinterpret_cast<const char*>(xml.data()), xml.size());
    if (has_risky_entities(src)) return "its entity declarations could hide font declarations";
    // NULs dropped: the words of a UTF-16 text are found too.
    std::string text = lower(src);
    std::erase(text, '\0');
    if (text.find("xml-stylesheet") != std::string::npos && text.find("data:") != std::string::npos)
        return "it links a style sheet that cannot be checked";
    pugi::xml_document doc;
    if (!doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_auto)) {
        // librsvg may still read it; without a tree only the absence of any
        // font property, CSS escape, embedded document or checked filter
        // primitive proves it safe.
        if (text.find("font") != std::string::npos || text.find('\\') != std::string::npos ||
            text.find("data:") != std::string::npos)
            return "it could not be checked for font sizes";
        for (const char* name : kCheckedFilterNames)
            if (text.find(name) != std::string::npos) return "it could not be checked for filters";
        return std::nullopt;
    }
    return Scan(doc, depth).run();
}

}  // namespace

std::optional<std::string> svg_prescan_refusal(std::span<const std::uint8_t> xml) { return refusal_at(xml, 0); }

}  // namespace renderer_core::image_detail
