// SVG documents drawn under every transform a node can give (turns of every
// whole degree, the odd multiples of 45 degrees exactly and a hair off, uneven
// scales, mirrors, skews, far coordinates, band clips; at full and partial
// node opacity): nothing aborts, what librsvg drew soundly before is drawn
// byte for byte as before, and what it draws through surfaces of its own is
// there under any turn. Large documents keep their groups.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <cairo-pdf.h>
#include <cairo.h>
#include <librsvg/rsvg.h>

#include "common/group_svgs.hpp"
#include "image_test_util.hpp"
#include "renderer_core/resources.hpp"
#include "renderer_core/svg_handle.hpp"
#include "svg_document.hpp"
#include "svg_part.hpp"

using namespace renderer_core;

namespace {

std::shared_ptr<const SvgDocument> parse(const std::string& text) {
    auto source = std::make_shared<const std::vector<std::uint8_t>>(text.begin(), text.end());
    auto doc = SvgDocument::parse(source, std::nullopt);
    if (!doc) throw std::runtime_error(doc.error());
    return *doc;
}

class Surface {
public:
    Surface(int w, int h) : s_(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h)) {}
    ~Surface() { cairo_surface_destroy(s_); }
    Surface(const Surface&) = delete;
    Surface& operator=(const Surface&) = delete;
    cairo_surface_t* get() const { return s_; }
    int width() const { return cairo_image_surface_get_width(s_); }
    int height() const { return cairo_image_surface_get_height(s_); }
    std::vector<std::uint8_t> bytes() const {
        cairo_surface_flush(s_);
        const unsigned char* d = cairo_image_surface_get_data(s_);
        return {d, d + std::size_t(cairo_image_surface_get_stride(s_)) * std::size_t(height())};
    }
    // Premultiplied B, G, R, A of a pixel.
    std::array<int, 4> at(int x, int y) const {
        cairo_surface_flush(s_);
        const unsigned char* p = cairo_image_surface_get_data(s_) + y * cairo_image_surface_get_stride(s_) + 4 * x;
        return {p[0], p[1], p[2], p[3]};
    }

private:
    cairo_surface_t* s_;
};

// Where a document of 100 x 60 units goes: stretched to 40 x 24, under `m`.
constexpr double kDrawW = 40, kDrawH = 24;

struct Placement {
    std::string what;
    cairo_matrix_t m;
    bool upright = false;  // m is a scale up both axes (with a translation)
    bool banded = true;    // also drawn within a band's clip
};

// m of a node turned by `degrees` as the scene walker builds it (single
// precision, as Affine::rotate), scaled by (sx, sy), about the surface's
// centre.
cairo_matrix_t node_matrix(float cs, float sn, double sx, double sy, double cx, double cy) {
    cairo_matrix_t m{double(cs) * sx, double(sn) * sx, double(-sn) * sy, double(cs) * sy, cx, cy};
    cairo_matrix_t centre;
    cairo_matrix_init_translate(&centre, -kDrawW / 2, -kDrawH / 2);
    cairo_matrix_t out;
    cairo_matrix_multiply(&out, &centre, &m);
    return out;
}

// A skew (of nested groups with uneven scales) under which librsvg's surface
// for a document of 100 x 60 units drawn at 40 x 24 comes out 0 pixels wide:
// 0.4 * (100 xx + 60 xy) is a hair below 0.
cairo_matrix_t empty_surface() { return {0.6, 0.8, -1.0 - 1e-9, 0.6, 24, 24}; }

