#include "svg_prescan.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "gunzip.hpp"
#include "svg_read.hpp"
#include "support/utf8.hpp"
#include "limits.hpp"
#include "support/digits.hpp"
#include "support/file_read.hpp"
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
// A value the bound cannot read exactly is held as its largest_reading.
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

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The largest magnitude of a number read from any position of `t`, in one
// pass. From inside a run of digits the number read is a tail of the run,
// so the run read whole is the largest of them; after it comes at most one
// fraction (a "." and digits), which adds less than 1. A number with an
// exponent (digits, then "e", then a digit after an optional sign) is taken
// as large as it gets, whatever the exponent says.
double largest_number_within(std::string_view t) {
    double largest = 0;
    std::size_t i = 0;
    while (i < t.size()) {
        if (!is_digit(t[i])) {
            ++i;
            continue;
        }
        const std::size_t begin = i;
        while (i < t.size() && is_digit(t[i])) ++i;
        std::size_t end = i;
        // The digits after a point read with these ones, as one number.
        if (end < t.size() && t[end] == '.') {
            ++end;
            while (end < t.size() && is_digit(t[end])) ++end;
        }
        std::size_t e = end;
        if (e < t.size() && (t[e] == 'e' || t[e] == 'E')) {
            ++e;
            if (e < t.size() && (t[e] == '+' || t[e] == '-')) ++e;
            if (e < t.size() && is_digit(t[e])) return kSaturated;
        }
        // Leading zeros say nothing; more than 15 digits are past any bound.
        std::string_view digits = t.substr(begin, end - begin);
        while (digits.size() > 1 && digits[0] == '0' && is_digit(digits[1])) digits.remove_prefix(1);
        if (digits.ends_with('.')) digits.remove_suffix(1);
        if (std::min(digits.find('.'), digits.size()) > 15) return kSaturated;
        double v = 0;
        std::from_chars(digits.data(), digits.data() + digits.size(), v, std::chars_format::fixed);
        largest = std::max(largest, v);
    }
    return std::min(largest, kSaturated);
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
    const double magnitude = largest_number_within(t);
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

// The largest size a set of values gives under any parent size, built once
// so that each element asks in logarithmic time: the upper envelope of the
// lines absolute + relative * parent.
class LargestSize {
public:
    LargestSize() = default;
    explicit LargestSize(std::vector<FontSizeValue> values) {
        std::sort(values.begin(), values.end(), [](const FontSizeValue& a, const FontSizeValue& b) {
            return a.relative != b.relative ? a.relative < b.relative : a.absolute < b.absolute;
        });
        for (const FontSizeValue& v : values) {
            // Of equal slopes the last (the largest) stands.
            if (!lines_.empty() && lines_.back().relative == v.relative) lines_.pop_back();
            while (lines_.size() >= 2 && hidden(lines_[lines_.size() - 2], lines_.back(), v)) lines_.pop_back();
            lines_.push_back(v);
        }
    }

    double at(double parent) const {
        if (lines_.empty()) return 0;
        std::size_t lo = 0, hi = lines_.size() - 1;
        while (lo < hi) {
            const std::size_t mid = (lo + hi) / 2;
            if (value(lines_[mid + 1], parent) >= value(lines_[mid], parent)) lo = mid + 1;
            else hi = mid;
        }
        return std::min(value(lines_[lo], parent), kSaturated);
    }

private:
    static double value(const FontSizeValue& v, double parent) { return v.absolute + v.relative * parent; }
    // b, between a and c in slope, is nowhere above both.
    static bool hidden(const FontSizeValue& a, const FontSizeValue& b, const FontSizeValue& c) {
        return (a.absolute - c.absolute) * (b.relative - a.relative) <= (a.absolute - b.absolute) * (c.relative - a.relative);
    }

    std::vector<FontSizeValue> lines_;
};

bool has_visible_text(const pugi::xml_node& element) {
    const std::string_view name = local_name(element.name());
    if (name == "style" || name == "script" || name == "title" || name == "desc" || name == "metadata") return false;
    for (const pugi::xml_node& child : element.children()) {
        // An XInclude brings text or elements in from a data: URL.
        if (child.type() == pugi::node_element && local_name(child.name()) == "include") return true;
        if (child.type() != pugi::node_pcdata && child.type() != pugi::node_cdata) continue;
        for (const char* p = child.value(); *p; ++p)
            if (!is_space(*p)) return true;
    }
    return false;
}

// Embedded documents (data: URLs) nest at most this deep, and one document
// checks at most so many of them (payloads that hold an element) and reads
// so many bytes of URLs and inflated payloads.
constexpr int kMaxNesting = 4;
constexpr std::size_t kMaxEmbeddedDocuments = 4096;
constexpr std::uint64_t kMaxEmbeddedBytes = 4 * kMaxFileBytes;

struct EmbeddedBudget {
    std::size_t documents = 0;
    std::uint64_t bytes = 0;
    // Entity text the references of all documents together may expand to,
    // and what is left of it.
    std::uint64_t entity_allowance = 0;
    std::uint64_t entity_bytes_left = 0;
};

struct DocumentCheck {
    std::optional<std::string> refusal;
    // The document to give librsvg instead, when an octave count was lowered.
    std::optional<std::vector<std::uint8_t>> clamped;
    std::optional<std::string> undeclared_entity;
};

// The read of one document, counted against the budget's entity text.
SvgXmlRead read_counted(std::span<const std::uint8_t> xml, EmbeddedBudget& budget) {
    SvgXmlRead read = read_svg_xml(xml, budget.entity_bytes_left);
    budget.entity_bytes_left -= std::min(read.entity_bytes, budget.entity_bytes_left);
    return read;
}

DocumentCheck check_document(std::span<const std::uint8_t> xml, int depth, double inherited, EmbeddedBudget& budget);

// Every text librsvg could take for a data: URL within `value`: from each
// "data:" (any case; tabs and line breaks are dropped, as the URL parser
// drops them) to the end of the value, as in an href, or to the first ")" or
// quote after it, as in a CSS url(). Returns false when `visit` asks to stop.
template <typename Visit>
bool for_each_data_url(std::string_view value, Visit&& visit) {
    std::string text;
    text.reserve(value.size());
    for (char c : value)
        if (c != '\t' && c != '\n' && c != '\r') text.push_back(c);
    const std::string low = lower(text);
    for (std::size_t at = low.find("data:"); at != std::string::npos; at = low.find("data:", at + 1)) {
        // The body ends at "#" whatever the end: ends past it read the same.
        const std::size_t hash = text.find('#', at);
        std::size_t ends[] = {text.size(), text.find(')', at), text.find('"', at), text.find('\'', at)};
        for (std::size_t& end : ends) end = std::min(end, hash == std::string::npos ? text.size() : hash + 1);
        std::sort(std::begin(ends), std::end(ends));
        for (std::size_t i = 0; i < std::size(ends); ++i) {
            if (ends[i] == std::string::npos || (i > 0 && ends[i] == ends[i - 1])) continue;
            if (!visit(std::string_view(text).substr(at, ends[i] - at))) return false;
        }
    }
    return true;
}

// A document embedded as a data: URL (an <image>, a <use>, a filter, paint or
// XInclude reference) is read by librsvg too: it gets the same check, from
// the font size where it is referenced. Payloads that are no markup (raster
// images) pass.
std::optional<std::string> embedded_refusal(std::string_view url, int depth, double inherited, EmbeddedBudget& budget) {
    // Every URL read counts, decoded or not, so that a value of many "data:"
    // read to its end stays within the budget.
    if ((budget.bytes += url.size()) > kMaxEmbeddedBytes) return "it embeds more documents than can be checked";
    std::optional<std::vector<std::uint8_t>> payload = data_url_payload(url);
    if (!payload) return std::nullopt;
    if (payload->size() >= 2 && (*payload)[0] == 0x1f && (*payload)[1] == 0x8b) {
        payload = gunzip(*payload, kMaxFileBytes);
        if (!payload) return "it embeds a compressed document that does not inflate";
        if ((budget.bytes += payload->size()) > kMaxEmbeddedBytes) return "it embeds more documents than can be checked";
    }
    if (depth >= kMaxNesting) {
        // Too deep to follow: only a payload in which libxml2 finds no element may pass.
        SvgXmlRead read = read_counted(*payload, budget);
        if (read.too_many_attributes || read.too_many_attribute_pairs || read.entities_over)
            return "it embeds a document that cannot be read in time";
        if (!read.doc || !xmlDocGetRootElement(read.doc.get())) return std::nullopt;
        return "it embeds documents too deeply to check";
    }
    DocumentCheck check = check_document(*payload, depth + 1, inherited, budget);
    if (check.clamped) return "its embedded feTurbulence asks for more than " + std::to_string(kMaxTurbulenceOctaves) + " octaves";
    return check.refusal;
}

class Scan {
public:
    Scan(const pugi::xml_document& doc, int depth, double inherited, EmbeddedBudget& budget)
        : doc_(doc), depth_(depth), inherited_(std::max(kDefaultFontSize, inherited)), budget_(budget) {}

    std::optional<std::string> run() {
        collect_sheets();
        if (refused_) return "it holds a font declaration that cannot be checked";
        for (const pugi::xpath_node& n : doc_.select_nodes("//*[@id]"))
            ids_.emplace(n.node().attribute("id").value(), n.node());
        push(doc_.document_element(), inherited_);
        while (!work_.empty()) {
            auto [node, parent] = work_.back();
            work_.pop_back();
            if (++visits_ > kMaxVisits) return "it has too many references to check";
            visit(node, parent);
            if (refused_) return "it holds a font declaration that cannot be checked";
            if (css_escape_) return "it holds a CSS escape in a value that could name a URL";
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
        std::vector<FontSizeValue> values;
        for (const pugi::xpath_node& n : doc_.select_nodes("//*[local-name()='style']")) {
            std::string css;
            for (const pugi::xml_node& child : n.node().children()) css += child.value();
            Declarations d;
            read_declarations(css, d);
            refused_ = refused_ || d.refused;
            values.insert(values.end(), d.values.begin(), d.values.end());
        }
        sheet_ = LargestSize(std::move(values));
    }

    void visit(const pugi::xml_node& node, double parent) {
        Declarations own;
        for (const pugi::xml_attribute& a : node.attributes()) {
            const std::string_view name = a.name();
            if (name == "font-size" || name == "font") read_font_value(name, a.value(), own);
            else if (name == "style") read_declarations(a.value(), own);
            // librsvg reads presentation attributes as CSS, where escapes
            // could spell a url() that names a data: URL.
            else if (local_name(name) != "href" && std::string_view(a.value()).find('\\') != std::string_view::npos &&
                     std::string_view(a.value()).find('(') != std::string_view::npos)
                css_escape_ = true;
        }
        refused_ = refused_ || own.refused;
        if (!filter_) filter_ = svg_filter_refusal(node);
        // Without a value of its own the element may inherit; the style
        // sheets may apply to it either way.
        if (own.values.empty()) own.values.push_back({0, 1});
        const double size = std::max(size_under(own.values, parent), sheet_.at(parent));
        if (size > kMaxSvgFontSize && has_visible_text(node)) too_large_ = true;
        check_embedded(node, size);

        const std::string_view name = local_name(node.name());
        if (name == "use" || name == "feImage") follow_reference(node, size);
        for (const pugi::xml_node& child : node.children())
            if (child.type() == pugi::node_element) push(child, size);
    }

    // Any attribute or text (a style sheet) may name a data: URL.
    void check_embedded(const pugi::xml_node& node, double size) {
        auto check = [&](std::string_view url) {
            embedded_ = embedded_refusal(url, depth_, size, budget_);
            return !embedded_;
        };
        for (const pugi::xml_attribute& a : node.attributes())
            if (!embedded_) for_each_data_url(a.value(), check);
        for (const pugi::xml_node& child : node.children())
            if (!embedded_ && (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata))
                for_each_data_url(child.value(), check);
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
    const double inherited_;
    EmbeddedBudget& budget_;
    std::optional<std::string> embedded_;
    std::optional<std::string> filter_;
    LargestSize sheet_;
    std::unordered_map<std::string, pugi::xml_node> ids_;
    std::unordered_map<const void*, double> instanced_;
    std::vector<Work> work_;
    std::size_t visits_ = 0;
    bool refused_ = false;
    bool css_escape_ = false;
    bool too_large_ = false;
};

// The element tree of a libxml2 document as pugixml nodes: elements and
// attributes by their written names, text and CDATA.
void copy_tree(xmlNode* root, pugi::xml_node into) {
    std::vector<std::pair<xmlNode*, pugi::xml_node>> stack{{root, into}};
    while (!stack.empty()) {
        auto [node, parent] = stack.back();
        stack.pop_back();
        const char* content = reinterpret_cast<const char*>(node->content);
        if (node->type == XML_TEXT_NODE) {
            parent.append_child(pugi::node_pcdata).set_value(content ? content : "");
        } else if (node->type == XML_CDATA_SECTION_NODE) {
            parent.append_child(pugi::node_cdata).set_value(content ? content : "");
        } else if (node->type == XML_ELEMENT_NODE) {
            pugi::xml_node element = parent.append_child(qualified_name(node->name, node->ns).c_str());
            for (xmlAttr* a = node->properties; a; a = a->next) {
                xmlChar* value = xmlNodeListGetString(node->doc, a->children, 1);
                element.append_attribute(qualified_name(a->name, a->ns).c_str())
                    .set_value(value ? reinterpret_cast<const char*>(value) : "");
                xmlFree(value);
            }
            const std::size_t first = stack.size();
            for (xmlNode* child = node->children; child; child = child->next) stack.push_back({child, element});
            std::reverse(stack.begin() + static_cast<std::ptrdiff_t>(first), stack.end());
        }
    }
}

// Calls `visit` on every node of the document, the document's own children
// (processing instructions around the root) and those of its internal
// subset (librsvg takes a style sheet instruction there too) included.
template <typename Visit>
void for_each_node(xmlDoc* doc, Visit&& visit) {
    std::vector<xmlNode*> stack;
    for (xmlNode* n = doc->children; n; n = n->next) stack.push_back(n);
    while (!stack.empty()) {
        xmlNode* node = stack.back();
        stack.pop_back();
        visit(node);
        if (node->type == XML_ELEMENT_NODE || node->type == XML_DTD_NODE)
            for (xmlNode* child = node->children; child; child = child->next) stack.push_back(child);
    }
}

bool links_data_style_sheet(xmlDoc* doc) {
    bool links = false;
    for_each_node(doc, [&](xmlNode* node) {
        if (node->type != XML_PI_NODE || !node->name || !node->content) return;
        if (lower(reinterpret_cast<const char*>(node->name)) != "xml-stylesheet") return;
        for_each_data_url(reinterpret_cast<const char*>(node->content), [&](std::string_view) { return !(links = true); });
    });
    return links;
}

// An octave count written as a plain integer (white space and a plus sign
// around it), as librsvg reads it: saturated, as its CSS parser saturates.
std::optional<std::uint64_t> plain_count(std::string_view value) {
    value = trim(value);
    if (value.starts_with('+')) value.remove_prefix(1);
    const bool digits = !value.empty() && std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : value) n = std::min<std::uint64_t>(n * 10 + std::uint64_t(c - '0'), INT32_MAX);
    return n;
}

// Lowers every feTurbulence octave count over the clamp to the clamp (more
// change no pixel); how many were lowered. Counts written otherwise (with a
// CSS comment, say) are left for the filter check to refuse.
std::size_t clamp_octaves(xmlDoc* doc) {
    std::size_t lowered = 0;
    const std::string clamp = std::to_string(kMaxTurbulenceOctaves);
    for_each_node(doc, [&](xmlNode* node) {
        if (node->type != XML_ELEMENT_NODE || !node->name) return;
        if (!support::ascii_iequals(reinterpret_cast<const char*>(node->name), "feTurbulence")) return;
        for (xmlAttr* a = node->properties; a; a = a->next) {
            if (!a->name || std::string_view(reinterpret_cast<const char*>(a->name)) != "numOctaves") continue;
            xmlChar* value = xmlNodeListGetString(node->doc, a->children, 1);
            const std::optional<std::uint64_t> count = plain_count(value ? reinterpret_cast<const char*>(value) : "");
            xmlFree(value);
            if (!count || *count <= kMaxTurbulenceOctaves) continue;
            xmlNodeSetContent(reinterpret_cast<xmlNode*>(a), reinterpret_cast<const xmlChar*>(clamp.c_str()));
            ++lowered;
        }
    });
    return lowered;
}

DocumentCheck check_document(std::span<const std::uint8_t> xml, int depth, double inherited, EmbeddedBudget& budget) {
    const std::string_view src(reinterpret_cast<const char*>(xml.data()), xml.size());
    // NULs dropped: the words of a UTF-16 text are found too.
    std::string text = lower(src);
    std::erase(text, '\0');
    SvgXmlRead read = read_counted(xml, budget);
    if (read.too_many_attributes)
        return {fmt::format("it has an element of more than {} attributes", kMaxSvgAttributes), std::nullopt};
    if (read.too_many_attribute_pairs)
        return {"its elements have more attributes together than can be compared in time", std::nullopt};
    if (read.entities_over)
        return {fmt::format("its entity references expand to more than {}", support::byte_size_text(budget.entity_allowance)),
                std::nullopt};
    if (read.risky_entity) return {"its entity declarations could hide font declarations", std::nullopt};
    if (!read.well_formed && depth == 0) {
        // librsvg fails on it, but has built what came before the error, which
        // the scan below checks; a text naming a font property, a CSS escape,
        // an embedded document or a checked filter primitive is refused
        // besides.
        if (text.find("font") != std::string::npos || text.find('\\') != std::string::npos ||
            text.find("data:") != std::string::npos)
            return {"it could not be checked for font sizes", std::nullopt};
        for (const char* name : kCheckedFilterNames)
            if (text.find(name) != std::string::npos) return {"it could not be checked for filters", std::nullopt};
    }
    xmlNode* root = read.doc ? xmlDocGetRootElement(read.doc.get()) : nullptr;
    // No element: nothing librsvg would draw.
    if (!root) return {std::nullopt, std::nullopt, std::move(read.undeclared_entity)};
    if (depth > 0 && ++budget.documents > kMaxEmbeddedDocuments)
        return {"it embeds more documents than can be checked", std::nullopt};
    if (links_data_style_sheet(read.doc.get())) return {"it links a style sheet that cannot be checked", std::nullopt};
    const bool clamped = clamp_octaves(read.doc.get()) > 0;
    pugi::xml_document doc;
    copy_tree(root, doc);
    if (!clamped) read.doc.reset();  // the copy is all the scan needs
    if (auto why = Scan(doc, depth, inherited, budget).run()) return {std::move(why), std::nullopt};
    // librsvg fails on the document: nothing of it is drawn.
    if (read.undeclared_entity) return {std::nullopt, std::nullopt, std::move(read.undeclared_entity)};
    // A document librsvg cannot read whole is never drawn, so its filters never run.
    if (clamped && read.well_formed) return {std::nullopt, write_svg_xml(read.doc.get())};
    return {};
}

}  // namespace

SvgPrescan svg_prescan(std::span<const std::uint8_t> xml) {
    EmbeddedBudget budget;
    budget.entity_allowance =
        std::min<std::uint64_t>(kMaxFileBytes, std::max<std::uint64_t>(kMinSvgEntityBytes, kSvgEntityExpansion * xml.size()));
    budget.entity_bytes_left = budget.entity_allowance;
    DocumentCheck check = check_document(xml, 0, kDefaultFontSize, budget);
    return {std::move(check.refusal), std::move(check.clamped), std::move(check.undeclared_entity)};
}

std::optional<std::string> svg_prescan_refusal(std::span<const std::uint8_t> xml) { return svg_prescan(xml).refusal; }

}  // namespace renderer_core::image_detail
