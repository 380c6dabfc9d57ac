// SVG and SVGZ loading, layer names, single-layer documents and drawing,
// also from many threads at once.

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>

#include <cairo-pdf.h>

#include "image_test_util.hpp"
#include "svg_document.hpp"
#include "svg_layers.hpp"
#include "renderer_core/resources.hpp"

using namespace renderer_core;
using namespace image_test;

namespace {

// These are the colours compared with SvgRender::at results; kClear, all zero, marks a pixel where
// nothing shows.
constexpr Rgba kRed{255, 0, 0, 255}, kGreen{0, 255, 0, 255}, kBlue{0, 0, 255, 255}, kClear{0, 0, 0, 0};

// Resources::init runs once for the suite before any test, and the cache is emptied before each
// test, so cached entries never cross tests.
class SvgLoad : public ::testing::Test {
protected:
    static void SetUpTestSuite() { Resources::init(); }
    void SetUp() override { clear_image_cache(); }
    TempDir dir;
};

// Copies the source bytes into a string so they can be searched and compared as text.
std::string text_of(const SvgSource& source) { return std::string(source->begin(), source->end()); }

// The colours of layers.svg at the centres of its four 10-unit columns.
std::array<Rgba, 4> columns(const ImageResourcePtr& image) {
    // Throws instead of asserting because ASSERT macros need a void function, and the threaded
    // test counts throws as failures; it draws at the natural 40 x 10 and samples x = 5, 15, 25,
    // 35 on row y = 5.
    const SvgContent* svg = svg_of(image);
    if (!svg) throw std::runtime_error("not an SVG");
    SvgRender r(*svg->tree, 40, 10);
    if (!r.ok()) throw std::runtime_error("draw failed");
    return {r.at(5, 5), r.at(15, 5), r.at(25, 5), r.at(35, 5)};
}

TEST_F(SvgLoad, LoadsDocumentSourceLayerNamesAndSize) {
    ImageResourcePtr image = load_image(fixture("layers.svg"));
    const SvgContent* svg = svg_of(image);
    ASSERT_NE(svg, nullptr);
    EXPECT_EQ(*svg->source, fixture_bytes("layers.svg"));
    ASSERT_TRUE(image->layer_names.has_value());
    // Nested labelled groups and labelled non-groups do not count; an empty label does.
    EXPECT_EQ(names_of(*image->layer_names), (std::vector<std::string>{"left", "right", "hidden", ""}));
    EXPECT_EQ(image->size.width, 40.0f);
    EXPECT_EQ(image->size.height, 10.0f);
    // In every layer document below, the third column is still blue, so its shape lies outside
    // every listed layer; the fourth column stays clear in all of them.
    EXPECT_EQ(columns(image), (std::array<Rgba, 4>{kRed, kGreen, kBlue, kClear}));
    EXPECT_EQ(names_of(image_layer_names(fixture("layers.svg"))), names_of(*image->layer_names));
}

// A layer document hides every listed layer except the named one, which shows unless the file
// hides it; names match exactly, so an unknown name hides all listed layers.
TEST_F(SvgLoad, LayerDocumentShowsOnlyItsLayer) {
    struct Case {
        const char* layer;
        std::array<Rgba, 4> expected;
    };
    const Case cases[] = {
        {"left", {kRed, kClear, kBlue, kClear}},
        {"right", {kClear, kGreen, kBlue, kClear}},
        {"hidden", {kClear, kClear, kBlue, kClear}},  // hidden in the file, stays hidden
        {"", {kClear, kClear, kBlue, kClear}},
        {"no such layer", {kClear, kClear, kBlue, kClear}},
        {"Left", {kClear, kClear, kBlue, kClear}},    // compared byte for byte
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.layer);
        ImageResourcePtr layer = load_svg_layer(fixture("layers.svg"), c.layer);
        ASSERT_NE(svg_of(layer), nullptr);
        // A layer document has no layer list of its own and keeps the whole document's size.
        EXPECT_FALSE(layer->layer_names.has_value());
        EXPECT_EQ(layer->size.width, 40.0f);
        EXPECT_EQ(layer->size.height, 10.0f);
        EXPECT_EQ(columns(layer), c.expected);
    }
}

