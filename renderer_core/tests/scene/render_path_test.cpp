/*
 * Tests to_render_path and trim_path. to_render_path turns scene path commands into float render
 * records with absolute cubic controls. trim_path keeps the stretch of a path between two
 * fractions of its total length. The local PrintTo lets gtest show records on failure, and
 * coordinates with expect_near compares records first by kind and then field by field within a
 * tolerance. In the expectations, lengths count line and close segments by straight distance, skip
 * the jump between subpaths, and measure cubics with sixteen chords.
 */
#include <cmath>
#include <limits>
#include <ostream>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "renderer_core/render_path.hpp"

namespace renderer_core {
// Readable failure output.
void PrintTo(const RenderPathCommand& c, std::ostream* os) {
    // gtest finds this PrintTo by argument-dependent lookup because it sits in renderer_core
    // beside RenderPathCommand. Each alternative prints its fields in declaration order, and Close
    // prints bare.
    std::visit(
        [os](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, MoveTo>) *os << "MoveTo(" << v.x << ", " << v.y << ")";
            if constexpr (std::is_same_v<T, LineTo>) *os << "LineTo(" << v.x << ", " << v.y << ")";
            if constexpr (std::is_same_v<T, QuadTo>)
                *os << "QuadTo(" << v.cx << ", " << v.cy << ", " << v.x << ", " << v.y << ")";
            if constexpr (std::is_same_v<T, CubicTo>)
                *os << "CubicTo(" << v.c1x << ", " << v.c1y << ", " << v.c2x << ", " << v.c2y << ", " << v.x
                    << ", " << v.y << ")";
            if constexpr (std::is_same_v<T, Close>) *os << "Close";
        },
        c);
}
}  // namespace renderer_core

namespace {

using namespace renderer_core;
using Path = std::vector<PathCommand>;
using Out = std::vector<RenderPathCommand>;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

PathCommand move(double x, double y) { return PathMove{0, x, y}; }
PathCommand line(double x, double y) { return PathLine{0, x, y}; }
// Takes the end point first and then the two control offsets, following the PathCubic field order.
PathCommand cubic(double x, double y, double c1x, double c1y, double c2x, double c2y) {
    return PathCubic{0, x, y, c1x, c1y, c2x, c2y};
}
PathCommand close() { return PathClose{0}; }

// Three lines of 10 plus the close back to (0,0), which counts as the fourth side of 10, so the
// trims below measure against a total of 40.
const Path kSquare = {move(0, 0), line(10, 0), line(10, 10), line(0, 10), close()};

// Floats of every record, in field order, for comparisons with a tolerance.
std::vector<float> coordinates(const RenderPathCommand& c) {
    // Close yields an empty list, so expect_near compares only its kind.
    return std::visit(
        [](const auto& v) -> std::vector<float> {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, MoveTo> || std::is_same_v<T, LineTo>) return {v.x, v.y};
            if constexpr (std::is_same_v<T, QuadTo>) return {v.cx, v.cy, v.x, v.y};
            if constexpr (std::is_same_v<T, CubicTo>) return {v.c1x, v.c1y, v.c2x, v.c2y, v.x, v.y};
            return {};
        },
        c);
}

void expect_near(const Out& actual, const Out& expected, float tolerance = 1e-4f) {
    // Size and then variant index are asserted before the field loop, so it never reads past a
    // shorter vector or compares fields of different kinds.
    ASSERT_EQ(actual.size(), expected.size()) << testing::PrintToString(actual);
    for (std::size_t i = 0; i < actual.size(); ++i) {
        ASSERT_EQ(actual[i].index(), expected[i].index()) << "record " << i << ": " << testing::PrintToString(actual);
        const auto a = coordinates(actual[i]);
        const auto e = coordinates(expected[i]);
        for (std::size_t k = 0; k < a.size(); ++k) {
            EXPECT_NEAR(a[k], e[k], tolerance) << "record " << i << " field " << k;
        }
    }
}

// The first control is an offset from the start point and the second an offset from the end point:
// (1,2)+(3,4) = (4,6) and (11,2)+(-2,5) = (9,7). The double 0.1 becomes the float 0.1f.
TEST(ToRenderPath, MakesCubicControlsAbsoluteAndKeepsClose) {
    const Path path = {move(1, 2), cubic(11, 2, 3, 4, -2, 5), line(0.1, 0), close()};
    const Out expected = {MoveTo{1, 2}, CubicTo{4, 6, 9, 7, 11, 2}, LineTo{0.1f, 0}, Close{}};
    EXPECT_EQ(to_render_path(path), expected);
}

