// The single-pass reader must agree with the exact reader: whenever it reads
// a document, the exact reader reads the same scene documents, and it never
// accepts a document that the exact reader refuses.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "fast_reader.hpp"
#include "node_schema.hpp"
#include "doc_builders.hpp"
#include "engine/color_parse.hpp"

namespace {

using namespace doc_test;
using engine::RawAnimationDef;
namespace document = engine::document;

void expect_same(const std::vector<RawAnimationDef>& a, const std::vector<RawAnimationDef>& b, const std::string& doc) {
    ASSERT_EQ(a.size(), b.size()) << doc;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto& x = a[i];
        const auto& y = b[i];
        EXPECT_EQ(x.scene.name, y.scene.name) << doc;
        EXPECT_EQ(x.scene.frames, y.scene.frames) << doc;
        EXPECT_TRUE(x.scene.fill_color == y.scene.fill_color) << doc;
        EXPECT_EQ(x.scene.children, y.scene.children) << doc;
        EXPECT_EQ(x.scene.cues, y.scene.cues) << doc;
        EXPECT_TRUE(x.scene.size == y.scene.size) << doc;
        EXPECT_EQ(x.info, y.info) << doc;
        EXPECT_TRUE(x.nodes == y.nodes) << doc;
    }
}

// Reads `doc` both ways and checks that they agree.
void check(const std::string& doc) {
    auto fast = engine::document::read_document_fast(doc);
    auto exact = engine::document::read_document_exact(doc);
    if (!fast) return;
    ASSERT_TRUE(exact.has_value()) << "fast reader accepted a refused document: " << exact.error() << "\n" << doc;
    expect_same(*fast, *exact, doc);
}

std::vector<std::string> corpus() {
    const Members pos = {{"x", "1"}, {"y", "2"}};
    const Members size = {{"width", "3"}, {"height", "4"}};
    return {
        // Plain forms the fast reader takes.
        scene(kHeader.with("children", "[1]").with("name", "\"A\"").with("cues", "[3,1]"),
              {group(1, "[2,3,4]").with("layout", R"({"kind":"row","gap":{"fn":"+","a":1,"b":2},"align":0.5})"),
               rect(2).with("x", R"({"values":[{"frame":5,"value":1,"tr":"L"},{"frame":0,"value":{"expr":2},"tr":0},)"
                                 R"({"frame":7,"op":"hold"},[9,3,"S",null]]})")
                   .with("fill_color", R"({"values":[[0,"red","S"],[4,{"expr":null},1]]})"),
               merge({{"id", "3"}, {"kind", "\"text\""}, {"z_level", "0"}, {"sh_language", "\"rust\""},
                      {"children", "[5]"}},
                     merge(pos, text_style())),
               merge(merge({{"id", "4"}, {"kind", "\"image\""}, {"z_level", "0"}, {"alpha", "1"},
                            {"path", "{\"expr\":\"a.png\"}"}, {"keep_aspect", "{\"values\":[]}"}, {"children", "[6]"}},
                           pos),
                     size),
               span(5, R"({"values":[[0,"a","S"],[0,"b","S"]]})").with("italic", R"({"expr":true})"),
               merge(merge({{"id", "6"}, {"kind", "12"}, {"z_level", "0"}, {"alpha", "1"}, {"layer_name", "\"L\""}}, pos),
                     size),
               merge({{"id", "7"}, {"kind", "\"cubic\""}, {"c1_x", R"({"fn":"path_x","node":8,"t":0.5})"},
                      {"c1_y", R"({"fn":"node_transform_y","source":1,"target":2,"x":0,"y":1})"},
                      {"c2_x", R"({"node":3,"fn":"default_width"})"}, {"c2_y", R"({"fn":13,"node":8,"t":1})"}},
                     pos),
               {{"id", "8"}, {"kind", "\"close\""}, {"x", "1"}, {"x", "2"}},
               merge({{"id", "9"}, {"kind", "\"path\""}, {"z_level", "0"}, {"crop_start", "0"}, {"crop_end", "1"},
                      {"children", "[7,8]"}},
                     kStyle),
               merge({{"id", "10"}, {"kind", "\"t_group\""}}, text_style()),
               merge({{"id", "11"}, {"kind", "\"move\""}, {"start", "3"}, {"end", "null"}}, pos),
               merge({{"id", "12"}, {"kind", "\"line\""}, {"end", "9"}}, pos)},
              R"(,"info":{"a" : [1, "x y", {"b": null}]})"),
        // Forms that the fast reader leaves to the exact one.
        "[[" + kHeader.json() + ",[" + rect(1).json() + "]]]",
        scene({Members{{"x", "5"}, {"id", "1"}}.plus("kind", "\"rect\"")
                   .plus("y", "0").plus("width", "1").plus("height", "1").plus("z_level", "0")
                   .plus("fill_color", "null").plus("stroke_color", "\"blue\"").plus("stroke_width", "1").plus("alpha", "1")}),
        scene({rect(1).with("x", R"(["+", 1, ["*", 2, 3]])").with("y", R"([[[0, 1, {"L": null}]]])")}),
        scene({rect(1).with("x", R"({"fn":"+","a":1,"b":2,"values":[]})").with("y", R"({"expr":1,"values":[]})")}),
        scene({group(1).with("layout", R"(["column", 1, 2])"), group(2).with("layout", R"({"kind":"center","gap":1,"gap":2})")}),
        scene({rect(1).with("x", R"({"values":[{"frame":1,"value":1,"tr":"S","extra":[1,2]}]})")}),
        scene({rect(1).with("x", R"({"fn":"+","a":1,"b":2,"node":"ignored"})")}),
        "[" + scene({}) + " , " + scene(kHeader.with("name", "null"), {rect(2)}) + "]",
    };
}