std::vector<Placement> placements(double cx, double cy) {
    std::vector<Placement> out;
    const std::pair<double, double> scales[] = {{1, 1}, {1.7, 0.6}, {-1, 1}, {0.6, -1.3}};
    for (auto [sx, sy] : scales) {
        const std::string scale = " scaled " + std::to_string(sx) + "," + std::to_string(sy);
        for (int deg = 0; deg < 360; ++deg) {
            const float theta = float(deg) * 0.017453292f;
            out.push_back({std::to_string(deg) + " degrees" + scale,
                           node_matrix(std::cos(theta), std::sin(theta), sx, sy, cx, cy),
                           (deg == 0 && sx > 0 && sy > 0), deg % 5 == 0});
        }
        // The odd multiples of 45: cosine and sine exactly equal in size (the
        // sums of the columns cancel), and a hair either way.
        for (int k : {1, 3, 5, 7}) {
            const double c = k == 1 || k == 7 ? 1 : -1, s = k <= 3 ? 1 : -1;
            for (double hair : {0.0, 1e-9, -1e-9, 1e-15, -1e-15}) {
                const double r = std::sqrt(0.5);
                const float cs = float(c * r), sn = float(s * r);
                cairo_matrix_t m = node_matrix(cs, sn, sx, sy, cx, cy);
                m.xx = c * r * sx + hair;
                m.yx = s * r * sx;
                m.xy = -s * r * sy;
                m.yy = c * r * sy - hair;
                out.push_back({std::to_string(45 * k) + " degrees exactly, off by " + std::to_string(hair) + scale, m});
            }
        }
    }
    cairo_matrix_t skew{1, 0, 0.4, 1, cx - 25, cy - 12};
    out.push_back({"skewed across", skew});
    cairo_matrix_t skew_down{1, -0.7, 0, 1, cx - 20, cy};
    out.push_back({"skewed down", skew_down});
    // Skews that cancel the sum of one column exactly.
    cairo_matrix_t cancel{1, -1, 0, 1, cx - 20, cy};
    out.push_back({"skew cancelling a column", cancel});
    cairo_matrix_t cancel_across{1, 0, -1, 1, cx, cy - 12};
    out.push_back({"skew cancelling a row", cancel_across});
    out.push_back({"skew emptying librsvg's surface", empty_surface()});
    for (double far : {5e6, -3e9, 1e12}) {
        cairo_matrix_t m = node_matrix(std::cos(0.785398f), std::sin(0.785398f), 1, 1, far, cx);
        out.push_back({"turned far away at " + std::to_string(far), m});
        cairo_matrix_t upright{1, 0, 0, 1, far, cy};
        out.push_back({"upright far away at " + std::to_string(far), upright, true});
    }
    return out;
}

// The document drawn under `m` as the canvases draw it: at node opacity
// `alpha` below 1 through a group, within `clip` when given.
void draw(const SvgDocument& doc, cairo_t* cr, const cairo_matrix_t& m, double alpha, const double* clip,
          support::Result<void>* result) {
    cairo_save(cr);
    if (clip) {
        cairo_rectangle(cr, clip[0], clip[1], clip[2], clip[3]);
        cairo_clip(cr);
    }
    if (alpha < 1) cairo_push_group(cr);
    cairo_set_matrix(cr, &m);
    *result = renderer_draw::draw_svg(doc, cr, kDrawW, kDrawH);
    if (alpha < 1) {
        cairo_pop_group_to_source(cr);
        cairo_identity_matrix(cr);
        cairo_paint_with_alpha(cr, alpha);
    }
    cairo_restore(cr);
}

// What draw_svg drew before under any transform: librsvg straight onto the
// surface under the node's transform. Only for the cases it survives.
void draw_as_librsvg_alone(const SvgDocument& doc, cairo_t* cr, const cairo_matrix_t& m) {
    RsvgHandle* handle = *svg_handle_for_drawing(doc);
    const ImageSize natural = svg_natural_size(doc);
    cairo_save(cr);
    cairo_set_matrix(cr, &m);
    cairo_scale(cr, kDrawW / natural.width, kDrawH / natural.height);
    RsvgRectangle viewport{0, 0, natural.width, natural.height};
    (void)rsvg_handle_render_document(handle, cr, &viewport, nullptr);
    cairo_restore(cr);
}

