// The top level of the animation document: scene documents and node records
// (their kinds and the scene header are read in node_reader.cpp).

#include <string>

#include "engine/document.hpp"
#include "expr_reader.hpp"
#include "fast_reader.hpp"
#include "node_reader.hpp"

namespace engine {
namespace {

using document::fail;
using support::JsonError;
using support::JsonReader;
using support::JsonStatus;
using support::KeptMembers;

// Reading state shared by the records of one document.
struct DocumentReader {
    KeptMembers node_members;
    document::NodeScratch scratch;

    JsonStatus read_node(JsonReader& r, Node& node) {
        node_members.clear();
        return document::read_fields(
            r, node, document::ReadValue{},
            [&]() -> JsonStatus { return document::read_node_kind(node_members, scratch, node.kind); },
            &node_members);
    }

    JsonStatus read_value(JsonReader& v, SceneDef& header) { return document::read_scene_header(v, scratch, header); }
    JsonStatus read_value(JsonReader& v, std::deque<Node>& nodes) {
        nodes.clear();
        // Read in place: node records are large.
        return support::read_array(v, "a sequence",
                                   [&](JsonReader& element) -> JsonStatus { return read_node(element, nodes.emplace_back()); });
    }
    static JsonStatus read_value(JsonReader& v, JsonText& info) {
        auto span = v.capture_value();
        if (!span) return fail(span);
        info.text = document::compact_json(v.text(*span));
        return {};
    }

    JsonStatus read_scene_document(JsonReader& r, RawAnimationDef& doc) {
        return document::read_fields(r, doc, [&](JsonReader& v, auto& member) { return read_value(v, member); });
    }
};

}  // namespace

namespace document {

support::Result<std::vector<RawAnimationDef>> read_document_exact(std::string_view text) {
    JsonReader reader(text);
    DocumentReader records;
    std::vector<RawAnimationDef> docs;
    auto status = read_scene_documents<JsonStatus>(
        reader, docs, [](JsonReader& r, auto&& each) { return support::read_array(r, "a sequence", each); },
        [&](JsonReader& r, RawAnimationDef& doc) { return records.read_scene_document(r, doc); });
    if (!status) return std::unexpected(reader.error_text(status.error()));
    if (docs.empty()) return std::unexpected(std::string("animation must contain at least one scene"));
    return docs;
}

}  // namespace document

support::Result<std::vector<RawAnimationDef>> read_animation_document(std::string_view text) {
    // Well-formed documents are read in one pass; anything else, and every
    // error, is left to the exact reader.
    if (auto fast = document::read_document_fast(text)) return std::move(*fast);
    return document::read_document_exact(text);
}

}  // namespace engine
