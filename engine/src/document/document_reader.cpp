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
using support::RecordField;
using support::RecordSpec;

// Reading state shared by the records of one document.
struct DocumentReader {
    KeptMembers node_members;
    document::NodeScratch scratch;

    JsonStatus read_node(JsonReader& r, Node& node) {
        static constexpr RecordField kFields[] = {{"id"}, {"start", false}, {"end", false}};
        static constexpr RecordSpec kSpec{"struct Node", kFields};
        node_members.clear();
        return support::read_record(
            r, kSpec,
            [&](std::size_t field, JsonReader& v) -> JsonStatus {
                if (field == 2) {
                    auto null = v.read_if_null();
                    if (!null) return fail(null);
                    if (*null) {
                        node.end.reset();
                        return {};
                    }
                }
                auto n = v.read_u32();
                if (!n) return fail(n);
                if (field == 0) node.id = NodeId{*n};
                else if (field == 1) node.start = FrameId{*n};
                else node.end = FrameId{*n};
                return {};
            },
            [&]() -> JsonStatus { return document::read_node_kind(node_members, scratch, node.kind); },
            &node_members);
    }

    JsonStatus read_scene_document(JsonReader& r, RawAnimationDef& doc) {
        static constexpr RecordField kFields[] = {{"scene"}, {"nodes"}, {"info", false}};
        static constexpr RecordSpec kSpec{"struct RawAnimationDef", kFields, true};
        return support::read_record(r, kSpec, [&](std::size_t field, JsonReader& v) -> JsonStatus {
            switch (field) {
                case 0: return document::read_scene_header(v, scratch, doc.scene);
                case 1:
                    doc.nodes.clear();
                    // Read in place: node records are large.
                    return support::read_array(v, "a sequence", [&](JsonReader& element) -> JsonStatus {
                        return read_node(element, doc.nodes.emplace_back());
                    });
                default: {
                    auto span = v.capture_value();
                    if (!span) return fail(span);
                    doc.info.text = document::compact_json(v.text(*span));
                    return {};
                }
            }
        });
    }
};

}  // namespace

namespace document {

support::Result<std::vector<RawAnimationDef>> read_document_exact(std::string_view text) {
    JsonReader reader(text);
    DocumentReader records;
    std::vector<RawAnimationDef> docs;
    JsonStatus status;
    if (is_list_form(text)) {
        status = support::read_array(reader, "a sequence", [&](JsonReader& element) -> JsonStatus {
            RawAnimationDef doc;
            if (auto s = records.read_scene_document(element, doc); !s) return s;
            docs.push_back(std::move(doc));
            return {};
        });
    } else {
        RawAnimationDef doc;
        status = records.read_scene_document(reader, doc);
        if (status) docs.push_back(std::move(doc));
    }
    if (status) status = reader.finish();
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