// The document drawn upright at the scale of m's columns, laid with cairo
// through the rest of m: what a turned drawing should look like.
void draw_laid_turned(const SvgDocument& doc, cairo_t* cr, const cairo_matrix_t& m) {
    const double kx = std::hypot(m.xx, m.yx), ky = std::hypot(m.xy, m.yy);
    const int w = int(std::ceil(kDrawW * kx)) + 2, h = int(std::ceil(kDrawH * ky)) + 2;
    Surface upright(w, h);
    cairo_t* ucr = cairo_create(upright.get());
    cairo_matrix_t scale{kx, 0, 0, ky, 0, 0};
    draw_as_librsvg_alone(doc, ucr, scale);
    cairo_destroy(ucr);
    cairo_save(cr);
    cairo_matrix_t inverse{1 / kx, 0, 0, 1 / ky, 0, 0}, rest;
    cairo_matrix_multiply(&rest, &inverse, &m);
    cairo_set_matrix(cr, &rest);
    cairo_set_source_surface(cr, upright.get(), 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_BILINEAR);
    cairo_paint(cr);
    cairo_restore(cr);
}

// The share of channel values that differ by more than 64 levels.
double far_apart(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < a.size(); ++i) n += std::abs(int(a[i]) - int(b[i])) > 64;
    return double(n) / double(a.size());
}

class SvgTurns : public ::testing::Test {
protected:
    static void SetUpTestSuite() { Resources::init(); }
};

TEST_F(SvgTurns, EveryKindUnderEveryTransformDrawsWithoutAbortAndAsBeforeWhereThatWasSound) {
    const auto kinds = test_common::group_svgs();
    const std::vector<Placement> table = placements(24, 24);
    const double band[4] = {0, 20, 48, 3};
    std::size_t drawn = 0, compared = 0;
    for (const auto& kind : kinds) {
        const auto doc = parse(kind.text);
        const bool groups = svg_draws_through_groups(*doc);
        EXPECT_EQ(groups, kind.what != "plain shapes") << kind.what;
        for (const Placement& p : table) {
            for (double alpha : {1.0, 0.5}) {
                for (const double* clip : {static_cast<const double*>(nullptr), band}) {
                    if (clip && !p.banded) continue;
                    Surface s(48, 48);
                    cairo_t* cr = cairo_create(s.get());
                    support::Result<void> result;
                    draw(*doc, cr, p.m, alpha, clip, &result);
                    cairo_destroy(cr);
                    ++drawn;
                    EXPECT_TRUE(result.has_value()) << kind.what << ", " << p.what << ": " << result.error();
                    // Where librsvg alone never went through a surface of
                    // its own under a turn, the bytes are its own, as before.
                    if ((!groups || p.upright) && alpha == 1 && !clip) {
                        Surface before(48, 48);
                        cairo_t* bcr = cairo_create(before.get());
                        draw_as_librsvg_alone(*doc, bcr, p.m);
                        cairo_destroy(bcr);
                        ++compared;
                        EXPECT_EQ(s.bytes(), before.bytes()) << kind.what << ", " << p.what;
                    }
                }
            }
        }
    }
    EXPECT_GT(compared, 1500u);
    std::cout << drawn << " drawings, " << compared << " compared with librsvg's own\n";
}

// librsvg under a turn used to lose a translucent element (turns from 60 to
// 270 degrees: the surface it sizes by the column sums comes out of negative
// width) or draw it at a fraction of the resolution: it matches the upright
// drawing laid turned.
TEST_F(SvgTurns, TurnedGroupsMatchTheUprightDrawingLaidTurned) {
    for (const auto& kind : test_common::group_svgs()) {
        const auto doc = parse(kind.text);
        for (int deg = 0; deg < 360; deg += 15) {
            for (auto [sx, sy] : {std::pair{1.0, 1.0}, std::pair{1.7, 0.6}, std::pair{-1.0, 1.0}}) {
                const float theta = float(deg) * 0.017453292f;
                const cairo_matrix_t m = node_matrix(std::cos(theta), std::sin(theta), sx, sy, 32, 32);
                Surface drawn(64, 64), laid(64, 64);
                cairo_t* cr = cairo_create(drawn.get());
                support::Result<void> result;
                draw(*doc, cr, m, 1, nullptr, &result);
                cairo_destroy(cr);
                cr = cairo_create(laid.get());
                draw_laid_turned(*doc, cr, m);
                cairo_destroy(cr);
                EXPECT_LT(far_apart(drawn.bytes(), laid.bytes()), 0.01) << kind.what << " at " << deg << " degrees, "
                                                                       << sx << " x " << sy;
            }
        }
    }
}

