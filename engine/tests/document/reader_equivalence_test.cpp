// The single-pass reader must agree with the exact reader: whenever it reads
// a document, the exact reader reads the same scene documents, and it never
// accepts a document that the exact reader refuses.

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fast_reader.hpp"
#include "form_schema.hpp"
#include "doc_builders.hpp"
#include "engine/color_parse.hpp"

namespace {

using namespace doc_test;
using engine::RawAnimationDef;
namespace document = engine::document;

// Compares the two readers' outputs member by member, so a failure names the member that differs;
// the document is streamed with each failure. The size check is an ASSERT so that b[i] stays in
// range.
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
    // Both readers run on every input. The exact read is needed even when the fast one declines,
    // but only for the check below.
    auto fast = engine::document::read_document_fast(doc);
    auto exact = engine::document::read_document_exact(doc);
    // A document the fast reader declines proves nothing, since it may leave any document to the
    // exact reader. Only the fast reader's acceptance must be backed by the exact one.
    if (!fast) return;
    // ASSERT makes a disagreement a fatal failure, which the corruption test watches in order to
    // stop early.
    ASSERT_TRUE(exact.has_value()) << "fast reader accepted a refused document: " << exact.error() << "\n" << doc;
    expect_same(*fast, *exact, doc);
}

// Documents ranging over node kinds, expression forms, keyframe forms and both document shapes.
// The first is built only from forms the fast reader is required to take.
std::vector<std::string> corpus() {
    // Shared position and size members, merged into several nodes below.
    const Members pos = {{"x", "1"}, {"y", "2"}};
    const Members size = {{"width", "3"}, {"height", "4"}};
    // After the first document, the entries cover unusual shapes: an array-form document, members
    // written before "kind", nested array calls, a call beside "values", a layout in array form
    // and with a repeated "gap", an unknown keyframe member, an unknown call parameter, and a list
    // of two scene documents.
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
        // Unusual forms: the fast reader reads some and leaves the rest to the exact one.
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
    // Only docs[0] must be taken by the fast reader. Every corpus entry must be taken by the exact
    // reader and must agree wherever the fast one takes it.
    EXPECT_TRUE(engine::document::read_document_fast(docs[0]).has_value());
    for (const std::string& doc : docs) {
        SCOPED_TRACE(doc);
        EXPECT_TRUE(engine::document::read_document_exact(doc).has_value());
        check(doc);
    }
}

