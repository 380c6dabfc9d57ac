// Geometry at the edges of what cairo holds, through the program as a user
// runs it: far shapes and images, huge zooms and wide strokes in render-png
// frames match the render-pdf page as poppler draws it, and translucent
// images wider than one cairo surface are drawn whole.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "../../renderer_pdf/tests/pdf/pdf_test_util.hpp"
#include "../../server/tests/common/program.hpp"
#include "renderer_core/image_cache.hpp"

#include "common/number_text.hpp"
#include "common/shape_json.hpp"

namespace {

namespace fs = std::filesystem;
using pdf_test::CommandResult;
using pdf_test::quoted;
using pdf_test::Raster;
using pdf_test::WorkDir;
using program_test::run_server;
using test_common::num;
using test_common::shape;

std::string image(int id, double x, double y, double w, double h, const std::string& path, double alpha = 1) {
    return R"({"id":)" + std::to_string(id) + R"(,"kind":"image","x":)" + num(x) + R"(,"y":)" + num(y) +
           R"(,"width":)" + num(w) + R"(,"height":)" + num(h) + R"(,"z_level":0,"alpha":)" + num(alpha) +
           R"(,"path":")" + path + R"(","keep_aspect":false})";
}

// A group at (x, y) scaled by `zoom` about its origin, holding node `child`.
std::string zoomed(int id, double x, double y, double zoom, int child) {
    return R"({"id":)" + std::to_string(id) + R"(,"kind":"group","x":)" + num(x) + R"(,"y":)" + num(y) +
           R"(,"width":10,"height":10,"alpha":1,"rotation":0,"pivot_x":0,"pivot_y":0,"scale_x":)" + num(zoom) +
           R"(,"scale_y":)" + num(zoom) +
           R"(,"z_level":0,"clip_x":0,"clip_y":0,"clip_w":1,"clip_h":1,"layout":{"kind":"center"},"children":[)" +
           std::to_string(child) + "]}";
}

// A group at (x, y) turned by `degrees` about its origin, holding node `child`.
std::string turned(int id, double x, double y, double degrees, int child) {
    return R"({"id":)" + std::to_string(id) + R"(,"kind":"group","x":)" + num(x) + R"(,"y":)" + num(y) +
           R"(,"width":10,"height":10,"alpha":1,"rotation":)" + num(degrees) +
           R"(,"pivot_x":0,"pivot_y":0,"scale_x":1,"scale_y":1)"
           R"(,"z_level":0,"clip_x":0,"clip_y":0,"clip_w":1,"clip_h":1,"layout":{"kind":"center"},"children":[)" +
           std::to_string(child) + "]}";
}

struct Point {
    double x, y;
};

// A path of straight lines through `points`, closed when `closed`, filled
// or stroked (`stroke_width` > 0); its nodes take the ids after `id`.
std::vector<std::string> polyline(int id, const std::vector<Point>& points, bool closed, const char* fill,
                                  const char* stroke = nullptr, double stroke_width = 0) {
    std::vector<std::string> nodes;
    std::string children;
    int next = id;
    for (std::size_t i = 0; i < points.size(); ++i) {
        ++next;
        children += (children.empty() ? "" : ",") + std::to_string(next);
        nodes.push_back(R"({"id":)" + std::to_string(next) + R"(,"kind":")" + (i == 0 ? "move" : "line") +
                        R"(","x":)" + num(points[i].x) + R"(,"y":)" + num(points[i].y) + "}");
    }
    if (closed) {
        ++next;
        children += "," + std::to_string(next);
        nodes.push_back(R"({"id":)" + std::to_string(next) + R"(,"kind":"close"})");
    }
    nodes.insert(nodes.begin(),
                 R"({"id":)" + std::to_string(id) + R"(,"kind":"path","fill_color":)" +
                     (fill ? "\"" + std::string(fill) + "\"" : "null") + R"(,"stroke_color":)" +
                     (stroke ? "\"" + std::string(stroke) + "\"" : "null") + R"(,"stroke_width":)" +
                     num(stroke_width) + R"(,"alpha":1,"z_level":0,"crop_start":0,"crop_end":1,"children":[)" +
                     children + "]}");
    return nodes;
}