class SvgTurnsDeathTest : public SvgTurns {};

// A panic of librsvg unwinds into its caller: here, as in the program, it
// ends the process.
void draw_alone(const SvgDocument& doc, const cairo_matrix_t& m) noexcept {
    Surface s(48, 48);
    cairo_t* cr = cairo_create(s.get());
    draw_as_librsvg_alone(doc, cr, m);
    cairo_destroy(cr);
}

// librsvg alone, under the transforms draw_svg keeps from it, still aborts
// the process: its surface for an element of its own is sized and placed by
// the sums of the matrix's columns (xx + xy, yx + yy). A sum of exactly 0
// makes it unwrap the inverse of a matrix of infinities (drawing_ctx.rs,
// CompositingAffines); a surface width in (-1, 0] comes out empty and a
// filter asserts on it (shared_surface.rs). A library whose danger has moved
// shows here.
TEST_F(SvgTurnsDeathTest, LibrsvgAloneStillAbortsUnderTheTransformsKeptFromIt) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto kinds = test_common::group_svgs();
    const double r = std::sqrt(0.5);
    const cairo_matrix_t cancelled{r, r, -r, r, 24, 24};
    const auto circle = parse(kinds[0].text), shadow = parse(kinds[1].text);
    EXPECT_EXIT(draw_alone(*circle, cancelled), ::testing::KilledBySignal(SIGABRT), "");
    EXPECT_EXIT(draw_alone(*shadow, empty_surface()), ::testing::KilledBySignal(SIGABRT), "");
    // draw_svg draws both.
    for (const auto& [doc, m] : {std::pair{circle, cancelled}, std::pair{shadow, empty_surface()}}) {
        Surface s(48, 48);
        cairo_t* cr = cairo_create(s.get());
        support::Result<void> result;
        draw(*doc, cr, m, 1, nullptr, &result);
        cairo_destroy(cr);
        EXPECT_TRUE(result.has_value());
    }
}

TEST_F(SvgTurns, TurnedGroupsOnAPdfSurfaceDrawWithoutAbort) {
    for (const auto& kind : test_common::group_svgs()) {
        const auto doc = parse(kind.text);
        std::string pdf;
        cairo_surface_t* s = cairo_pdf_surface_create_for_stream(
            [](void* out, const unsigned char* data, unsigned int length) {
                static_cast<std::string*>(out)->append(reinterpret_cast<const char*>(data), length);
                return CAIRO_STATUS_SUCCESS;
            },
            &pdf, 48, 48);
        cairo_t* cr = cairo_create(s);
        for (int deg : {0, 45, 90, 135, 180, 225, 315}) {
            const float theta = float(deg) * 0.017453292f;
            for (double alpha : {1.0, 0.5}) {
                support::Result<void> result;
                draw(*doc, cr, node_matrix(std::cos(theta), std::sin(theta), 1, 1, 24, 24), alpha, nullptr, &result);
                EXPECT_TRUE(result.has_value()) << kind.what << " at " << deg;
            }
        }
        EXPECT_EQ(cairo_status(cr), CAIRO_STATUS_SUCCESS);
        cairo_destroy(cr);
        cairo_surface_finish(s);
        cairo_surface_destroy(s);
        EXPECT_TRUE(pdf.starts_with("%PDF")) << kind.what;
    }
}

