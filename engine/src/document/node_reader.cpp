/*
 * Reads node kinds and the scene header by walking their schema tables. A record reads its own
 * fields first and keeps the members it does not know. It then reads each group of fields from
 * those kept members as a flattened record of its own. read_flattened and read_groups recurse into
 * each other, one level per group depth. Each level that has both fields and groups keeps its
 * leftovers in its own NodeScratch list, so no level clears the list it is reading from.
 */
#include "node_reader.hpp"

#include <array>
#include <utility>
#include <variant>

#include "expr_reader.hpp"
#include "node_schema.hpp"

namespace engine::document {
namespace {

using support::JsonReader;
using support::JsonStatus;
using support::KeptMembers;

// ---- Records --------------------------------------------------------------------

// The scratch list that a record at nesting `Depth` keeps its groups' members in.
template <std::size_t Depth>
KeptMembers& kept_at(NodeScratch& scratch) {
    static_assert(Depth < 2, "groups nest deeper than the scratch lists");
    if constexpr (Depth == 0) return scratch.aside;
    else return scratch.rest;
}

// Declared ahead because it and read_groups call each other.
template <class R, std::size_t Depth>
JsonStatus read_flattened(const KeptMembers& members, NodeScratch& scratch, R& record);

// Each group of `record` from `members`, in order; the first error stops.
template <class R, std::size_t Depth>
JsonStatus read_groups(const KeptMembers& members, NodeScratch& scratch, R& record) {
    // Starts as success; once a group fails, the later groups are skipped and that error is
    // returned.
    JsonStatus status;
    for_each_group<R>([&](const auto& g) {
        using G = typename std::remove_cvref_t<decltype(g)>::Record;
        // Every group reads from the same kept list, at the depth of the record that kept it.
        if (status) status = read_flattened<G, Depth>(members, scratch, record.*g.member);
    });
    return status;
}

// A record from members kept by an enclosing one: its own fields in document
// order (a field twice is a duplicate), then its groups from what is left.
template <class R, std::size_t Depth>
JsonStatus read_flattened(const KeptMembers& members, NodeScratch& scratch, R& record) {
    auto own = [&](std::size_t f, JsonReader& v) -> JsonStatus { return read_own_field(record, f, v); };
    // A record with neither fields nor groups, such as Close, reads nothing and succeeds.
    if constexpr (!has_groups<R> && own_field_count<R> == 0) {
        return {};
    } else if constexpr (!has_groups<R>) {
        return support::read_record(members, record_spec<R>, own);
    } else if constexpr (own_field_count<R> == 0) {
        // With no own fields there is nothing to set aside, so the groups read the enclosing list
        // directly.
        return read_groups<R, Depth>(members, scratch, record);
    } else {
        // Depth 0 uses `aside` and depth 1 uses `rest`. A TextStyle inside a Text therefore keeps
        // into `rest` while its own input, `aside`, stays intact. The list is cleared first
        // because it is reused from node to node.
        KeptMembers& rest = kept_at<Depth>(scratch);
        rest.clear();
        return support::read_record(
            members, record_spec<R>, own,
            [&]() -> JsonStatus { return read_groups<R, Depth + 1>(rest, scratch, record); }, &rest);
    }
}

template <class K>
JsonStatus read_kind_as(KeptMembers& members, NodeScratch& scratch, NodeKind& out) {
    // emplace drops whatever alternative `out` held and fills a default-constructed K.
    return read_flattened<K, 0>(members, scratch, out.v.emplace<K>());
}

template <std::size_t... I>
JsonStatus read_kind_at(std::size_t index, KeptMembers& members, NodeScratch& scratch, NodeKind& out,
                        std::index_sequence<I...>) {
    using Reader = JsonStatus (*)(KeptMembers&, NodeScratch&, NodeKind&);
    static constexpr Reader kReaders[] = {&read_kind_as<std::variant_alternative_t<I, NodeKind::Variant>>...};
    return kReaders[index](members, scratch, out);
}

}  // namespace

JsonStatus read_value(JsonReader& reader, Layout& out) { return read_union(reader, out); }

JsonStatus read_node_kind(KeptMembers& members, NodeScratch& scratch, NodeKind& out) {
    static_assert(names_every_alternative<NodeKind>());
    // A failed tag read returns its error before any kind is emplaced.
    auto tag = support::take_tag(members, Union<NodeKind>::tag);
    if (!tag) return std::unexpected(std::move(tag.error()));
    return read_kind_at(*tag, members, scratch, out,
                        std::make_index_sequence<std::variant_size_v<NodeKind::Variant>>{});
}

JsonStatus read_scene_header(JsonReader& reader, NodeScratch& scratch, SceneDef& header) {
    // The header reads straight from the JSON reader and keeps its leftovers in `aside`. Its
    // groups start at depth 1, so a nested group with groups of its own would keep into `rest`.
    KeptMembers& rest = scratch.aside;
    rest.clear();
    return support::read_record(
        reader, record_spec<SceneDef>,
        [&](std::size_t f, JsonReader& v) -> JsonStatus { return read_own_field(header, f, v); },
        [&]() -> JsonStatus { return read_groups<SceneDef, 1>(rest, scratch, header); }, &rest);
}

}  // namespace engine::document