// One scene of `width` × `height` on white: the roots, then every node.
std::string document(double width, double height, const std::vector<int>& roots, const std::vector<std::string>& nodes) {
    std::string children, list;
    for (int r : roots) children += (children.empty() ? "" : ",") + std::to_string(r);
    for (const std::string& n : nodes) list += (list.empty() ? "" : ",") + n;
    return R"({"scene":{"name":"S","frames":1,"fill_color":"#ffffff","width":)" + num(width) + R"(,"height":)" +
           num(height) + R"(,"children":[)" + children + R"(],"cues":[]},"nodes":[)" + list + "]}";
}

// Several one-frame scenes in one document: frame (and page) n is scene n.
std::string documents(const std::vector<std::string>& scenes) {
    std::string list;
    for (const std::string& s : scenes) list += (list.empty() ? "" : ",") + s;
    return "[" + list + "]";
}

// An opaque frame as R, G, B per pixel.
struct Frame {
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint8_t> rgb;
    std::array<int, 3> at(std::uint32_t x, std::uint32_t y) const {
        const std::uint8_t* p = &rgb[(std::size_t(y) * width + x) * 3];
        return {p[0], p[1], p[2]};
    }
};

Frame read_png(const fs::path& png) {
    renderer_core::clear_image_cache();
    Frame f;
    auto loaded = renderer_core::load_image(png.string());
    if (!loaded) {
        ADD_FAILURE() << "cannot read " << png;
        return f;
    }
    const auto& raster = std::get<renderer_core::RasterContent>(loaded->content).image;
    f.width = raster.width;
    f.height = raster.height;
    f.rgb.resize(std::size_t(f.width) * f.height * 3);
    for (std::uint32_t y = 0; y < f.height; ++y) {
        for (std::uint32_t x = 0; x < f.width; ++x) {
            const std::uint8_t* p = raster.pixel(x, y);
            std::uint8_t* q = &f.rgb[(std::size_t(y) * f.width + x) * 3];
            q[0] = p[2];
            q[1] = p[1];
            q[2] = p[0];
        }
    }
    renderer_core::clear_image_cache();
    return f;
}

