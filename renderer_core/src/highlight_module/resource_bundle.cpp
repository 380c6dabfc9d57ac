/*
 * Lays out files as an rcc format 2 image: a 20-byte header, then the node tree, the payloads and
 * the names, with every integer big-endian. make_resource_bundle sorts the files by name hash. It
 * builds the names and payloads buffers first, recording each entry's offset, and then writes tree
 * nodes that refer to those offsets. The header's three section offsets start as zeros and are
 * patched once the sections are appended, since only then are their positions known.
 */
#include "resource_bundle.hpp"

#include <algorithm>
#include <cstdint>

namespace renderer_core::highlight_detail {
namespace {

constexpr std::uint32_t kFormatVersion = 2;
constexpr std::uint16_t kDirectoryFlag = 0x02;
constexpr std::uint16_t kLanguageC = 1;  // QLocale::C: the file applies to every locale
// Magic, version, and the tree, data and names offsets: five 32-bit fields.
constexpr std::size_t kHeaderSize = 20;

// Qt's string hash (qt_hash over UTF-16 code units): the reader finds a
// directory's children by binary search on it.
std::uint32_t qt_hash(std::u16string_view s) {
    std::uint32_t h = 0;
    for (char16_t c : s) {
        h = (h << 4) + c;
        // Folds the top four bits back down and then keeps only 28 bits, so the shift on the next
        // unit cannot lose them.
        h ^= (h & 0xf0000000u) >> 23;
        h &= 0x0fffffffu;
    }
    return h;
}

void put16(std::vector<unsigned char>& out, std::uint16_t v) {
    out.push_back(static_cast<unsigned char>(v >> 8));
    out.push_back(static_cast<unsigned char>(v));
}

void put32(std::vector<unsigned char>& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<unsigned char>(v >> shift));
}

void put64(std::vector<unsigned char>& out, std::uint64_t v) {
    put32(out, static_cast<std::uint32_t>(v >> 32));
    put32(out, static_cast<std::uint32_t>(v));
}

void patch32(std::vector<unsigned char>& out, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<unsigned char>(v >> (24 - 8 * i));
}

}  // namespace

std::vector<unsigned char> make_resource_bundle(std::span<const BundleFile> input) {
    std::vector<BundleFile> files(input.begin(), input.end());
    // Stable, so files whose name hashes tie keep their input order; the reader's binary search
    // needs the hash order.
    std::stable_sort(files.begin(), files.end(),
                     [](const BundleFile& a, const BundleFile& b) { return qt_hash(a.name) < qt_hash(b.name); });

    std::vector<unsigned char> names;
    std::vector<std::uint32_t> name_offsets;
    for (const auto& f : files) {
        name_offsets.push_back(static_cast<std::uint32_t>(names.size()));
        // Name entry: the length in UTF-16 units, the hash, then the units, all big-endian.
        put16(names, static_cast<std::uint16_t>(f.name.size()));
        put32(names, qt_hash(f.name));
        for (char16_t c : f.name) put16(names, c);
    }

    std::vector<unsigned char> payloads;
    std::vector<std::uint32_t> payload_offsets;
    for (const auto& f : files) {
        payload_offsets.push_back(static_cast<std::uint32_t>(payloads.size()));
        // Payload entry: a 32-bit byte count, then the bytes as given.
        put32(payloads, static_cast<std::uint32_t>(f.data.size()));
        payloads.insert(payloads.end(), f.data.begin(), f.data.end());
    }

    std::vector<unsigned char> tree;
    // Node 0, the root directory; its name is never read.
    put32(tree, 0);
    put16(tree, kDirectoryFlag);
    put32(tree, static_cast<std::uint32_t>(files.size()));
    // Each node is 22 bytes, and the children are nodes 1 to n in sorted order, so child i's name
    // and payload offsets are entry i of the vectors above.
    put32(tree, 1);  // index of the first child node
    put64(tree, 0);  // modification time, part of every version 2 node
    for (std::size_t i = 0; i < files.size(); ++i) {
        put32(tree, name_offsets[i]);
        put16(tree, 0);  // flags: a plain, uncompressed file
        put16(tree, 0);  // any country
        put16(tree, kLanguageC);
        put32(tree, payload_offsets[i]);
        put64(tree, 0);
    }

    std::vector<unsigned char> out;
    out.reserve(kHeaderSize + tree.size() + names.size() + payloads.size());
    put32(out, 0x71726573);  // "qres"
    put32(out, kFormatVersion);
    const std::size_t offsets_at = out.size();
    put32(out, 0);
    put32(out, 0);
    put32(out, 0);
    const auto tree_offset = static_cast<std::uint32_t>(out.size());
    out.insert(out.end(), tree.begin(), tree.end());
    const auto data_offset = static_cast<std::uint32_t>(out.size());
    out.insert(out.end(), payloads.begin(), payloads.end());
    const auto names_offset = static_cast<std::uint32_t>(out.size());
    out.insert(out.end(), names.begin(), names.end());
    // With one file the tree is two 22-byte nodes, so these write 20, 64, and 68 plus the file's
    // byte count.
    patch32(out, offsets_at, tree_offset);
    patch32(out, offsets_at + 4, data_offset);
    patch32(out, offsets_at + 8, names_offset);
    return out;
}

}  // namespace renderer_core::highlight_detail