// Feeds both readers truncated and altered documents, most of them invalid, to show that the fast
// reader never takes what the exact one refuses and agrees whenever both take a document.
TEST(ReaderEquivalence, AgreesOnPrefixesAndCorruptions) {
    // Structural JSON characters, two digits, a sign, a point, an exponent letter, a plain letter,
    // a space, a backslash and NUL, each written over every position in turn.
    const char replacements[] = {'"', '{', '}', '[', ']', ',', ':', '0', '9', '-', '.', 'e', 'x', ' ', '\\', '\0'};
    for (const std::string& doc : corpus()) {
        // Prefixes at every third length (0, 3, 6, …) keep the number of reads down while still
        // cutting inside strings, numbers and nesting.
        for (std::size_t n = 0; n < doc.size(); n += 3) check(doc.substr(0, n));
        for (std::size_t i = 0; i < doc.size(); ++i) {
            for (char c : replacements) {
                std::string bad = doc;
                bad[i] = c;
                check(bad);
                // check ASSERTs on a disagreement. Stopping at the first fatal failure keeps one
                // mismatch from repeating across thousands of altered documents.
                if (HasFatalFailure()) return;
            }
            std::string cut = doc;
            // Deleting one character covers dropped quotes, commas and braces, which no
            // replacement produces.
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
    // JSON that every field of the type accepts, used for all fields except the one under test.
    std::string plain;
    // JSON specific to one row, read back through holds_distinct for that row.
    std::string distinct;
};

// Adding 0.5 keeps each row's number apart from the plain "0". Row 3 gives 3.5, which
// std::to_string writes as "3.500000".
double row_number(int row) { return row + 0.5; }

// Tag dispatch: a null pointer of the member's type selects the overload and is never
// dereferenced. Float rows get row + 0.5, bool rows all share "true" against a plain "false",
// colour rows get a hex string ending in 10 + row, and text rows get "row N".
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
// Counts, node ids, frames, header frames and node lists use offsets 100, 200, 300, 400 and 500
// plus the row.
Sample sample(const std::uint32_t*, int row) { return {"1", std::to_string(100 + row)}; }
Sample sample(const std::vector<engine::FrameId>*, int row) { return {"[]", "[3," + std::to_string(row) + "]"}; }
Sample sample(const engine::NodeId*, int row) { return {"1", std::to_string(200 + row)}; }
Sample sample(const engine::FrameId*, int row) { return {"1", std::to_string(300 + row)}; }
Sample sample(const std::optional<engine::FrameId>*, int row) { return {"null", std::to_string(300 + row)}; }
// An optional expression uses its inner expression's samples, so its plain value is the inner
// plain one rather than null.
template <class T>
Sample sample(const std::optional<engine::Expr<T>>*, int row) {
    return sample(static_cast<const engine::Expr<T>*>(nullptr), row);
}
// Transitions and keyframe ops do not vary by row: "S" against "L", and null against "hold".
Sample sample(const std::optional<engine::Transition>*, int) { return {"\"S\"", "\"L\""}; }
Sample sample(const document::KeyframeOp*, int) { return {"null", "\"hold\""}; }
Sample sample(const engine::SceneDef*, int row) {
    return {kHeader.json(), kHeader.with("frames", std::to_string(400 + row)).json()};
}
Sample sample(const std::deque<engine::Node>*, int row) { return {"[]", "[" + rect(500 + row).json() + "]"}; }
Sample sample(const engine::JsonText*, int row) { return {"null", "[" + std::to_string(row) + ", {\"a\": null}]"}; }

// Whether a member holds the row's distinct sample.
template <class T>
bool holds_distinct(const engine::Expr<T>& e, int row) {
    // Each overload rebuilds the value that the matching distinct sample should read as and
    // compares with ==.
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
    // The distinct layout is a row with gap row + 0.5 and align 0.25, as its sample writes it.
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
bool holds_distinct(const engine::NodeId& id, int row) { return id.value == static_cast<std::uint32_t>(200 + row); }
bool holds_distinct(const engine::FrameId& f, int row) { return f.value == static_cast<std::uint32_t>(300 + row); }
bool holds_distinct(const std::optional<engine::FrameId>& f, int row) { return f && holds_distinct(*f, row); }
template <class T>
bool holds_distinct(const std::optional<engine::Expr<T>>& e, int row) {
    return e && holds_distinct(*e, row);
}
// Only the "L" sample counts as distinct; "S" is the plain one.
bool holds_distinct(const std::optional<engine::Transition>& t, int) { return t == engine::Transition::Linear; }
// A set hold flag marks the distinct sample; the plain null leaves it clear.
bool holds_distinct(const document::KeyframeOp& op, int) { return op.hold; }
bool holds_distinct(const engine::SceneDef& h, int row) { return h.frames == static_cast<std::uint32_t>(400 + row); }
bool holds_distinct(const std::deque<engine::Node>& nodes, int row) {
    return nodes.size() == 1 && nodes.front().id.value == static_cast<std::uint32_t>(500 + row);
}
// The sample had spaces after the comma and colon, so this compares against the info text with
// that whitespace removed.
bool holds_distinct(const engine::JsonText& info, int row) { return info.text == "[" + std::to_string(row) + ",{\"a\":null}]"; }

// A table row: the field's name, whether leaving it out must be refused, and the row number that
// picks its distinct sample.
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
    // Visits R's flattened fields in table order. Each visit adds one row and one plain member.
    document::for_each_flat_field<R>([&](const auto& field) {
        using M = typename std::remove_cvref_t<decltype(field)>::Value;
        // Row numbers continue from first_row, so they stay unique when several tables are checked
        // one after another.
        int row = first_row + static_cast<int>(rows.size());
        rows.push_back({std::string(field.name), field.required, row});
        // Members::with returns a new set, so plain is reassigned on each field.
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
        // A name that is not in the table leaves out empty.
        if (field.name == name) out = sample(static_cast<const M*>(nullptr), row).distinct;
    });
    return out;
}

// Whether the member of `record` that field `name` names holds row `row`'s sample.
template <class R>
bool field_holds(R& record, std::string_view name, int row) {
    // Stays false when no field of the record has that name.
    bool holds = false;
    // visit_flat pairs each table field with the record's member, so holds_distinct gets the
    // member at its own type.
    document::visit_flat(record, [&](const auto& field, const auto& member) {
        if (field.name == name) holds = holds_distinct(member, row);
    });
    return holds;
}

// Reads `doc` on both roads: the exact one must take it; the single-pass one
// must take it too when `fast_must_take`, and agree where it does.
std::optional<std::vector<RawAnimationDef>> read_agreeing(const std::string& doc, bool fast_must_take) {
    auto fast = document::read_document_fast(doc);
    auto exact = document::read_document_exact(doc);
    // Only some callers require the fast reader to take the document; the others allow it to
    // decline.
    if (fast_must_take) {
        EXPECT_TRUE(fast.has_value()) << "the single-pass reader left a plain document\n" << doc;
    }
    // The error text is printed only when the exact reader failed.
    EXPECT_TRUE(exact.has_value()) << (exact ? "" : exact.error()) << "\n" << doc;
    if (!exact) return std::nullopt;
    // Comparison happens only where the fast reader took the document, as in check.
    if (fast) expect_same(*fast, *exact, doc);
    // Callers inspect the exact reader's scenes; the fast one's have already been compared with
    // them.
    return std::move(*exact);
}

// Reads `doc` on both roads: the single-pass one must take it and agree.
std::optional<std::vector<RawAnimationDef>> read_both(const std::string& doc) {
    auto docs = read_agreeing(doc, true);
    // A second fast read returns nothing when the fast reader declined, so callers check values
    // only where both roads were compared; the failure itself was already recorded by
    // read_agreeing.
    if (!document::read_document_fast(doc)) return std::nullopt;
    return docs;
}

// A required field left out: the single-pass reader leaves the document and
// the exact one refuses it with a message that starts with `message`.
void expect_refused(const std::string& doc, const std::string& message) {
    EXPECT_FALSE(document::read_document_fast(doc).has_value()) << doc;
    auto exact = document::read_document_exact(doc);
    ASSERT_FALSE(exact.has_value()) << doc;
    EXPECT_EQ(exact.error().rfind(message + " at line 1 column ", 0), 0u) << exact.error();
}

void expect_missing(const std::string& doc, const std::string& field) {
    expect_refused(doc, "missing field `" + field + "`");
}

template <class K>
void check_kind_rows(std::string_view kind_name, int& rows_checked) {
    auto [rows, plain] = table_rows<K>(rows_checked);
    // Each node has id 1 and the kind's JSON name as its tag; plain supplies every other field.
    const Members head = {{"id", "1"}, {"kind", "\"" + std::string(kind_name) + "\""}};
    for (const TableRow& row : rows) {
        SCOPED_TRACE(std::string(kind_name) + "." + row.field);
        const std::string value = distinct_json<K>(row.field, row.row);
        // The field after the tag, and before it (read once the tag is known).
        for (const Members& node : {merge(head, plain.with(row.field, value)),
                                    merge(Members{{row.field, value}}, merge(head, plain.without(row.field)))}) {
            auto docs = read_both(scene({node}));
            // read_both has already reported the failure, so there is nothing to inspect.
            if (!docs) continue;
            // The read node must be of kind K; any other alternative means the tag was read as
            // another kind.
            auto* kind = std::get_if<K>(&docs->front().nodes.front().kind.v);
            ASSERT_NE(kind, nullptr);
            EXPECT_TRUE(field_holds(*kind, row.field, row.row));
        }
        const std::string without = scene({merge(head, plain.without(row.field))});
        // A required field left out must give "missing field `name`"; an optional one must still
        // read on both roads.
        if (row.required) expect_missing(without, row.field);
        else read_both(without);
    }
    // Advancing by the table's size keeps row numbers unique across kinds.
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
    // The count of rows over all kinds. A field dropped from a table is then read on neither road,
    // so only this total can show it.
    int rows = check_every_kind(std::make_index_sequence<std::variant_size_v<engine::NodeKind::Variant>>{});
    // A field taken out of a table would be dropped on both roads.
    EXPECT_EQ(rows, 102);
}

TEST(ReaderEquivalence, EveryFieldOfTheSceneHeaderIsReadOnBothRoads) {
    auto [rows, plain] = table_rows<engine::SceneDef>(0);
    // The scene header's table has 7 fields.
    ASSERT_EQ(rows.size(), 7u);
    for (const TableRow& row : rows) {
        SCOPED_TRACE(row.field);
        const Members header = plain.with(row.field, distinct_json<engine::SceneDef>(row.field, row.row));
        // The header goes into a scene with no nodes, so only the header's members vary.
        if (auto docs = read_both(scene(header, {}))) {
            EXPECT_TRUE(field_holds(docs->front().scene, row.field, row.row));
        }
        const std::string without = scene(plain.without(row.field), {});
        if (row.required) expect_missing(without, row.field);
        else read_both(without);
    }
}

// ---- One row per field of the other tables ------------------------------------------

// Where a record of the tables stands in a document.
template <class R>
struct Placement {
    std::function<std::string(const std::string&)> doc;  // a document holding the record's JSON
    std::function<std::optional<R>(const std::vector<RawAnimationDef>&)> find;  // the record read back
    std::function<std::string(const std::string&)> missing;  // the message of a required field left out
    Members base;         // members beside the table's: a tag, or the node's kind
    std::string tag;      // the array form's first element, if any
    // Whether the fast reader must take the array form; when false it may leave that form to the
    // exact reader.
    bool fast_takes_arrays = false;
};

const std::string kNoMatch = "data did not match any variant of untagged enum Expr";

std::string missing_field(const std::string& field) { return "missing field `" + field + "`"; }

// The object-form document with a "scene" member from kHeader and a "nodes" list holding only the
// given node.
std::string node_document(const std::string& node) {
    return "{\"scene\":" + kHeader.json() + ",\"nodes\":[" + node + "]}";
}

const engine::FloatExpr* x_of_rect(const std::vector<RawAnimationDef>& docs) {
    // nullptr unless there is exactly one scene holding exactly one node, and that node is a rect.
    if (docs.size() != 1 || docs.front().nodes.size() != 1) return nullptr;
    auto* r = std::get_if<engine::NodeKind::Rect>(&docs.front().nodes.front().kind.v);
    return r ? &r->position.x : nullptr;
}

// Each field of R with a sample of its own (also before every other member),
// each left out, an unknown member beside them, and the array form.
template <class R>
int check_record_rows(const Placement<R>& at, int first_row) {
    auto [rows, plain] = table_rows<R>(first_row);
    auto holds = [&](const std::optional<std::vector<RawAnimationDef>>& docs, const TableRow& row) {
        // An unread document was already reported by read_both, so only documents that were read
        // get inspected.
        if (!docs) return;
        std::optional<R> record = at.find(*docs);
        ASSERT_TRUE(record.has_value());
        EXPECT_TRUE(field_holds(*record, row.field, row.row));
    };
    for (const TableRow& row : rows) {
        SCOPED_TRACE(row.field);
        const std::string value = distinct_json<R>(row.field, row.row);
        // The field under test is written after the base members and then before them, as for node
        // kinds.
        holds(read_both(at.doc(merge(at.base, plain.with(row.field, value)).json())), row);
        holds(read_both(at.doc(merge(Members{{row.field, value}}, merge(at.base, plain.without(row.field))).json())),
              row);
        const std::string without = at.doc(merge(at.base, plain.without(row.field)).json());
        // A required field left out must be refused with the placement's message; an optional one
        // need only keep the readers in agreement.
        if (row.required) expect_refused(without, at.missing(row.field));
        else check(without);

        // The array form is tried when the record has one or when a tag leads the array.
        if (document::array_form<R>() || !at.tag.empty()) {
            // Elements start with the tag, then all fields in table order. For fields a and b with
            // a tag, the row for b gives [tag, plain a, distinct b].
            std::string elements = at.tag;
            for (const TableRow& other : rows) {
                std::string item = value;
                for (const auto& [k, v] : plain.items)
                    if (k == other.field && other.field != row.field) item = v;
                elements += (elements.empty() ? "" : ",") + item;
            }
            // The fast reader must take the array only when the placement says so; agreement is
            // required either way.
            holds(read_agreeing(at.doc("[" + elements + "]"), at.fast_takes_arrays), row);
        }
    }
    SCOPED_TRACE("an unknown member");
    // An unknown member holding nested arrays and objects must be skipped the same way on both
    // roads.
    read_both(at.doc(merge(at.base, plain).plus("unknown", R"([1, {"b": 2}])").json()));
    return static_cast<int>(rows.size());
}

template <class T>
std::optional<document::RawKeyFrame<T>> raw_keyframe(const engine::KeyframeEntry<T>& entry) {
    document::RawKeyFrame<T> raw;
    raw.frame = entry.frame;
    raw.op.hold = entry.key.is_hold();
    if (const auto* v = entry.key.value()) {
        raw.value = v->value;
        raw.tr = v->tr;
    }
    return raw;
}

// The rows of each alternative of union U, its tag first: `place<Record>()`
// says where the union stands, `alternative_of(docs)` finds it read back.
template <class U, std::size_t... I>
int check_union_rows(auto place, auto alternative_of, std::index_sequence<I...>) {
    int rows = 0;
    // One call per alternative Index of U; A is that alternative, and Record is the type that
    // Union<U>::record gives for it.
    auto one = [&]<std::size_t Index>(std::integral_constant<std::size_t, Index>) {
        using A = std::variant_alternative_t<Index, document::UnionVariant<U>>;
        using Record = std::remove_cvref_t<decltype(document::Union<U>::record(std::declval<A&>()))>;
        const std::string name = "\"" + std::string(document::Union<U>::tag.variants[Index]) + "\"";
        SCOPED_TRACE(name);
        // place chooses the document and the missing-field message; base and tag are set here
        // because they belong to the alternative.
        Placement<Record> at = place.template operator()<Record>();
        // base holds the union's tag member naming this alternative, so every object form carries
        // it.
        at.base = Members{{std::string(document::Union<U>::tag.tag), name}};
        at.tag = name;
        at.find = [&](const std::vector<RawAnimationDef>& docs) -> std::optional<Record> {
            const U* u = alternative_of(docs);
            if (!u) return std::nullopt;
            // The union is copied because variant and record need a non-const reference, while
            // alternative_of yields a pointer to const.
            U copy = *u;
            A* a = std::get_if<Index>(&document::Union<U>::variant(copy));
            if (!a) return std::nullopt;
            return document::Union<U>::record(*a);
        };
        // Passing rows as first_row keeps row numbers unique across alternatives.
        rows += check_record_rows(at, rows);
    };
    (one(std::integral_constant<std::size_t, I>{}), ...);
    return rows;
}

TEST(ReaderEquivalence, EveryMemberOfAKeyframeIsReadOnBothRoads) {
    using K = document::RawKeyFrame<double>;
    Placement<K> at;
    // The keyframe JSON becomes the only element of "values" on a rect's x.
    at.doc = [](const std::string& keyframe) { return scene({rect(1).with("x", R"({"values":[)" + keyframe + "]}")}); };
    at.find = [](const std::vector<RawAnimationDef>& docs) -> std::optional<K> {
        const engine::FloatExpr* x = x_of_rect(docs);
        // The document must read as keyframes with exactly one entry; otherwise there is no record
        // to check.
        if (!x || !x->as_anim() || x->as_anim()->values.size() != 1) return std::nullopt;
        return raw_keyframe(x->as_anim()->values[0]);
    };
    // A keyframe missing a member makes every expression form fail, so the untagged-enum message
    // is expected rather than "missing field".
    at.missing = [](const std::string&) { return kNoMatch; };
    at.fast_takes_arrays = true;
    EXPECT_EQ(check_record_rows(at, 0), 4);
}

TEST(ReaderEquivalence, EveryParameterOfEveryFloatFunctionIsReadOnBothRoads) {
    auto place = []<class Record>() {
        Placement<Record> at;
        at.doc = [](const std::string& call) { return scene({rect(1).with("x", call)}); };
        at.missing = [](const std::string&) { return kNoMatch; };
        return at;
    };
    auto call_of = [](const std::vector<RawAnimationDef>& docs) -> const engine::FloatCall* {
        const engine::FloatExpr* x = x_of_rect(docs);
        return x ? x->as_call() : nullptr;
    };
    int rows = check_union_rows<engine::FloatCall>(
        place, call_of, std::make_index_sequence<std::variant_size_v<engine::FloatCall::Variant>>{});
    // The number of parameters over all float functions.
    EXPECT_EQ(rows, 27);
}

TEST(ReaderEquivalence, EveryMemberOfEveryLayoutIsReadOnBothRoads) {
    auto place = []<class Record>() {
        Placement<Record> at;
        at.doc = [](const std::string& layout) { return scene({group(1).with("layout", layout)}); };
        at.missing = missing_field;
        return at;
    };
    auto layout_of = [](const std::vector<RawAnimationDef>& docs) -> const engine::Layout* {
        if (docs.size() != 1 || docs.front().nodes.size() != 1) return nullptr;
        auto* g = std::get_if<engine::NodeKind::Group>(&docs.front().nodes.front().kind.v);
        return g ? &g->layout : nullptr;
    };
    int rows = check_union_rows<engine::Layout>(
        place, layout_of, std::make_index_sequence<std::variant_size_v<decltype(engine::Layout::v)>>{});
    // The number of members over all layout alternatives.
    EXPECT_EQ(rows, 4);
}

TEST(ReaderEquivalence, EveryOwnMemberOfANodeIsReadOnBothRoads) {
    Placement<engine::Node> at;
    at.doc = node_document;
    at.find = [](const std::vector<RawAnimationDef>& docs) -> std::optional<engine::Node> {
        if (docs.size() != 1 || docs.front().nodes.size() != 1) return std::nullopt;
        return docs.front().nodes.front();
    };
    at.missing = missing_field;
    // The rect's other members make a valid node, and the table's own node fields are written
    // around them.
    at.base = rect(1).without("id");
    EXPECT_EQ(check_record_rows(at, 0), 3);
}

TEST(ReaderEquivalence, EveryMemberOfASceneDocumentIsReadOnBothRoads) {
    Placement<RawAnimationDef> at;
    // A scene document in the array form stands in the list form.
    at.doc = [](const std::string& doc) { return doc[0] == '[' ? "[" + doc + "]" : doc; };
    at.find = [](const std::vector<RawAnimationDef>& docs) -> std::optional<RawAnimationDef> {
        if (docs.size() != 1) return std::nullopt;
        return docs.front();
    };
    at.missing = missing_field;
    EXPECT_EQ(check_record_rows(at, 0), 3);
    // The list form holds scene documents of either form.
    read_agreeing("[" + scene({rect(1)}) + ",[" + kHeader.json() + ",[]]]", false);
}

}  // namespace