class RasterGeometry : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"blue_4x4.png", "layers.ora"}) {
            fs::copy_file(fs::path(QS_FIXTURES_DIR) / "images" / name, dir.path(name));
        }
    }

    // The copied fixtures, by absolute path.
    std::string blue() const { return dir.path("blue_4x4.png").string(); }
    std::string layers() const { return dir.path("layers.ora").string(); }

    fs::path write_doc(const std::string& name, const std::string& doc) {
        const fs::path p = dir.path(name + ".json");
        std::ofstream(p) << doc;
        return p;
    }

    // frame0.png of render-png, with extra options.
    Frame render_png(const fs::path& doc, std::vector<std::string> options = {}) {
        const fs::path out = dir.path(doc.stem().string() + "-png");
        std::vector<std::string> args{"render-png", doc.string(), out.string()};
        args.insert(args.end(), options.begin(), options.end());
        const auto r = run_server(args);
        EXPECT_EQ(r.status.code, 0) << r.err;
        return read_png(out / "frame0.png");
    }

    // The render-pdf page at one pixel per point.
    std::optional<Raster> render_pdf(const fs::path& doc) {
        const fs::path pdf = dir.path(doc.stem().string() + ".pdf");
        const auto r = run_server({"render-pdf", doc.string(), pdf.string()});
        EXPECT_EQ(r.status.code, 0) << r.err;
        return pdf_test::rasterise(dir, pdf);
    }

    // Edges are anti-aliased differently by cairo and poppler; everything
    // else agrees closely.
    void expect_alike(const std::string& name, const std::string& doc) {
        SCOPED_TRACE(name);
        const fs::path p = write_doc(name, doc);
        const Frame frame = render_png(p);
        const auto page = render_pdf(p);
        ASSERT_TRUE(page);
        EXPECT_EQ(difference(*page, frame), "");
    }

    // Frame n of render-png for each scene of a document, and page n of its
    // render-pdf document drawn at one pixel per point by pdftoppm (poppler)
    // and by mutool (MuPDF), all made in one run of each program.
    struct Drawn {
        std::vector<Frame> frames;
        std::vector<std::optional<Raster>> poppler, mupdf;
    };
    Drawn draw_all(const std::string& name, const std::string& doc, std::size_t scenes) {
        const fs::path p = write_doc(name, doc);
        const fs::path out = dir.path(name + "-png");
        const auto png = run_server({"render-png", p.string(), out.string()});
        EXPECT_EQ(png.status.code, 0) << png.err;
        const fs::path pdf = dir.path(name + ".pdf");
        const auto r = run_server({"render-pdf", p.string(), pdf.string()});
        EXPECT_EQ(r.status.code, 0) << r.err;
        const fs::path pages = dir.path(name + "-pages");
        fs::create_directories(pages);
        const CommandResult poppler = pdf_test::run("pdftoppm -r 72 " + quoted(pdf) + " " + quoted(pages / "poppler"));
        EXPECT_EQ(poppler.status, 0) << poppler.output;
        const CommandResult mupdf = pdf_test::run("mutool draw -q -r 72 -c rgb -o " + quoted(pages / "mupdf-%d.ppm") +
                                                  " " + quoted(pdf));
        EXPECT_EQ(mupdf.status, 0) << mupdf.output;
        Drawn d;
        const int digits = int(std::to_string(scenes).size());
        for (std::size_t i = 0; i < scenes; ++i) {
            d.frames.push_back(read_png(out / ("frame" + std::to_string(i) + ".png")));
            std::string number = std::to_string(i + 1);
            number.insert(0, std::size_t(std::max(0, digits - int(number.size()))), '0');
            d.poppler.push_back(pdf_test::read_pnm(pages / ("poppler-" + number + ".ppm")));
            d.mupdf.push_back(pdf_test::read_pnm(pages / ("mupdf-" + std::to_string(i + 1) + ".ppm")));
        }
        return d;
    }

    // Empty when the page and the frame agree as closely as two
    // rasterisers' anti-aliasing lets them.
    static std::string difference(const Raster& page, const Frame& frame) {
        if (std::uint32_t(page.width) != frame.width || std::uint32_t(page.height) != frame.height) {
            return "page " + std::to_string(page.width) + "x" + std::to_string(page.height) + ", frame " +
                   std::to_string(frame.width) + "x" + std::to_string(frame.height);
        }
        std::size_t far_off = 0;
        double total = 0;
        for (int y = 0; y < page.height; ++y) {
            for (int x = 0; x < page.width; ++x) {
                const auto a = page.rgb(x, y);
                const auto b = frame.at(std::uint32_t(x), std::uint32_t(y));
                int worst = 0;
                for (std::size_t c = 0; c < 3; ++c) {
                    worst = std::max(worst, std::abs(a[c] - b[c]));
                    total += std::abs(a[c] - b[c]);
                }
                if (worst > 48) ++far_off;
            }
        }
        const double pixels = double(page.width) * page.height;
        if (double(far_off) / pixels < 0.02 && total / (pixels * 3) < 3.0) return "";
        return std::to_string(far_off) + " pixels differ, by " + num(total / (pixels * 3)) + " on average";
    }

    WorkDir dir;
};

constexpr double k24 = 16777216.0, k32 = 4294967296.0;

