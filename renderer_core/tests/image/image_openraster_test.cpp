// OpenRaster files: "stack.xml", layer order, positions, and what is refused.

#include <gtest/gtest.h>

#include <algorithm>

#include "image_test_util.hpp"
#include "limits.hpp"

using namespace renderer_core;
using namespace image_test;

namespace {

class OpenRasterLoad : public ::testing::Test {
protected:
    // Every test starts with an empty image cache, so no load can reuse a result cached by an
    // earlier test.
    void SetUp() override { clear_image_cache(); }

    // Writes an archive with `stack_xml` and a PNG entry "a.png", loads it.
    ImageResourcePtr load_stack(std::string_view stack_xml, std::vector<ZipEntry> extra = {}) {
        // Each archive holds the "mimetype" entry first, then stack.xml and "a.png". Layer tests
        // expect "a.png" (the rgba8 fixture) to come out 2 pixels wide.
        std::vector<ZipEntry> entries{{"mimetype", as_bytes("image/openraster"), true},
                                      {"stack.xml", as_bytes(stack_xml)},
                                      {"a.png", fixture_bytes("rgba8.png")}};
        // Extra entries go after the fixed three, so a test can add more layer sources such as
        // "b.jpg".
        for (auto& e : extra) entries.push_back(std::move(e));
        // Every call writes to the same path, so clearing the cache after the write keeps a second
        // call in one test from being answered with the earlier load.
        const std::string path = dir.file("test.ora");
        write_bytes(path, make_zip(entries));
        clear_image_cache();
        return load_image(path);
    }

    TempDir dir;
};

// Example: image_with("w=\"4\" h=\"4\"", "<layer/>") gives the XML declaration followed by <image
// w="4" h="4"><stack><layer/></stack></image>.
std::string image_with(std::string_view root_attributes, std::string_view layers) {
    return "<?xml version='1.0' encoding='UTF-8'?><image " + std::string(root_attributes) + "><stack>" +
           std::string(layers) + "</stack></image>";
}

// The fixture lists "bottom" and "top", but only "top" decodes. The failed layer still appears in
// layer_names while ora->layers holds just the decoded one.
TEST_F(OpenRasterLoad, MissingLayerIsSkippedButKeepsItsName) {
    ImageResourcePtr image = load_image(fixture("layers.ora"));
    const OpenRasterContent* ora = ora_of(image);
    ASSERT_NE(ora, nullptr);
    EXPECT_EQ(image->size.width, 40.0f);
    EXPECT_EQ(image->size.height, 30.0f);
    ASSERT_TRUE(image->layer_names.has_value());
    EXPECT_EQ(names_of(*image->layer_names), (std::vector<std::string>{"bottom", "top"}));
    ASSERT_EQ(ora->layers.size(), 1u);
    const OpenRasterLayer& top = ora->layers[0];
    EXPECT_EQ(top.name, "top");
    EXPECT_EQ(top.x, 10);
    EXPECT_EQ(top.y, 20);
    EXPECT_EQ(top.image.width, 2u);
    EXPECT_EQ(top.image.height, 2u);
    EXPECT_EQ(pixel(top.image, 0, 0), (Rgba{128, 64, 0, 128}));  // premultiplied
    // The name list read straight from the path matches the one on the loaded resource.
    EXPECT_EQ(names_of(image_layer_names(fixture("layers.ora"))), (std::vector<std::string>{"bottom", "top"}));
}

// stack.xml lists "top" first, yet the result is bottom first, the reverse of document order. The
// nested <stack> adds no layer, since only three names come back.
TEST_F(OpenRasterLoad, LayersAreBottomFirstWithTheirOffsets) {
    ImageResourcePtr image = load_stack(image_with("w=\"8\" h=\"6\"",
                                                   "<layer name=\"top\" src=\"a.png\" x=\"-3\" y=\"+4\"/>"
                                                   "<layer src=\"b.jpg\" x=\"12.5\" y=\"99999999999\"/>"
                                                   "<stack><layer name=\"nested\" src=\"a.png\"/></stack>"
                                                   "<layer name=\"bottom\" src=\"a.png\" x=\" 1\" y=\"+-1\"/>"),
                                        {{"b.jpg", make_jpeg(3, 1, 1, {50, 0, 0})}});
    const OpenRasterContent* ora = ora_of(image);
    ASSERT_NE(ora, nullptr);
    EXPECT_EQ(names_of(*image->layer_names), (std::vector<std::string>{"bottom", "", "top"}));
    ASSERT_EQ(ora->layers.size(), 3u);
    struct Expected {
        const char* name;
        std::int32_t x, y;
        std::uint32_t width;
    };
    // Offsets parse as signed integers, and a leading '+' is accepted. "12.5", "99999999999" (past
    // int32), " 1" and "+-1" each give 0 rather than refusing the layer. The unnamed JPEG layer
    // keeps an empty name and its width of 3.
    const Expected expected[] = {{"bottom", 0, 0, 2}, {"", 0, 0, 3}, {"top", -3, 4, 2}};
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(ora->layers[i].name, expected[i].name);
        EXPECT_EQ(ora->layers[i].x, expected[i].x);
        EXPECT_EQ(ora->layers[i].y, expected[i].y);
        EXPECT_EQ(ora->layers[i].image.width, expected[i].width);
    }
}

