// The single-pass reader must agree with the exact reader: whenever it reads
// a document, the exact reader reads the same scene documents, and it never
// accepts a document that the exact reader refuses.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../src/document/fast_reader.hpp"
#include "doc_builders.hpp"

namespace {

using namespace doc_test;
using engine::RawAnimationDef;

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

}  // namespace