// Far shapes and images draw nothing, beside a near square that is drawn
// where it belongs; zoomed ones cover the frame as they should.
TEST_F(RasterGeometry, FarAndZoomedGeometryMatchesThePdfPage) {
    const std::string near = shape(9, "rect", 10, 10, 20, 20, "#00aa00");
    int n = 0;
    for (double far : {k24 + 20, -k24 + 20, k32 + 20, -k32 + 20}) {
        const std::string at = std::to_string(n++);
        expect_alike("rect-x" + at, document(100, 80, {1, 9}, {shape(1, "rect", far, 10, 30, 30, "#ff0000"), near}));
        expect_alike("rect-y" + at, document(100, 80, {1, 9}, {shape(1, "rect", 40, far, 30, 30, "#ff0000"), near}));
        expect_alike("ellipse" + at,
                     document(100, 80, {1, 9}, {shape(1, "ellipse", far, 10, 30, 30, "#ff0000"), near}));
        expect_alike("stroked" + at, document(100, 80, {1, 9},
                                              {shape(1, "ellipse", far, far, 30, 30, nullptr, "#ff0000", 8), near}));
        expect_alike("image" + at, document(100, 80, {1, 9}, {image(1, far, 10, 30, 30, blue()), near}));
        expect_alike("faded-image" + at,
                     document(100, 80, {1, 9}, {image(1, 40, far, 30, 30, blue(), 0.5), near}));
        expect_alike("layers" + at, document(100, 80, {1, 9}, {image(1, far, 10, 40, 30, layers()), near}));
    }
    constexpr double zoom = 5e5;
    expect_alike("zoomed-rect", document(100, 80, {2, 9}, {shape(1, "rect", -5, -5, 10, 10, "#ff0000"),
                                                          zoomed(2, 50, 40, zoom, 1), near}));
    expect_alike("zoomed-edge", document(100, 80, {2, 9}, {shape(1, "rect", 0, 0, 10, 10, "#ff0000"),
                                                          zoomed(2, 50, 40, zoom, 1), near}));
    expect_alike("zoomed-ellipse", document(100, 80, {2, 9}, {shape(1, "ellipse", -5, -5, 10, 10, "#ff0000"),
                                                             zoomed(2, 50, 40, zoom, 1), near}));
    expect_alike("zoomed-stroke", document(100, 80, {2, 9}, {shape(1, "rect", 0, 0, 10, 10, nullptr, "#ff0000", 1),
                                                            zoomed(2, 50 - 2.5e6, 40, zoom, 1), near}));
    // poppler gives up on an image drawn that large ("Bogus memory
    // allocation size") and leaves the page white, so the frame is held to
    // the image's colour.
    const Frame zoomed_image = render_png(write_doc(
        "zoomed-image", document(100, 80, {2}, {image(1, -2, -2, 4, 4, blue()), zoomed(2, 50, 40, zoom, 1)})));
    std::size_t not_blue = 0;
    for (std::uint32_t y = 0; y < zoomed_image.height; ++y) {
        for (std::uint32_t x = 0; x < zoomed_image.width; ++x) {
            if (zoomed_image.at(x, y) != std::array<int, 3>{0, 0, 255}) ++not_blue;
        }
    }
    EXPECT_EQ(zoomed_image.width, 100u);
    EXPECT_EQ(not_blue, 0u);
    expect_alike("zoomed-layers", document(100, 80, {2, 9}, {image(1, -20, -25, 40, 30, layers()),
                                                            zoomed(2, 50, 40, zoom, 1), near}));
}

// Which readers a case is compared with. poppler gives up on an image drawn
// that large ("Bogus memory allocation size") and leaves it out; MuPDF
// clamps device coordinates to about ±2^20 pixels, so it draws a corner
// that lies further away somewhere else.
enum Readers { kBoth, kPopplerOnly, kMupdfOnly };