TEST(ReaderEquivalence, FastReaderTakesPlainDocuments) {
    auto docs = corpus();
    EXPECT_TRUE(engine::document::read_document_fast(docs[0]).has_value());
    for (const std::string& doc : docs) {
        SCOPED_TRACE(doc);
        EXPECT_TRUE(engine::document::read_document_exact(doc).has_value());
        check(doc);
    }
}

TEST(ReaderEquivalence, AgreesOnPrefixesAndCorruptions) {
    const char replacements[] = {'"', '{', '}', '[', ']', ',', ':', '0', '9', '-', '.', 'e', 'x', ' ', '\\', '\0'};
    for (const std::string& doc : corpus()) {
        for (std::size_t n = 0; n < doc.size(); n += 3) check(doc.substr(0, n));
        for (std::size_t i = 0; i < doc.size(); ++i) {
            for (char c : replacements) {
                std::string bad = doc;
                bad[i] = c;
                check(bad);
                if (HasFatalFailure()) return;
            }
            std::string cut = doc;
            cut.erase(i, 1);
            check(cut);
            if (HasFatalFailure()) return;
        }
    }
}

// ---- One row per field of the field tables ----------------------------------------

// A field's value as JSON: a plain one that every field of the type takes,
// and one per row that differs from it and from every other row's.
struct Sample {
    std::string plain;
    std::string distinct;
};

double row_number(int row) { return row + 0.5; }

template <class T>
Sample sample(const engine::Expr<T>*, int row) {
    if constexpr (std::is_same_v<T, double>) return {"0", std::to_string(row_number(row))};
    else if constexpr (std::is_same_v<T, bool>) return {"false", "true"};
    else if constexpr (std::is_same_v<T, engine::ColorValue>) return {"null", "\"#1020" + std::to_string(10 + row) + "\""};
    else return {"\"\"", "\"row " + std::to_string(row) + "\""};
}
Sample sample(const engine::NodeIdList*, int row) { return {"[]", "[7," + std::to_string(row) + "]"}; }
Sample sample(const engine::Layout*, int row) {
    return {R"({"kind":"center"})", R"({"kind":"row","gap":)" + std::to_string(row_number(row)) + R"(,"align":0.25})"};
}
Sample sample(const std::optional<renderer_core::SharedString>*, int row) {
    return {"null", "\"row " + std::to_string(row) + "\""};
}
Sample sample(const renderer_core::SharedString*, int row) { return {"\"\"", "\"row " + std::to_string(row) + "\""}; }
Sample sample(const std::uint32_t*, int row) { return {"1", std::to_string(100 + row)}; }
Sample sample(const std::vector<engine::FrameId>*, int row) { return {"[]", "[3," + std::to_string(row) + "]"}; }

// Whether a member holds the row's distinct sample.
template <class T>
bool holds_distinct(const engine::Expr<T>& e, int row) {
    if constexpr (std::is_same_v<T, double>) return e == engine::Expr<T>::constant(row_number(row));
    else if constexpr (std::is_same_v<T, bool>) return e == engine::Expr<T>::constant(true);
    else if constexpr (std::is_same_v<T, engine::ColorValue>)
        return e == engine::Expr<T>::constant(*engine::parse_color("#1020" + std::to_string(10 + row)));
    else return e == engine::Expr<T>::constant(renderer_core::SharedString("row " + std::to_string(row)));
}
bool holds_distinct(const engine::NodeIdList& ids, int row) {
    return ids == engine::NodeIdList{engine::NodeId{7}, engine::NodeId{static_cast<std::uint32_t>(row)}};
}
bool holds_distinct(const engine::Layout& l, int row) {
    using engine::FloatExpr;
    return l == engine::Layout{engine::Layout::Row{FloatExpr::constant(row_number(row)), FloatExpr::constant(0.25)}};
}
bool holds_distinct(const std::optional<renderer_core::SharedString>& s, int row) {
    return s && s->view() == "row " + std::to_string(row);
}
bool holds_distinct(const renderer_core::SharedString& s, int row) { return s.view() == "row " + std::to_string(row); }
bool holds_distinct(const std::uint32_t& n, int row) { return n == static_cast<std::uint32_t>(100 + row); }
bool holds_distinct(const std::vector<engine::FrameId>& f, int row) {
    return f == std::vector<engine::FrameId>{engine::FrameId{3}, engine::FrameId{static_cast<std::uint32_t>(row)}};
}