TEST(ToRenderPath, CubicAfterCloseIsRelativeToPointBeforeClose) {
    // The first control (11,11) is (10,10), the last point before Close, plus (1,1).
    // to_render_path keeps the current point at (10,10) across Close.
    const Path path = {move(0, 0), line(10, 0), line(10, 10), close(), cubic(20, 20, 1, 1, 0, 0)};
    const Out expected = {MoveTo{0, 0}, LineTo{10, 0}, LineTo{10, 10}, Close{}, CubicTo{11, 11, 20, 20, 20, 20}};
    EXPECT_EQ(to_render_path(path), expected);
}

TEST(ToRenderPath, EmptyPathGivesNothing) { EXPECT_TRUE(to_render_path({}).empty()); }

struct TrimCase {
    const char* name;
    double start, end;
    Out expected;
};

// A fraction f maps to length 40f, so 0.125 lands on (5,0) and 0.375 on (10,5). The full range,
// also after clamping -1..2, returns the to_render_path records with their Close. A NaN bound
// instead rebuilds the path with Close turned into a LineTo back to (0,0). The result is empty
// when start is at or after end, or when start lies past the end of the path.
TEST(TrimPath, SquareTable) {
    const Out whole = to_render_path(kSquare);
    const Out rebuilt = {MoveTo{0, 0}, LineTo{10, 0}, LineTo{10, 10}, LineTo{0, 10}, LineTo{0, 0}};
    const TrimCase cases[] = {
        {"whole 0..1", 0, 1, whole},
        {"whole -1..2", -1, 2, whole},
        {"first half", 0, 0.5, {MoveTo{0, 0}, LineTo{10, 0}, LineTo{10, 10}}},
        {"from a quarter, close as a line", 0.25, 1, {MoveTo{10, 0}, LineTo{10, 10}, LineTo{0, 10}, LineTo{0, 0}}},
        {"inside two segments", 0.125, 0.375, {MoveTo{5, 0}, LineTo{10, 0}, LineTo{10, 5}}},
        {"inside one segment", 0.3, 0.35, {MoveTo{10, 2}, LineTo{10, 4}}},
        {"start equals end", 0.5, 0.5, {}},
        {"start after end", 0.7, 0.3, {}},
        {"start beyond the path", 1.5, 2, {}},
        {"start NaN rebuilds without close", kNaN, 1, rebuilt},
        {"end NaN rebuilds without close", 0, kNaN, rebuilt},
        {"start below zero clamps", -0.5, 0.25, {MoveTo{0, 0}, LineTo{10, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_near(trim_path(kSquare, c.start, c.end), c.expected);
    }
}

// Paths of zero measured length (only moves, closes at the start point, or coincident points) come
// back as their to_render_path form for any range.
TEST(TrimPath, ZeroLengthPathsAreConvertedWhole) {
    const Path moves_only = {move(1, 1), move(2, 2)};
    const Path moves_and_closes = {move(1, 1), close(), move(2, 2), close()};
    const Path coincident = {move(3, 3), line(3, 3), cubic(3, 3, 0, 0, 0, 0), close()};
    for (const Path* path : {&moves_only, &moves_and_closes, &coincident}) {
        EXPECT_EQ(trim_path(*path, 0.2, 0.8), to_render_path(*path));
    }
    EXPECT_TRUE(trim_path({}, 0.2, 0.8).empty());
}

TEST(TrimPath, EachSubpathStartsWithMoveTo) {
    // The jump from (10,0) to (20,0) adds no length, so the total is 20 and 0.9 gives 18, which is
    // 8 into the second subpath at (28,0). That subpath gets its own MoveTo. Counting the jump
    // would have put the end at (27,0).
    const Path path = {move(0, 0), line(10, 0), move(20, 0), line(30, 0)};
    expect_near(trim_path(path, 0, 0.9), {MoveTo{0, 0}, LineTo{10, 0}, MoveTo{20, 0}, LineTo{28, 0}});
}

TEST(TrimPath, ClosedTriangleEndsWithLineBackToStart) {
    const Path path = {move(0, 0), line(3, 0), line(3, 4), close()};  // 3 + 4 + 5 = 12
    // Half of 12 is 6, which is 3 past (3,0) along the vertical side, so the cut starts at (3,3).
    // The close is emitted as a LineTo back to (0,0).
    expect_near(trim_path(path, 0.5, 1), {MoveTo{3, 3}, LineTo{3, 4}, LineTo{0, 0}});
    // Closing where the subpath started adds no segment.
    const Path already_closed = {move(0, 0), line(4, 0), line(0, 0), close()};
    // The total is 4 + 4 = 8, so 0.25 cuts at (2,0). The close from (0,0) to (0,0) adds no second
    // LineTo.
    expect_near(trim_path(already_closed, 0.25, 1), {MoveTo{2, 0}, LineTo{4, 0}, LineTo{0, 0}});
}

// A straight cubic with controls at thirds: parameter and length agree.
const Path kUniformCubic = {move(0, 0), cubic(30, 0, 10, 0, -10, 0)};

// The controls resolve to (10,0) and (20,0), so length and parameter agree over 30. Cutting at 15
// gives the right half with controls at 20 and 25, as splitting the cubic at t = 0.5 does.
TEST(TrimPath, PartialCubicTable) {
    const TrimCase cases[] = {
        {"second half", 0.5, 1, {MoveTo{15, 0}, CubicTo{20, 0, 25, 0, 30, 0}}},
        {"first half", 0, 0.5, {MoveTo{0, 0}, CubicTo{5, 0, 10, 0, 15, 0}}},
        {"middle", 0.25, 0.75, {MoveTo{7.5f, 0}, CubicTo{12.5f, 0, 17.5f, 0, 22.5f, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_near(trim_path(kUniformCubic, c.start, c.end), c.expected);
    }
}

// Controls on the end points: x(t) = 100 (3t² - 2t³), so a quarter of the
// length is cut at t = 0.25 (x = 15.625), not at x = 25.
TEST(TrimPath, CutInsideCubicUsesLengthFractionAsParameter) {
    const Path path = {move(0, 0), cubic(100, 0, 0, 0, 0, 0)};
    // The controls resolve to (0,0) and (100,0). Splitting at t = 0.25 leaves the right part
    // 15.625, 43.75, 100, 100.
    expect_near(trim_path(path, 0.25, 1), {MoveTo{15.625f, 0}, CubicTo{43.75f, 0, 100, 0, 100, 0}});
}

TEST(TrimPath, CubicLengthIsSixteenChords) {
    // A bump of true length ~200.0 measured as 199.693 by 16 chords (64 chords
    // would give 199.981); the cut falls in the following line of length 300
    // at 100 + (0.5 × (L + 300) - L).
    const Path path = {move(0, 0), cubic(100, 0, 0, 100, 0, 100), line(400, 0)};
    // The 1e-3 tolerance tells the chord counts apart. With 64 chords the start would be 100 +
    // 249.9905 - 199.981 = 150.0095, about 0.14 away.
    expect_near(trim_path(path, 0.5, 1), {MoveTo{150.153437f, 0}, LineTo{400, 0}}, 1e-3f);
}

TEST(TrimPath, CubicAfterCloseStartsAtSubpathStart) {
    const Path path = {move(0, 0), line(10, 0), line(10, 10), close(), cubic(20, 20, 1, 1, 0, 0)};
    // A NaN bound rebuilds the path. After the close becomes LineTo{0,0}, the cubic's first
    // control is (0,0)+(1,1), while to_render_path measures from (10,10).
    const Out trimmed = trim_path(path, kNaN, 1);
    const Out expected = {MoveTo{0, 0},  LineTo{10, 0}, LineTo{10, 10},
                          LineTo{0, 0}, CubicTo{1, 1, 20, 20, 20, 20}};
    expect_near(trimmed, expected);
}

TEST(TrimPath, SegmentContinuingTheLastPieceGetsNoMoveTo) {
    // The controls resolve to 10+10/3 and 20-10/3, making a straight cubic of length 10. The total
    // is 30, so 0.1 gives 3 and 0.9 gives 27. The cubic directly follows the kept line and is
    // copied whole, without a MoveTo before it.
    const Path path = {move(0, 0), line(10, 0), cubic(20, 0, 10.0 / 3, 0, -10.0 / 3, 0), line(30, 0)};
    const Out trimmed = trim_path(path, 0.1, 0.9);
    expect_near(trimmed, {MoveTo{3, 0}, LineTo{10, 0}, CubicTo{13.3333f, 0, 16.6667f, 0, 20, 0}, LineTo{27, 0}});
}

}  // namespace