// Straight-edged shapes that reach far in both directions at once, at many
// angles: a long bar and a long stretched image through the frame's middle,
// wedges to a far corner, and a long stroked line. Each frame matches its
// page in poppler and MuPDF.
TEST_F(RasterGeometry, FarStraightEdgesAtAnyAngleMatchThePdfPage) {
    constexpr double kPi = 3.14159265358979323846;
    std::vector<std::string> scenes, names;
    std::vector<Readers> readers;
    auto add = [&](const std::string& name, Readers r, const std::vector<int>& roots,
                   const std::vector<std::string>& nodes) {
        names.push_back(name);
        readers.push_back(r);
        scenes.push_back(document(100, 80, roots, nodes));
    };
    for (double degrees : {0.0, 10.0, 30.0, 45.0, 60.0, 80.0, 100.0, 120.0, 135.0, 150.0, 170.0}) {
        const std::string at = " at " + num(degrees);
        add("bar" + at, kBoth, {2},
            {shape(1, "rect", -200000, -20, 400000, 40, "#ff0000"), turned(2, 50, 40, degrees, 1)});
        add("image" + at, kMupdfOnly, {2}, {image(1, -200000, -20, 400000, 40, blue()), turned(2, 50, 40, degrees, 1)});
        const double a = degrees * kPi / 180, ux = std::cos(a), uy = std::sin(a);
        for (double far : {1.5e5, 3e6, 3e7}) {
            // A thin wedge from just behind the frame's middle to a far corner.
            const double bx = 50.5 - 5 * ux, by = 40.5 - 5 * uy;
            add("wedge to " + num(far) + at, far < 1e6 ? kBoth : kPopplerOnly, {1},
                polyline(1,
                         {{bx - 15 * uy, by + 15 * ux}, {bx + far * ux, by + far * uy}, {bx + 15 * uy, by - 15 * ux}},
                         true, "#ff0000"));
        }
        add("line" + at, kBoth, {1},
            polyline(1, {{50 - 3e5 * ux, 40 - 3e5 * uy}, {50 + 3e5 * ux, 40 + 3e5 * uy}}, false, nullptr, "#0000ff",
                     16));
    }
    add("the triangle of the report", kBoth, {1},
        polyline(1, {{136020, -136000}, {20, 70}, {60, 70}}, true, "#ff0000"));

    const Drawn drawn = draw_all("far-edges", documents(scenes), scenes.size());
    ASSERT_EQ(drawn.frames.size(), scenes.size());
    for (std::size_t i = 0; i < scenes.size(); ++i) {
        SCOPED_TRACE(names[i]);
        ASSERT_TRUE(drawn.poppler[i] && drawn.mupdf[i]);
        if (readers[i] != kMupdfOnly) {
            EXPECT_EQ(difference(*drawn.poppler[i], drawn.frames[i]), "") << "poppler";
        }
        if (readers[i] != kPopplerOnly) {
            EXPECT_EQ(difference(*drawn.mupdf[i], drawn.frames[i]), "") << "MuPDF";
        }
        // The shape is there at all (the middle of the frame is covered).
        EXPECT_NE(drawn.frames[i].at(50, 40), (std::array<int, 3>{255, 255, 255}));
    }
}

// A bar some million points long, turned, reaches millions of points from
// the page in both directions: readers drop or misplace such edges (cairo,
// under pdftocairo, drew nothing at 45° and misplaced the bar at 11°), so
// the page holds only its part near the page. Each page, in pdftoppm, in
// pdftocairo and in MuPDF, matches the frame.
TEST_F(RasterGeometry, FarTurnedBarsReadAlikeInPopplerAndCairo) {
    std::vector<std::string> scenes, names;
    for (double length : {4e6, 4e7}) {
        for (double degrees : {0.0, 11.0, 30.0, 45.0, 60.0, 80.0, 100.0, 135.0, 170.0}) {
            names.push_back("bar of " + num(length) + " at " + num(degrees));
            scenes.push_back(document(100, 80, {2},
                                      {shape(1, "rect", -length / 2, -20, length, 40, "#ff0000"),
                                       turned(2, 50, 40, degrees, 1)}));
        }
    }
    const Drawn drawn = draw_all("far-bars", documents(scenes), scenes.size());
    const fs::path pdf = dir.path("far-bars.pdf");
    const fs::path pages = dir.path("far-bars-cairo");
    fs::create_directories(pages);
    const CommandResult cairo = pdf_test::run("pdftocairo -png -r 72 " + quoted(pdf) + " " + quoted(pages / "page"));
    ASSERT_EQ(cairo.status, 0) << cairo.output;
    ASSERT_EQ(drawn.frames.size(), scenes.size());
    const int digits = int(std::to_string(scenes.size()).size());
    for (std::size_t i = 0; i < scenes.size(); ++i) {
        SCOPED_TRACE(names[i]);
        ASSERT_TRUE(drawn.poppler[i]);
        EXPECT_EQ(difference(*drawn.poppler[i], drawn.frames[i]), "") << "pdftoppm";
        std::string number = std::to_string(i + 1);
        number.insert(0, std::size_t(std::max(0, digits - int(number.size()))), '0');
        const Frame read = read_png(pages / ("page-" + number + ".png"));
        const Raster page{int(read.width), int(read.height), 3, read.rgb};
        EXPECT_EQ(difference(page, drawn.frames[i]), "") << "pdftocairo";
        ASSERT_TRUE(drawn.mupdf[i]);
        EXPECT_EQ(difference(*drawn.mupdf[i], drawn.frames[i]), "") << "MuPDF";
        // The bar is there at all.
        EXPECT_EQ(drawn.frames[i].at(50, 40), (std::array<int, 3>{255, 0, 0}));
    }
}