TEST_F(OpenRasterLoad, CanvasSizeMustBeAFiniteNumberAboveZero) {
    struct Case {
        const char* attributes;
        std::optional<ImageSize> size;
    };
    // w and h parse as floats with exponent, leading-dot, trailing-dot and '+' forms allowed. A
    // missing, zero, negative, infinite, NaN, out-of-range, space-led, suffixed or empty value
    // refuses the whole image, not just the layer.
    const Case cases[] = {
        {"w=\"40\" h=\"30\"", ImageSize{40, 30}},
        {"w=\"1.5e1\" h=\".5\"", ImageSize{15, 0.5f}},
        {"w=\"+7\" h=\"7.\"", ImageSize{7, 7}},
        {"h=\"30\"", std::nullopt},
        {"w=\"40\"", std::nullopt},
        {"w=\"0\" h=\"30\"", std::nullopt},
        {"w=\"-40\" h=\"30\"", std::nullopt},
        {"w=\"inf\" h=\"30\"", std::nullopt},
        {"w=\"NaN\" h=\"30\"", std::nullopt},
        {"w=\"1e39\" h=\"30\"", std::nullopt},  // beyond f32
        {"w=\" 40\" h=\"30\"", std::nullopt},
        {"w=\"40px\" h=\"30\"", std::nullopt},
        {"w=\"\" h=\"30\"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.attributes);
        ImageResourcePtr image = load_stack(image_with(c.attributes, "<layer name=\"a\" src=\"a.png\"/>"));
        // An image is returned exactly when a size is expected.
        ASSERT_EQ(image != nullptr, c.size.has_value());
        if (image) {
            EXPECT_EQ(image->size.width, c.size->width);
            EXPECT_EQ(image->size.height, c.size->height);
        }
    }
}

TEST_F(OpenRasterLoad, BrokenArchivesAndStacksGiveNothing) {
    const std::string good_stack = image_with("w=\"4\" h=\"4\"", "<layer name=\"a\" src=\"a.png\"/>");
    struct Case {
        const char* what;
        std::vector<ZipEntry> entries;
    };
    std::vector<Case> cases;
    // None of these archives has the mimetype entry. Each lacks a usable stack, and the loader
    // must return null.
    cases.push_back({"no stack.xml", {{"a.png", fixture_bytes("rgba8.png")}}});
    cases.push_back({"stack.xml not XML", {{"stack.xml", as_bytes("<image w='4' h='4'><stack>")}}});
    cases.push_back({"no stack element", {{"stack.xml", as_bytes("<image w='4' h='4'><layer src='a.png'/></image>")}}});
    cases.push_back({"invalid UTF-8", {{"stack.xml", as_bytes("<image w='4' h='4'><stack name='\xC0\xAF'/></image>")}}});
    cases.push_back({"surrogate in UTF-8", {{"stack.xml", as_bytes("<image w='4' h='4'><stack name='\xED\xA0\x80'/></image>")}}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_bytes(dir.file("broken.ora"), make_zip(c.entries));
        clear_image_cache();
        EXPECT_EQ(load_image(dir.file("broken.ora")), nullptr);
    }

    // A checksum mismatch in stack.xml: flip one byte of its stored data.
    Bytes zip = make_zip({{"stack.xml", as_bytes(good_stack), true}, {"a.png", fixture_bytes("rgba8.png")}});
    // The search finds the stack text only if its bytes are stored verbatim in the archive. The
    // ASSERT stops the test if they are not.
    auto at = std::search(zip.begin(), zip.end(), good_stack.begin(), good_stack.end());
    ASSERT_NE(at, zip.end());
    write_bytes(dir.file("crc.ora"), zip);
    clear_image_cache();
    // Control case: the unaltered archive loads, so the later null comes from the edited byte
    // alone.
    EXPECT_NE(load_image(dir.file("crc.ora")), nullptr);
    *(at + static_cast<std::ptrdiff_t>(good_stack.find("name"))) = 'N';
    // The edit turns the layer's "name" into "Name", which is still well-formed XML. An unnamed
    // layer is also accepted, so the refusal has to come from the stored data no longer matching
    // its checksum.
    write_bytes(dir.file("crc.ora"), zip);
    clear_image_cache();
    EXPECT_EQ(load_image(dir.file("crc.ora")), nullptr);

    // A valid PNG under an .ora name is refused because it is not a zip archive.
    write_bytes(dir.file("notzip.ora"), fixture_bytes("rgba8.png"));
    EXPECT_EQ(load_image(dir.file("notzip.ora")), nullptr);
}

TEST_F(OpenRasterLoad, UndecodableAndOversizedLayersAreSkipped) {
    // The height is one row past what the pixel limit allows at this width. If the limit were
    // 100000, the height would be 7, giving 114688 pixels, which is over the limit.
    write_gray1_png(dir.file("wide.png"), 16384, image_detail::kMaxDecodedPixels / 16384 + 1);
    ImageResourcePtr image = load_stack(image_with("w=\"4\" h=\"4\"",
                                                   "<layer name=\"huge\" src=\"wide.png\"/>"
                                                   "<layer name=\"junk\" src=\"junk.png\"/>"
                                                   "<layer name=\"ok\" src=\"a.png\"/>"),
                                        {{"wide.png", read_bytes(dir.file("wide.png"))},
                                         {"junk.png", as_bytes("not an image")}});
    const OpenRasterContent* ora = ora_of(image);
    ASSERT_NE(ora, nullptr);
    // Names come back bottom first and include both skipped layers.
    EXPECT_EQ(names_of(*image->layer_names), (std::vector<std::string>{"ok", "junk", "huge"}));
    ASSERT_EQ(ora->layers.size(), 1u);
    EXPECT_EQ(ora->layers[0].name, "ok");

    // Every layer failing still loads, with no layers.
    image = load_stack(image_with("w=\"4\" h=\"4\"", "<layer name=\"x\" src=\"nope.png\"/>"));
    ASSERT_NE(ora_of(image), nullptr);
    EXPECT_TRUE(ora_of(image)->layers.empty());
    EXPECT_EQ(names_of(*image->layer_names), (std::vector<std::string>{"x"}));
}

}  // namespace
