/*
 * Reads an OpenRaster file, a zip archive, into layered raster content using libarchive and
 * pugixml. read_openraster first reads stack.xml under its own byte budget, requires it to be
 * UTF-8, and takes the canvas size from the root's w and h attributes and the layer list from the
 * root's first stack child. A second pass over the archive then reads every named layer source
 * under one shared byte budget, with a head check that refuses entries declaring too many pixels.
 * Layers are decoded bottom first against a shrinking pixel budget.
 */
#include "openraster.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include <archive.h>
#include <archive_entry.h>
#include <pugixml.hpp>

#include "limits.hpp"
#include "raster_decode.hpp"
#include "support/utf8.hpp"

namespace renderer_core::image_detail {

namespace {

struct ArchiveCloser {
    void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveCloser>;

// Each call opens a fresh reader over the same memory, so every pass starts at the first entry;
// any setup failure gives null.
ArchivePtr open_zip(std::span<const std::uint8_t> bytes) {
    ArchivePtr a(archive_read_new());
    if (!a) return nullptr;
    if (archive_read_support_format_zip_seekable(a.get()) != ARCHIVE_OK) return nullptr;
    if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) return nullptr;
    return a;
}

// Prefers the UTF-8 form of the name, falling back to the raw bytes; either is compared with the
// wanted names as is.
std::optional<std::string> entry_name(archive_entry* entry) {
    if (const char* utf8 = archive_entry_pathname_utf8(entry)) return std::string(utf8);
    if (const char* raw = archive_entry_pathname(entry)) return std::string(raw);
    return std::nullopt;
}

using HeadCheck = std::function<bool(std::span<const std::uint8_t>)>;

// Reads the current entry whole, counting against `budget` (bytes left for
// this archive) and never past the size the archive declares for it. Nothing
// on a read error (a checksum mismatch included), when the budget runs out,
// or when `head_ok` refuses the first bytes; a declared size over the budget
// refuses before anything is inflated.
std::optional<std::vector<std::uint8_t>> read_entry_data(archive* a, archive_entry* entry, std::uint64_t& budget,
                                                         const HeadCheck& head_ok) {
    // With a declared size, that size bounds the read, so an entry holding more than its header
    // says is refused. Without one, the budget left bounds it.
    std::uint64_t limit = budget;
    if (archive_entry_size_is_set(entry)) {
        const la_int64_t declared = archive_entry_size(entry);
        if (declared < 0 || static_cast<std::uint64_t>(declared) > budget) return std::nullopt;
        limit = static_cast<std::uint64_t>(declared);
    }
    std::vector<std::uint8_t> data;
    std::uint8_t chunk[65536];
    bool head_checked = !head_ok;
    for (;;) {
        la_ssize_t n = archive_read_data(a, chunk, sizeof chunk);
        if (n < 0) return std::nullopt;
        // Compared against the room left so nothing overflows; data.size() never exceeds `limit`.
        if (static_cast<std::uint64_t>(n) > limit - data.size()) return std::nullopt;
        data.insert(data.end(), chunk, chunk + n);
        // The head check runs once, at kHeadBytes or at the end of a shorter entry.
        if (!head_checked && (data.size() >= kHeadBytes || n == 0)) {
            head_checked = true;
            if (!head_ok(data)) return std::nullopt;
        }
        if (n == 0) break;
    }
    // Only a successful read spends the budget; a refused entry costs nothing.
    budget -= data.size();
    return data;
}

// Reads the entries named in `wanted`; the first entry of each name counts.
// An entry that cannot be read maps to nothing.
std::map<std::string, std::optional<std::vector<std::uint8_t>>> read_entries(
    std::span<const std::uint8_t> bytes, const std::set<std::string>& wanted, std::uint64_t& budget,
    const HeadCheck& head_ok = {}) {
    std::map<std::string, std::optional<std::vector<std::uint8_t>>> found;
    ArchivePtr a = open_zip(bytes);
    if (!a) return found;
    archive_entry* entry = nullptr;
    // Stops once every wanted name has an outcome, failed reads included; otherwise runs until the
    // end of the archive.
    while (found.size() < wanted.size()) {
        int r = archive_read_next_header(a.get(), &entry);
        // A fatal header error ends the scan; other codes besides OK and WARN try the next header.
        if (r == ARCHIVE_EOF || r == ARCHIVE_FATAL) break;
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN) continue;
        std::optional<std::string> name = entry_name(entry);
        // A later entry with a name already seen is skipped unread, so it cannot replace the
        // first.
        if (!name || !wanted.contains(*name) || found.contains(*name)) continue;
        found.emplace(*name, read_entry_data(a.get(), entry, budget, head_ok));
    }
    return found;
}

// A decimal f32 in the standard syntax, no surrounding spaces; only finite
// values above 0 make a canvas size.
std::optional<float> parse_canvas_extent(std::string_view s) {
    // from_chars rejects a leading plus, so one is stripped here; a sign right after it is
    // refused, e.g. "+-3" gives nothing and "+12.5" gives 12.5.
    if (s.starts_with('+')) {
        s.remove_prefix(1);
        if (s.starts_with('-') || s.starts_with('+')) return std::nullopt;
    }
    float v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    // Zero, negative values and infinities make no canvas; a value that overflows float already
    // failed from_chars as out of range.
    if (!std::isfinite(v) || !(v > 0)) return std::nullopt;
    return v;
}

// A decimal i32 with an optional sign; absent, unparsable or out of range gives 0.
std::int32_t parse_offset(std::string_view s) {
    // The same single-plus rule applies as for canvas extents: "+7" gives 7, while "+-5" and
    // "2147483648" give 0.
    if (s.starts_with('+')) {
        s.remove_prefix(1);
        if (s.starts_with('-') || s.starts_with('+')) return 0;
    }
    std::int32_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
    if (ec != std::errc() || end != s.data() + s.size()) return 0;
    return v;
}

struct StackLayer {
    std::string name;
    std::string src;
    std::int32_t x = 0;
    std::int32_t y = 0;
};

pugi::xml_node find_stack_element(const pugi::xml_node& root) {
    for (const pugi::xml_node& child : root.children())
        if (child.type() == pugi::node_element && std::string_view(child.name()) == "stack") return child;
    return {};
}

}  // namespace