// Curved paths that reach past what cairo's fixed point holds on the page,
// and cross it: a huge circle whose edge runs through the frame, filled and
// stroked, from four sides; a small circle stroked in a group zoomed half
// a million times; a far wedge closed by one small curve. Both renderers
// draw what crosses the frame (on the page as poppler draws it: all of
// these reach past what MuPDF holds).
TEST_F(RasterGeometry, FarCurvesThatCrossTheFrameMatchThePdfPage) {
    constexpr double kPi = 3.14159265358979323846;
    std::vector<std::string> scenes, names;
    auto add = [&](const std::string& name, const std::vector<int>& roots, const std::vector<std::string>& nodes) {
        names.push_back(name);
        scenes.push_back(document(100, 80, roots, nodes));
    };
    // The circle's edge crosses the frame where both renderers' ellipses have
    // a point of their own (the raster's conic arcs and the page's cubics
    // differ by up to 2.7e-4 of the radius in between).
    constexpr double r = 1e7;
    for (double degrees : {0.0, 90.0, 180.0, 270.0}) {
        const double a = degrees * kPi / 180;
        const double cx = 50 - r * std::cos(a), cy = 40 - r * std::sin(a);
        const std::string at = " at " + num(degrees);
        add("huge disc" + at, {1}, {shape(1, "ellipse", cx - r, cy - r, 2 * r, 2 * r, "#ff0000")});
        add("huge circle" + at, {1}, {shape(1, "ellipse", cx - r, cy - r, 2 * r, 2 * r, nullptr, "#0000ff", 40)});
    }
    constexpr double zoom = 5e5;
    for (double width : {1.0, 1e-4}) {
        add("zoomed circle stroked " + num(width), {2},
            {shape(1, "ellipse", -10, -10, 20, 20, nullptr, "#0000ff", width), zoomed(2, 50 - 10 * zoom, 40, zoom, 1)});
    }
    // A wedge from a far corner to the frame, its near end one small curve.
    for (double far : {1e7, 3e7}) {
        std::vector<std::string> wedge = polyline(1, {{50 + far, 40 - far}, {30, 60}}, false, "#ff0000");
        wedge[0].replace(wedge[0].find("]}"), 2, ",9,10]}");
        wedge.push_back(R"({"id":9,"kind":"cubic","x":60,"y":30,"c1_x":35,"c1_y":40,"c2_x":45,"c2_y":30})");
        wedge.push_back(R"({"id":10,"kind":"close"})");
        add("wedge closed by a curve to " + num(far), {1}, wedge);
    }

    const Drawn drawn = draw_all("far-curves", documents(scenes), scenes.size());
    ASSERT_EQ(drawn.frames.size(), scenes.size());
    for (std::size_t i = 0; i < scenes.size(); ++i) {
        SCOPED_TRACE(names[i]);
        ASSERT_TRUE(drawn.poppler[i]);
        EXPECT_EQ(difference(*drawn.poppler[i], drawn.frames[i]), "") << "poppler";
        // Something crosses the frame: it is not all white.
        std::size_t white = 0;
        for (std::uint32_t y = 0; y < drawn.frames[i].height; ++y)
            for (std::uint32_t x = 0; x < drawn.frames[i].width; ++x)
                if (drawn.frames[i].at(x, y) == std::array<int, 3>{255, 255, 255}) ++white;
        EXPECT_LT(white, std::size_t(100 * 80 * 0.95));
    }
}