// A 200 x 96 document of flat areas: a plain background, then a translucent
// group, a masked rectangle and a blurred one, each drawn through a surface
// of librsvg's own.
// 200 x 96 documents of flat areas: a plain background, then a translucent
// group and a masked square; and a blurred square, each drawn through a
// surface of librsvg's own.
const char* kLargeGroups = R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="200" height="96">
<mask id="m"><rect x="0" y="0" width="200" height="96" fill="#fff"/></mask>
<rect width="200" height="96" fill="#204080"/>
<g opacity="0.5"><rect x="30" y="40" width="20" height="20" fill="#ffffff"/><rect x="180" y="76" width="20" height="20" fill="#ffffff"/></g>
<rect x="90" y="40" width="20" height="20" fill="#e02020" mask="url(#m)"/>
</svg>)svg";
// A style sheet for every svg element: the root alone takes it.
const char* kLargeStyled = R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="200" height="96">
<style>svg { opacity: 0.6 }</style>
<rect width="200" height="96" fill="#204080"/>
</svg>)svg";
const char* kLargeBlur = R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="200" height="96">
<filter id="b"><feGaussianBlur stdDeviation="0.5"/></filter>
<rect width="200" height="96" fill="#204080"/>
<rect x="155" y="40" width="20" height="20" fill="#20e020" filter="url(#b)"/>
</svg>)svg";

// The colour of the document at (u, v) (its units) drawn at node width
// `width`, seen through a 64 x 64 window around that point.
std::array<int, 4> seen_at(const SvgDocument& doc, double width, double u, double v, bool* ok) {
    const double scale = width / 200;
    Surface window(64, 64);
    cairo_t* cr = cairo_create(window.get());
    cairo_translate(cr, 32 - u * scale, 32 - v * scale);
    *ok = bool(renderer_draw::draw_svg(doc, cr, width, 96 * scale));
    cairo_destroy(cr);
    return window.at(32, 32);
}

TEST_F(SvgTurns, LargeDocumentsKeepTheirGroups) {
    struct Case {
        const char* svg;
        double u, v;  // a point of the document
        std::vector<double> widths;
    };
    const Case cases[] = {
        {kLargeGroups, 67, 48, {40000}},                  // the background
        {kLargeGroups, 40, 50, {32767, 40000, 1e6}},      // the translucent group
        {kLargeGroups, 100, 50, {32767, 40000, 1e6}},     // the masked square
        {kLargeGroups, 195, 90, {40000, 1e6}},            // the group at the far corner
        {kLargeBlur, 165, 50, {20000, 40000}},            // the blurred square
        {kLargeStyled, 100, 50, {40000}},                 // the translucent root
    };
    for (const Case& c : cases) {
        const auto doc = parse(c.svg);
        bool ok = false;
        const auto small = seen_at(*doc, 2000, c.u, c.v, &ok);
        ASSERT_TRUE(ok);
        for (double width : c.widths) {
            const auto large = seen_at(*doc, width, c.u, c.v, &ok);
            EXPECT_TRUE(ok) << width;
            for (int k = 0; k < 4; ++k)
                EXPECT_NEAR(large[k], small[k], 2) << "at (" << c.u << ", " << c.v << ") at width " << width;
        }
    }
}

// Past the size where only the part seen is handed over, librsvg's surfaces
// keep the pixel grid they have for the whole document: the bytes are those
// of the whole drawing, where cairo still takes that.
TEST_F(SvgTurns, ThePartSeenDrawsAsTheWhole) {
    // Just past that size: librsvg alone takes the whole at 140 MiB a surface.
    const double width = 8400.3;
    struct Case {
        const char* svg;
        double ox, oy;
    };
    const Case cases[] = {{kLargeGroups, 0, 0}, {kLargeGroups, width - 40, 96 * width / 200 - 40},
                          {kLargeBlur, width * 0.8 - 48.5, width * 0.24 - 32.25}};
    for (const Case& c : cases) {
        const auto doc = parse(c.svg);
        const double ox = c.ox, oy = c.oy;
        {
            Surface part(96, 64), whole(96, 64);
            cairo_t* cr = cairo_create(part.get());
            cairo_translate(cr, -ox, -oy);
            ASSERT_TRUE(renderer_draw::draw_svg(*doc, cr, width, 96 * width / 200).has_value());
            cairo_destroy(cr);
            cr = cairo_create(whole.get());
            cairo_translate(cr, -ox, -oy);
            cairo_scale(cr, width / 200, width / 200);
            RsvgRectangle viewport{0, 0, 200, 96};
            ASSERT_TRUE(rsvg_handle_render_document(*svg_handle_for_drawing(*doc), cr, &viewport, nullptr));
            cairo_destroy(cr);
            const auto a = part.bytes(), b = whole.bytes();
            int most = 0;
            for (std::size_t i = 0; i < a.size(); ++i) most = std::max(most, std::abs(int(a[i]) - int(b[i])));
            EXPECT_LE(most, 1) << "width " << width << " at " << ox << ", " << oy;
        }
    }
}