// The expected text is the whole-file source with two edits, and the layer's source must match it
// byte for byte: nothing outside the style values changes.
TEST_F(SvgLoad, LayerSourceIsTheFileWithOnlyStylesEdited) {
    std::string expected = text_of(svg_of(load_image(fixture("layers.svg")))->source);
    auto replace = [&](std::string_view from, std::string_view to) {
        auto at = expected.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        expected.replace(at, from.size(), to);
    };
    // The left layer's declarations are rejoined without the space, and display:inline gives way
    // to display:none.
    replace("style=\"fill:#ff0000; display:inline\"", "style=\"fill:#ff0000;display:none\"");
    // A group with no style attribute gains one, inserted straight after the element name.
    replace("<g inkscape:label=\"\"/>", "<g style=\"display:none\" inkscape:label=\"\"/>");
    ImageResourcePtr layer = load_svg_layer(fixture("layers.svg"), "right");
    ASSERT_NE(svg_of(layer), nullptr);
    // The "hidden" group's style "display:none" is rewritten to itself.
    EXPECT_EQ(text_of(svg_of(layer)->source), expected);
}

// The layer document keeps the internal DTD subset and the entity references unexpanded in its
// text, and they still resolve when it is parsed: &red; fills layer a, and layer b is hidden.
TEST_F(SvgLoad, DoctypeEntitiesSurviveInLayerDocuments) {
    const std::string path = fixture("doctype_entities.svg");
    EXPECT_EQ(names_of(image_layer_names(path)), (std::vector<std::string>{"a", "b"}));
    ImageResourcePtr a = load_svg_layer(path, "a");
    ASSERT_NE(svg_of(a), nullptr);
    std::string text = text_of(svg_of(a)->source);
    EXPECT_NE(text.find("<!ENTITY red \"#ff0000\">"), std::string::npos);
    EXPECT_NE(text.find("fill=\"&red;\""), std::string::npos);
    EXPECT_NE(text.find("xmlns=\"&ns_svg;\""), std::string::npos);
    SvgRender r(*svg_of(a)->tree, 20, 10);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.at(5, 5), kRed);
    EXPECT_EQ(r.at(15, 5), kClear);
}

// Splices are placed by byte offsets in the raw file, so the 3-byte BOM and every CR must be
// counted; the label here also has spaces around '=' and single quotes.
TEST_F(SvgLoad, ByteOrderMarkAndCrLfKeepTheSplicePositions) {
    const std::string path = dir.file("bom.svg");
    write_text(path,
               "\xEF\xBB\xBF<?xml version=\"1.0\"?>\r\n<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"20\" height=\"10\">\r\n"
               "<!-- a\r\ncomment --><g\r\n label = 'a' style = \"fill:red\"><rect width=\"10\" height=\"10\"/></g>\r\n"
               "<g label=\"b\"><rect x=\"10\" width=\"10\" height=\"10\" fill=\"lime\"/></g></svg>");
    EXPECT_EQ(names_of(image_layer_names(path)), (std::vector<std::string>{"a", "b"}));
    ImageResourcePtr b = load_svg_layer(path, "b");
    ASSERT_NE(svg_of(b), nullptr);
    // The style value is edited inside its quotes, and the spaces around '=' are left as they
    // were.
    EXPECT_NE(text_of(svg_of(b)->source).find("style = \"fill:red;display:none\""), std::string::npos);
    SvgRender r(*svg_of(b)->tree, 20, 10);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.at(5, 5), kClear);
    EXPECT_EQ(r.at(15, 5), kGreen);
}