std::optional<ImageResource> read_openraster(std::span<const std::uint8_t> bytes, std::uint64_t max_pixels) {
    // A quick open turns away anything that is not a readable zip before any entry is read.
    if (!open_zip(bytes)) return std::nullopt;
    std::uint64_t stack_budget = kMaxStackXmlBytes;
    auto stack_entry = read_entries(bytes, {"stack.xml"}, stack_budget);
    auto stack_it = stack_entry.find("stack.xml");
    if (stack_it == stack_entry.end() || !stack_it->second) return std::nullopt;
    const std::vector<std::uint8_t>& stack_xml = *stack_it->second;
    // pugixml is told the buffer is UTF-8, so other encodings are refused here rather than
    // misread.
    if (!support::is_valid_utf8({reinterpret_cast<const char*>(stack_xml.data()), stack_xml.size()})) return std::nullopt;

    pugi::xml_document doc;
    if (!doc.load_buffer(stack_xml.data(), stack_xml.size(), pugi::parse_default, pugi::encoding_utf8))
        return std::nullopt;
    pugi::xml_node root = doc.document_element();
    pugi::xml_attribute w_attr = root.attribute("w"), h_attr = root.attribute("h");
    if (!w_attr || !h_attr) return std::nullopt;
    std::optional<float> w = parse_canvas_extent(w_attr.value());
    std::optional<float> h = parse_canvas_extent(h_attr.value());
    if (!w || !h) return std::nullopt;
    pugi::xml_node stack = find_stack_element(root);
    if (!stack) return std::nullopt;

    // "stack.xml" lists the top layer first; everything below is bottom first.
    std::vector<StackLayer> layers;
    for (const pugi::xml_node& child : stack.children()) {
        if (child.type() != pugi::node_element || std::string_view(child.name()) != "layer") continue;
        // Reaching the layer cap refuses the whole file rather than truncating the list.
        if (layers.size() == kMaxOpenRasterLayers) return std::nullopt;
        layers.push_back({child.attribute("name").value(), child.attribute("src").value(),
                          parse_offset(child.attribute("x").value()), parse_offset(child.attribute("y").value())});
    }
    std::reverse(layers.begin(), layers.end());

    std::vector<SharedString> names;
    std::set<std::string> sources;
    for (const StackLayer& l : layers) {
        names.emplace_back(l.name);
        // A set, so layers sharing a src read their entry once; each such layer still decodes it
        // separately.
        sources.insert(l.src);
    }
    // An image declaring more pixels than all layers may have together is
    // never inflated past its header.
    std::uint64_t byte_budget = kMaxFileBytes;
    // All layer entries together share one kMaxFileBytes budget.
    auto entries = read_entries(bytes, sources, byte_budget, [max_pixels](std::span<const std::uint8_t> head) {
        auto declared = declared_raster_pixels(head);
        return !declared || *declared <= max_pixels;
    });

    OpenRasterContent content;
    std::uint64_t pixel_budget = max_pixels;
    for (StackLayer& l : layers) {
        auto it = entries.find(l.src);
        if (it == entries.end() || !it->second) continue;
        // Each layer gets the pixels earlier layers left. For example, max_pixels 1000 with a
        // 30x20 bottom layer leaves 400 for the next.
        std::optional<RasterImage> image = decode_raster(*it->second, pixel_budget);
        if (!image) continue;
        // Widened to 64 bits before multiplying, so width times height cannot overflow.
        pixel_budget -= static_cast<std::uint64_t>(image->width) * image->height;
        content.layers.push_back({std::move(l.name), std::move(*image), l.x, l.y});
    }
    // Names cover every stack layer, skipped ones included, so they may outnumber the decoded
    // layers.
    return ImageResource{std::move(content), SharedStringList(std::move(names)), ImageSize{*w, *h}};
}

}  // namespace renderer_core::image_detail
