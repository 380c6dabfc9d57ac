// The route each paint takes to the pixels, by what is known of it.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "paint_route.hpp"

namespace {

using namespace renderer_raster;

// Each case gives the three facts in order and the route choose_fill_route must return. With the
// first two true the route is Area whatever the third says; with both false it is FarOutline
// whatever the third says; with only the second true, a true third fact picks Coverage and a false
// one Cairo.
TEST(PaintRoutes, FillsTakeTheRouteTheirFactsName) {
    struct Case {
        std::string name;
        FillFacts facts;
        FillRoute route;
    };
    const std::vector<Case> cases = {
        {"a curved shape outside clip groups", {true, true, false}, FillRoute::Area},
        {"a translucent one too", {true, true, true}, FillRoute::Area},
        {"a shape beyond cairo's fixed point", {false, false, false}, FillRoute::FarOutline},
        {"a translucent one too", {false, false, true}, FillRoute::FarOutline},
        {"a translucent curve inside a clip group", {false, true, true}, FillRoute::Coverage},
        {"a box, or a shape inside a clip group", {false, true, false}, FillRoute::Cairo},
    };
    // The case name is streamed into each failure message, so a wrong route shows which row of the
    // table it came from.
    for (const Case& c : cases) EXPECT_EQ(choose_fill_route(c.facts), c.route) << c.name;
}

// The table reads like a decision order. A false second fact gives Outline whatever follows. A
// true third fact also gives Outline. Otherwise the last two facts choose among CoveragePart,
// CairoPart, Coverage and Cairo.
TEST(PaintRoutes, StrokesTakeTheRouteTheirFactsName) {
    struct Case {
        std::string name;
        // Braced rows fill these five facts in the order this comment lists them.
        StrokeFacts facts;  // area, cairo holds, passes curvature, band part, coverage
        StrokeRoute route;
    };
    const std::vector<Case> cases = {
        {"a convex closed contour outside clip groups", {true, true, false, false, false}, StrokeRoute::Area},
        {"a stroke beyond cairo's fixed point", {false, false, false, false, false}, StrokeRoute::Outline},
        {"a tall one too", {false, false, false, true, true}, StrokeRoute::Outline},
        {"a pen wider than a curve is round", {false, true, true, false, false}, StrokeRoute::Outline},
        {"a tall translucent curve", {false, true, false, true, true}, StrokeRoute::CoveragePart},
        {"a tall opaque one", {false, true, false, true, false}, StrokeRoute::CairoPart},
        {"a translucent curve", {false, true, false, false, true}, StrokeRoute::Coverage},
        {"an opaque one, or a box", {false, true, false, false, false}, StrokeRoute::Cairo},
    };
    // Like the fill table, each failure names its row.
    for (const Case& c : cases) EXPECT_EQ(choose_stroke_route(c.facts), c.route) << c.name;
}

}  // namespace