// A compressed document's source stays the file's bytes; its layer list exists but is empty, and a
// layer request for it gives the whole drawing.
TEST_F(SvgLoad, SvgzLoadsWithEmptyLayerNamesAndItsLayersShowEverything) {
    const std::string path = fixture("layers.svgz");
    ImageResourcePtr image = load_image(path);
    ASSERT_NE(svg_of(image), nullptr);
    EXPECT_EQ(*svg_of(image)->source, fixture_bytes("layers.svgz"));  // still compressed
    ASSERT_TRUE(image->layer_names.has_value());
    EXPECT_TRUE(image->layer_names->empty_list());
    EXPECT_EQ(columns(image), (std::array<Rgba, 4>{kRed, kGreen, kBlue, kClear}));
    EXPECT_EQ(columns(load_svg_layer(path, "left")), (std::array<Rgba, 4>{kRed, kGreen, kBlue, kClear}));
}

// hidden_style drops empty declarations and display declarations (displayed-thing goes with them),
// trims ASCII and Unicode spaces, joins the rest with ';' and appends display:none.
TEST_F(SvgLoad, HiddenStyleDropsDisplayAndAppendsDisplayNone) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", "display:none"},
        {"fill:red; display:inline;", "fill:red;display:none"},
        {" ; ;;", "display:none"},
        {"display:none", "display:none"},
        {"displayed-thing:1;stroke:blue", "stroke:blue;display:none"},
        {"\xC2\xA0" "fill:red\xE3\x80\x80", "fill:red;display:none"},  // Unicode white space
        // A reference's ';' does not end a declaration.
        {"font-family:&quot;A B&quot;;fill:red", "font-family:&quot;A B&quot;;fill:red;display:none"},
        {"fill:&#x72;ed", "fill:&#x72;ed;display:none"},
        {"a & b;c", "a & b;c;display:none"},
    };
    for (const auto& [style, expected] : cases) EXPECT_EQ(hidden_style(style), expected) << style;
}

// Label bytes are kept as the file has them: the Latin-1 byte 0xC9 is not re-encoded, and the same
// raw bytes select the layer.
TEST_F(SvgLoad, LabelsAreTheBytesOfTheFile) {
    // Latin-1: the label's bytes are not UTF-8, and stay as they are.
    const std::string latin1 = dir.file("latin1.svg");
    write_text(latin1,
               "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n"
               "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"20\" height=\"10\">"
               "<g label=\"\xC9tage\"><rect width=\"10\" height=\"10\" fill=\"red\"/></g>"
               "<g label=\"b\"><rect x=\"10\" width=\"10\" height=\"10\" fill=\"lime\"/></g></svg>");
    EXPECT_EQ(names_of(image_layer_names(latin1)), (std::vector<std::string>{"\xC9tage", "b"}));
    ImageResourcePtr layer = load_svg_layer(latin1, "\xC9tage");
    ASSERT_NE(svg_of(layer), nullptr);
    SvgRender r(*svg_of(layer)->tree, 20, 10);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.at(5, 5), kRed);
    EXPECT_EQ(r.at(15, 5), kClear);

    // In refs.svg, character references become their UTF-8 bytes (&#xE9; becomes C3 A9, &amp;
    // becomes &), a label attribute under another prefix still counts, and raw UTF-8 passes
    // through unchanged.
    const std::string refs = dir.file("refs.svg");
    write_text(refs,
               "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:i=\"urn:i\" width=\"1\" height=\"1\">"
               "<g i:label=\"&#xE9;t&amp;\"/><g label=\"\xE3\x83\xAC\"/></svg>");
    EXPECT_EQ(names_of(image_layer_names(refs)), (std::vector<std::string>{"\xC3\xA9t&", "\xE3\x83\xAC"}));
}