struct TableRow {
    std::string field;
    bool required;
    int row;
};

// The flattened fields of record R, each with its plain sample, in table order.
template <class R>
std::pair<std::vector<TableRow>, Members> table_rows(int first_row) {
    std::vector<TableRow> rows;
    Members plain;
    document::for_each_flat_field<R>([&](const auto& field) {
        using M = typename std::remove_cvref_t<decltype(field)>::Value;
        int row = first_row + static_cast<int>(rows.size());
        rows.push_back({std::string(field.name), field.required, row});
        plain = plain.with(std::string(field.name), sample(static_cast<const M*>(nullptr), 0).plain);
    });
    return {rows, plain};
}

// The JSON that the table's field `name` of record R takes as row `row`'s sample.
template <class R>
std::string distinct_json(std::string_view name, int row) {
    std::string out;
    document::for_each_flat_field<R>([&](const auto& field) {
        using M = typename std::remove_cvref_t<decltype(field)>::Value;
        if (field.name == name) out = sample(static_cast<const M*>(nullptr), row).distinct;
    });
    return out;
}

// Whether the member of `record` that field `name` names holds row `row`'s sample.
template <class R>
bool field_holds(R& record, std::string_view name, int row) {
    bool holds = false;
    document::visit_flat(record, [&](const auto& field, const auto& member) {
        if (field.name == name) holds = holds_distinct(member, row);
    });
    return holds;
}

// Reads `doc` on both roads: the single-pass one must take it and agree.
std::optional<std::vector<RawAnimationDef>> read_both(const std::string& doc) {
    auto fast = document::read_document_fast(doc);
    auto exact = document::read_document_exact(doc);
    EXPECT_TRUE(fast.has_value()) << "the single-pass reader left a plain document\n" << doc;
    EXPECT_TRUE(exact.has_value()) << (exact ? "" : exact.error()) << "\n" << doc;
    if (!fast || !exact) return std::nullopt;
    expect_same(*fast, *exact, doc);
    return fast;
}

// A required field left out: the single-pass reader leaves the document and
// the exact one names the field.
void expect_missing(const std::string& doc, const std::string& field) {
    EXPECT_FALSE(document::read_document_fast(doc).has_value()) << doc;
    auto exact = document::read_document_exact(doc);
    ASSERT_FALSE(exact.has_value()) << doc;
    EXPECT_EQ(exact.error().rfind("missing field `" + field + "` at line 1 column ", 0), 0u) << exact.error();
}

template <class K>
void check_kind_rows(std::string_view kind_name, int& rows_checked) {
    auto [rows, plain] = table_rows<K>(rows_checked);
    const Members head = {{"id", "1"}, {"kind", "\"" + std::string(kind_name) + "\""}};
    for (const TableRow& row : rows) {
        SCOPED_TRACE(std::string(kind_name) + "." + row.field);
        const std::string value = distinct_json<K>(row.field, row.row);
        // The field after the tag, and before it (read once the tag is known).
        for (const Members& node : {merge(head, plain.with(row.field, value)),
                                    merge(Members{{row.field, value}}, merge(head, plain.without(row.field)))}) {
            auto docs = read_both(scene({node}));
            if (!docs) continue;
            auto* kind = std::get_if<K>(&docs->front().nodes.front().kind.v);
            ASSERT_NE(kind, nullptr);
            EXPECT_TRUE(field_holds(*kind, row.field, row.row));
        }
        const std::string without = scene({merge(head, plain.without(row.field))});
        if (row.required) expect_missing(without, row.field);
        else read_both(without);
    }
    rows_checked += static_cast<int>(rows.size());
}

template <std::size_t... I>
int check_every_kind(std::index_sequence<I...>) {
    int rows = 0;
    (check_kind_rows<std::variant_alternative_t<I, engine::NodeKind::Variant>>(engine::NodeKind::json_names[I], rows),
     ...);
    return rows;
}

TEST(ReaderEquivalence, EveryFieldOfEveryKindIsReadOnBothRoads) {
    int rows = check_every_kind(std::make_index_sequence<std::variant_size_v<engine::NodeKind::Variant>>{});
    // A field taken out of a table would be dropped on both roads.
    EXPECT_EQ(rows, 102);
}

TEST(ReaderEquivalence, EveryFieldOfTheSceneHeaderIsReadOnBothRoads) {
    auto [rows, plain] = table_rows<engine::SceneDef>(0);
    ASSERT_EQ(rows.size(), 7u);
    for (const TableRow& row : rows) {
        SCOPED_TRACE(row.field);
        const Members header = plain.with(row.field, distinct_json<engine::SceneDef>(row.field, row.row));
        if (auto docs = read_both(scene(header, {}))) {
            EXPECT_TRUE(field_holds(docs->front().scene, row.field, row.row));
        }
        const std::string without = scene(plain.without(row.field), {});
        if (row.required) expect_missing(without, row.field);
        else read_both(without);
    }
}

}  // namespace