TEST_F(SvgTurns, WhatMayGoThroughASurfaceIsReadFromTheTextErringTowardsYes) {
    auto of = [](std::string_view s) { return image_detail::svg_surface_use(image_test::as_bytes(s)).groups; };
    const std::string plain = R"(<svg xmlns="http://www.w3.org/2000/svg" width="4" height="4"><rect width="4" height="4" fill="red"/></svg>)";
    EXPECT_FALSE(of(plain));
    EXPECT_FALSE(of(R"(<?xml version="1.0" encoding="UTF-8"?>)" + plain));
    const char* signs[] = {
        R"(<svg xmlns="http://www.w3.org/2000/svg"><rect opacity="0.5"/></svg>)",
        R"(<svg xmlns="http://www.w3.org/2000/svg"><rect style="OPACITY:0.5"/></svg>)",
        R"(<svg xmlns="http://www.w3.org/2000/svg"><style>rect{fill-opacity:.5}</style></svg>)",
        R"svg(<svg xmlns="http://www.w3.org/2000/svg"><rect filter="url(#f)"/></svg>)svg",
        R"svg(<svg xmlns="http://www.w3.org/2000/svg"><rect mask="url(#m)"/></svg>)svg",
        R"(<svg xmlns="http://www.w3.org/2000/svg"><rect style="mix-blend-mode:screen"/></svg>)",
        R"svg(<svg xmlns="http://www.w3.org/2000/svg"><rect clip-path="url(#c)"/></svg>)svg",
        // What could spell a property out of a plain search's sight.
        R"(<svg xmlns="http://www.w3.org/2000/svg"><rect style="&#111;pacity:.5"/></svg>)",
        R"(<!DOCTYPE svg [<!ENTITY a "opa"><!ENTITY b "city">]><svg xmlns="http://www.w3.org/2000/svg"><rect style="&a;&b;:.5"/></svg>)",
        R"(<svg xmlns="http://www.w3.org/2000/svg"><style>rect{op\61 city:.5}</style></svg>)",
        R"(<svg xmlns="http://www.w3.org/2000/svg"><use href="data:image/svg+xml;base64,PHN2Zy8+#a"/></svg>)",
        R"(<?xml version="1.0" encoding="UTF-7"?><svg xmlns="http://www.w3.org/2000/svg"/>)",
        "\x4c\x6f\xa7\x94",  // EBCDIC
    };
    for (const char* s : signs) EXPECT_TRUE(of(s)) << s;
    // UTF-16 reads as its letters.
    std::string utf16 = "\xff\xfe";
    for (char c : std::string(R"(<svg xmlns="http://www.w3.org/2000/svg"><rect opacity=".5"/></svg>)")) utf16 += {c, '\0'};
    EXPECT_TRUE(of(utf16));
    // Filters are told apart from the other kinds.
    auto filters = [](std::string_view s) { return image_detail::svg_surface_use(image_test::as_bytes(s)).filters; };
    EXPECT_FALSE(filters(signs[0]));
    EXPECT_TRUE(filters(signs[3]));
    EXPECT_TRUE(filters(signs[7]));
    std::string plain16 = "\xff\xfe";
    for (char c : plain) plain16 += {c, '\0'};
    EXPECT_FALSE(of(plain16));
}

}  // namespace