// A size comes from width and height or else from the viewBox, and both axes must be above 0 and
// finite: 1e40, beyond float range, is refused, and no attributes give no size; 2in by 1in gives
// 192 by 96, at 96 units an inch.
TEST_F(SvgLoad, DocumentSizeMustBeFiniteAndAboveZero) {
    struct Case {
        const char* attributes;
        std::optional<ImageSize> size;
    };
    const Case cases[] = {
        {"width=\"30\" height=\"20\"", ImageSize{30, 20}},
        {"viewBox=\"0 0 30 20\"", ImageSize{30, 20}},
        {"width=\"100%\" height=\"100%\" viewBox=\"0 0 30 20\"", ImageSize{30, 20}},
        {"width=\"2in\" height=\"1in\"", ImageSize{192, 96}},
        {"width=\"0\" height=\"20\"", std::nullopt},
        {"width=\"30\" height=\"0\"", std::nullopt},
        {"width=\"1e40\" height=\"20\"", std::nullopt},
        {"viewBox=\"0 0 0 20\"", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.attributes);
        const std::string path = dir.file("sized.svg");
        write_text(path, std::string("<svg xmlns=\"http://www.w3.org/2000/svg\" ") + c.attributes +
                             "><rect width=\"5\" height=\"5\"/></svg>");
        // The same path is rewritten each round, so the cache is emptied to make image_size read
        // the new text.
        clear_image_cache();
        std::optional<ImageSize> size = image_size(path);
        ASSERT_EQ(size.has_value(), c.size.has_value());
        if (size) {
            EXPECT_FLOAT_EQ(size->width, c.size->width);
            EXPECT_FLOAT_EQ(size->height, c.size->height);
        }
    }
}

// Text that is not XML, a cut-off document, an empty .svgz and a gzip header over garbage: all
// three entry points give nothing for each.
TEST_F(SvgLoad, UnparsableSvgGivesNothing) {
    const std::pair<const char*, std::string_view> cases[] = {
        {"text.svg", "this is not xml"},
        {"truncated.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"4\" height=\"4\"><rect"},
        {"empty.svgz", ""},
        {"garbage.svgz", "\x1f\x8b\x08\x00garbage"},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        write_text(dir.file(name), text);
        EXPECT_EQ(load_image(dir.file(name)), nullptr);
        EXPECT_EQ(load_svg_layer(dir.file(name), "a"), nullptr);
        EXPECT_TRUE(image_layer_names(dir.file(name)).empty_list());
    }
    // The name ".svg" counts as having no extension, so even a good document under it is refused.
    write_bytes(dir.file(".svg"), fixture_bytes("layers.svg"));  // no extension
    EXPECT_EQ(load_image(dir.file(".svg")), nullptr);
}

TEST_F(SvgLoad, DrawStretchesTheNaturalExtentOntoTheGivenSize) {
    ImageResourcePtr image = load_image(fixture("layers.svg"));
    ASSERT_NE(svg_of(image), nullptr);
    // Drawing a 40 x 10 document at 80 x 5 moves the column centres to x = 10, 30, 50, 70 and the
    // sample row to y = 2.
    SvgRender wide(*svg_of(image)->tree, 80, 5);  // 2x across, 0.5x down
    ASSERT_TRUE(wide.ok());
    EXPECT_EQ(wide.at(10, 2), kRed);
    EXPECT_EQ(wide.at(30, 2), kGreen);
    EXPECT_EQ(wide.at(50, 2), kBlue);
    EXPECT_EQ(wide.at(70, 2), kClear);

    // Sizes that are not finite or not above 0 draw nothing and are no error.
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 4, 4);
    cairo_t* cr = cairo_create(s);
    // Each bad width returns success without drawing, and all four rows of the 4 x 4 surface, 4 *
    // stride bytes, stay zero.
    for (double w : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()})
        EXPECT_TRUE(draw_svg(*svg_of(image)->tree, cr, w, 4).has_value());
    cairo_destroy(cr);
    cairo_surface_flush(s);
    const unsigned char* data = cairo_image_surface_get_data(s);
    EXPECT_TRUE(std::all_of(data, data + 4 * cairo_image_surface_get_stride(s), [](unsigned char b) { return b == 0; }));
    cairo_surface_destroy(s);
}