// Strokes wider than the circle or ellipse they follow fill it, as in PDF.
// poppler flattens a small circle into a few lines before it strokes it, so
// where the stroke is many times the diameter its page shows a polygon; there
// the frame is held to the disc the stroke covers.
TEST_F(RasterGeometry, WideStrokesOnEllipsesMatchThePdfPage) {
    struct Case {
        double width, height, stroke;
        bool against_pdf;
    };
    for (const Case& c : {Case{10, 10, 30, true}, Case{10, 10, 1000, true}, Case{40, 40, 4, true},
                          Case{20, 20, 19, true}, Case{20, 20, 25, true}, Case{40, 10, 30, true},
                          Case{6, 6, 100, false}, Case{2, 2, 60, false}}) {
        const std::string name = num(c.width) + "x" + num(c.height) + "-" + num(c.stroke);
        const double x = 60 - c.width / 2, y = 50 - c.height / 2;
        const std::string outline = document(120, 100, {1}, {shape(1, "ellipse", x, y, c.width, c.height, nullptr,
                                                                   "#000000", c.stroke)});
        if (c.against_pdf) {
            expect_alike(name, outline);
            expect_alike(name + "-filled", document(120, 100, {1}, {shape(1, "ellipse", x, y, c.width, c.height,
                                                                          "#ff0000", "#0000ff", c.stroke)}));
        }
        if (c.width != c.height || c.stroke < c.width) continue;
        SCOPED_TRACE(name);
        const Frame f = render_png(write_doc(name + "-disc", outline));
        const double outer = (c.width + c.stroke) / 2;
        std::size_t wrong = 0;
        for (std::uint32_t py = 0; py < f.height; ++py) {
            for (std::uint32_t px = 0; px < f.width; ++px) {
                const double d = std::hypot(px + 0.5 - 60, py + 0.5 - 50);
                const int v = f.at(px, py)[0];
                if ((d < outer - 1.5 && v > 8) || (d > outer + 1.5 && v < 247)) ++wrong;
            }
        }
        EXPECT_EQ(wrong, 0u);
    }
}

// A translucent image over the whole of a box wider than any one cairo
// surface shows its colour everywhere in the box, without seams.
TEST_F(RasterGeometry, TranslucentImagesWiderThanOneSurfaceAreDrawnWhole) {
    for (double box : {33000.0, 40000.0}) {
        for (double scale : {0.1, 1.0}) {
            SCOPED_TRACE(std::to_string(int(box)) + " units at scale " + num(scale));
            const double width = box + 2000, height = 1000;
            const fs::path doc = write_doc("wide" + std::to_string(int(box)) + "-" + std::to_string(int(scale * 10)),
                                           document(width, height, {1}, {image(1, 1000, 100, box, 800, blue(), 0.5)}));
            std::vector<std::string> options;
            if (scale != 1.0) {
                options = {"--target-resolution",
                           std::to_string(int(width * scale)) + "x" + std::to_string(int(height * scale))};
            }
            const Frame f = render_png(doc, options);
            ASSERT_EQ(f.width, std::uint32_t(width * scale));
            // Blue at one half over white, all along the box; white beside it.
            const std::array<int, 3> half{127, 127, 255}, white{255, 255, 255};
            const std::uint32_t left = std::uint32_t(std::ceil(1000 * scale)) + 1;
            const std::uint32_t right = std::uint32_t((1000 + box) * scale) - 1;
            std::size_t wrong = 0;
            for (std::uint32_t y : {std::uint32_t(200 * scale), std::uint32_t(500 * scale), std::uint32_t(850 * scale)}) {
                for (std::uint32_t x = left; x < right; ++x) {
                    const auto p = f.at(x, y);
                    for (std::size_t c = 0; c < 3; ++c) {
                        if (std::abs(p[c] - half[c]) > 2) {
                            ++wrong;
                            break;
                        }
                    }
                }
                EXPECT_EQ(f.at(left - 3, y), white);
                EXPECT_EQ(f.at(right + 3, y), white);
            }
            EXPECT_EQ(wrong, 0u);
            EXPECT_EQ(f.at(f.width / 2, std::uint32_t(50 * scale)), white);
        }
    }
}

}  // namespace