TEST_F(SvgLoad, OnAPdfSurfaceTheDocumentIsDrawnAsVectors) {
    ImageResourcePtr image = load_image(fixture("layers.svg"));
    ASSERT_NE(svg_of(image), nullptr);
    std::string pdf;
    // The write callback appends each chunk of PDF output to the string passed as the closure.
    cairo_surface_t* s = cairo_pdf_surface_create_for_stream(
        [](void* out, const unsigned char* data, unsigned int length) {
            static_cast<std::string*>(out)->append(reinterpret_cast<const char*>(data), length);
            return CAIRO_STATUS_SUCCESS;
        },
        &pdf, 40, 10);
    cairo_t* cr = cairo_create(s);
    EXPECT_TRUE(draw_svg(*svg_of(image)->tree, cr, 40, 10).has_value());
    cairo_destroy(cr);
    // Finishing the surface writes the rest of the PDF before the output is checked.
    cairo_surface_finish(s);
    cairo_surface_destroy(s);
    EXPECT_TRUE(pdf.starts_with("%PDF"));
    // No /Image in the output means nothing was rasterised into an embedded image; the shapes went
    // in as vectors.
    EXPECT_EQ(pdf.find("/Image"), std::string::npos);
}

// Repeated calls on one thread return the same handle, while another thread gets a different,
// non-null one.
TEST_F(SvgLoad, EachThreadDrawsWithItsOwnHandle) {
    ImageResourcePtr image = load_image(fixture("layers.svg"));
    ASSERT_NE(svg_of(image), nullptr);
    const SvgDocument& doc = *svg_of(image)->tree;
    auto mine = doc.handle_for_this_thread();
    ASSERT_TRUE(mine.has_value());
    EXPECT_EQ(*doc.handle_for_this_thread(), *mine);
    RsvgHandle* other = nullptr;
    // The join happens before other is read, so the thread's write is complete.
    std::thread([&] { other = doc.handle_for_this_thread().value_or(nullptr); }).join();
    EXPECT_NE(other, nullptr);
    EXPECT_NE(other, *mine);
}

// Sixteen threads start together at the barrier, and each loads the whole document and a layer ten
// times; odd threads take left, even ones take right, and thread 0 empties the cache every third
// round while the others read.
TEST_F(SvgLoad, ManyThreadsLoadAndDrawTheSameSvg) {
    constexpr int kThreads = 16, kRounds = 10;
    const std::string path = fixture("layers.svg");
    std::barrier start(kThreads);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int round = 0; round < kRounds; ++round) {
                // Failures, exceptions included, go into an atomic count that is checked once
                // every thread has joined.
                try {
                    ImageResourcePtr whole = load_image(path);
                    ImageResourcePtr layer = load_svg_layer(path, t % 2 ? "left" : "right");
                    if (!whole || !layer) {
                        ++failures;
                        continue;
                    }
                    auto w = columns(whole), l = columns(layer);
                    bool ok = w == std::array<Rgba, 4>{kRed, kGreen, kBlue, kClear} &&
                              l == (t % 2 ? std::array<Rgba, 4>{kRed, kClear, kBlue, kClear}
                                          : std::array<Rgba, 4>{kClear, kGreen, kBlue, kClear});
                    if (!ok) ++failures;
                    if (t == 0 && round % 3 == 0) clear_image_cache();
                } catch (...) {
                    ++failures;
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
}

// Layer entries are cached apart from the whole image: each repeated load returns the same
// pointer, while the layer and the base differ.
TEST_F(SvgLoad, LayerEntriesAreKeptApartFromImagesAndOtherLayers) {
    const std::string path = fixture("layers.svg");
    ImageResourcePtr left = load_svg_layer(path, "left");
    ImageResourcePtr base = load_image(path);
    ASSERT_NE(left, nullptr);
    ASSERT_NE(base, nullptr);
    EXPECT_NE(left, base);
    EXPECT_TRUE(base->layer_names.has_value());
    EXPECT_EQ(load_svg_layer(path, "left"), left);
    EXPECT_EQ(load_image(path), base);
    // A layer name with a NUL is a name of its own.
    ImageResourcePtr odd = load_svg_layer(path, std::string_view("left\0right", 10));
    ASSERT_NE(odd, nullptr);
    EXPECT_NE(odd, left);
    EXPECT_EQ(columns(odd), (std::array<Rgba, 4>{kClear, kClear, kBlue, kClear}));
}

}  // namespace
