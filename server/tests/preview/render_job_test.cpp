// Where each preview job begins and ends its render job: whether it empties
// the image cache, and whether it prunes the glyph cache, for each way the
// job can end. Seen through the caches themselves: an image loaded before
// the job stays cached unless the job empties the cache, and a glyph cache
// over 2048 entries logs its prune.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/temp_dir.hpp"
#include "engine/animdef.hpp"
#include "renderer_core/glyph_cache.hpp"
#include "renderer_core/image_cache.hpp"
#include "renderer_core/resources.hpp"
#include "renderer_raster/png.hpp"
#include "server/frame_jobs.hpp"
#include "server/render_job.hpp"
#include "server/tree_jobs.hpp"
#include "support/file_write.hpp"
#include "support/log.hpp"

namespace {

using server::ListPart;
using support::log::ScopedCapture;

// One scene of 40 frames whose square's x heads for a call on a missing node
// after frame 20, so that the frames after it do not evaluate; or a scene too
// wide for any frame.
std::string animation_json(bool too_wide) {
    const std::string x = R"({"values":[{"frame":0,"value":0,"tr":"L"},{"frame":20,"value":0,"tr":"L"},)"
                          R"({"frame":23,"value":{"fn":"default_width","node":99},"tr":"L"}]})";
    return std::string(R"([{"scene":{"name":"s","frames":40,"fill_color":"#ffffff","width":)") +
           (too_wide ? "1e12" : "64") +
           R"(,"height":48,"children":[1],"cues":[]},"nodes":[{"id":1,"kind":"rect","x":)" + x +
           R"(,"y":4,"width":8,"height":8,"z_level":0,"fill_color":"#ff0000","stroke_color":null,"stroke_width":0,)"
           R"("alpha":1}],"info":null}])";
}

std::shared_ptr<const engine::AnimationDef> parse(bool too_wide) {
    auto animation = engine::parse_animation(animation_json(too_wide));
    EXPECT_TRUE(animation) << (animation ? "" : animation.error());
    return std::make_shared<const engine::AnimationDef>(std::move(*animation));
}

// Lays out a text not laid out before: one more glyph cache entry.
void lay_out_new_text() {
    static int n = 0;
    renderer_core::TextSpan span;
    span.text = renderer_core::SharedString("entry " + std::to_string(n++));
    span.style.font_family =
        renderer_core::Inheritable<renderer_core::SharedString>::Value(renderer_core::SharedString("Quill Fixture"));
    span.style.font_size = renderer_core::Inheritable<double>::Value(10);
    const renderer_core::TextSpan* spans[] = {&span};
    auto context = renderer_core::TEXT_CONTEXT.borrow();
    renderer_core::cached_layout(*context, spans);
}

void init_fixture_fonts() {
    ::setenv("FONTCONFIG_FILE", QS_FIXTURES_DIR "/fonts.conf", 1);
    renderer_core::Resources::init();
}

class RenderJobSteps : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        init_fixture_fonts();
        // Past the 2048 entries a prune keeps.
        for (int i = 0; i < 2048; ++i) lay_out_new_text();
    }

    RenderJobSteps() {
        renderer_raster::FramePixmap pixel{2, 2, std::vector<std::uint8_t>(16, 255)};
        auto png = renderer_raster::encode_frame_png(pixel);
        EXPECT_TRUE(png);
        image_ = dir_.file("pixel.png");
        EXPECT_TRUE(support::write_whole_file(image_, std::string_view(reinterpret_cast<const char*>(png->data()), png->size())));
    }

    // An image in the cache and one more glyph entry than a prune keeps;
    // the image's decode is held by the cache alone.
    std::weak_ptr<const renderer_core::ImageResource> prime() {
        lay_out_new_text();
        auto image = renderer_core::load_image(image_);
        EXPECT_TRUE(image);
        return image;
    }

    static int prunes(const ScopedCapture& capture) {
        int n = 0;
        for (const auto& e : capture.events())
            if (e.target == "renderer_core::glyph_cache" && e.message == "glyph cache pruned") ++n;
        return n;
    }

    test_common::TempDir dir_;
    std::string image_;
};

// What a list's reader asks of each part.
constexpr std::size_t kPartBytes = std::size_t{16} << 20;

// Every part of a list until its last or its error.
void run_list(const server::ListJob& list, const server::ListStopping& stopping = [] { return false; }) {
    for (int parts = 0; parts < 100; ++parts) {
        ListPart part = list.parts(stopping, kPartBytes);
        if (part.last || part.error) return;
    }
    ADD_FAILURE() << "the list did not end";
}

TEST_F(RenderJobSteps, EachJobEmptiesTheImageCacheAndPrunesAsItsEndIsDue) {
    const auto good = parse(false);
    const auto wide = parse(true);
    const auto global = engine::SceneSelector::Global();
    const std::atomic<bool> stays{false};
    struct Case {
        const char* job;
        std::function<void()> run;
        int prunes;
    } cases[] = {
        {"a frame that draws", [&] { EXPECT_TRUE(server::render_frame_job(*good, 0, global, 1.0f, stays)); }, 1},
        {"a frame that does not evaluate", [&] { EXPECT_FALSE(server::render_frame_job(*good, 30, global, 1.0f, stays)); }, 0},
        {"a frame the renderer refuses",
         [&] { EXPECT_ANY_THROW((void)server::render_frame_job(*wide, 0, global, 1.0f, stays)); }, 0},
        {"a tree that evaluates", [&] { EXPECT_TRUE(server::tree_json_job(*good, 0, global)); }, 1},
        {"a tree that does not evaluate", [&] { EXPECT_FALSE(server::tree_json_job(*good, 30, global)); }, 1},
        {"a frame list to its end, in parts", [&] { run_list(server::frame_list_job(good, 0, 39, global, 0.5f)); }, 1},
        {"a frame list whose frames fail", [&] { run_list(server::frame_list_job(good, 25, 39, global, 0.5f)); }, 1},
        {"a frame list raising a refusal",
         [&] { EXPECT_ANY_THROW(run_list(server::frame_list_job(wide, 0, 3, global, 1.0f))); }, 1},
        {"a frame list stopped by its reader",
         [&] { run_list(server::frame_list_job(good, 0, 39, global, 0.5f), [] { return true; }); }, 1},
        {"a frame list dropped after its first part",
         [&] {
             auto list = server::frame_list_job(good, 0, 39, global, 0.5f);
             EXPECT_FALSE(list.parts([] { return false; }, kPartBytes).last);
         },
         0},
        {"a tree list to its end", [&] { run_list(server::tree_list_job(good, 0, 15, global)); }, 1},
        {"a tree list ending in an error", [&] { run_list(server::tree_list_job(good, 0, 39, global)); }, 1},
    };
    for (const auto& c : cases) {
        const auto image = prime();
        ScopedCapture capture;
        c.run();
        EXPECT_TRUE(image.expired()) << c.job << ": the image cache was not emptied";
        EXPECT_EQ(prunes(capture), c.prunes) << c.job;
    }
}

// A list is one job: emptied before its first part only, pruned at its end
// only, whatever number of parts it is made in.
TEST_F(RenderJobSteps, AListIsOneJobOverAllItsParts) {
    const auto good = parse(false);
    auto list = server::frame_list_job(good, 0, 39, engine::SceneSelector::Global(), 0.5f);
    prime();
    ScopedCapture capture;
    ListPart first = list.parts([] { return false; }, kPartBytes);
    ASSERT_FALSE(first.last);
    const auto cached = prime();
    int parts = 1;
    for (ListPart part = first; !part.last; ++parts) part = list.parts([] { return false; }, kPartBytes);
    EXPECT_GT(parts, 2);
    EXPECT_FALSE(cached.expired()) << "the image cache was emptied again after the first part";
    EXPECT_EQ(prunes(capture), 1);
}

// A list gives its items with their frames, one frame first and then as
// many as the bytes asked for hold; rewound, it gives the same items again
// from that frame on, as a job of its own once it had ended.
TEST_F(RenderJobSteps, AListRewoundGivesItsItemsAgain) {
    const auto good = parse(false);
    const server::ListStopping going = [] { return false; };
    auto items_from = [&](const server::ListJob& list, std::size_t bytes) {
        std::vector<std::pair<std::uint32_t, std::string>> items;
        std::vector<std::size_t> sizes;
        for (int parts = 0; parts < 100; ++parts) {
            ListPart part = list.parts(going, bytes);
            EXPECT_EQ(part.items.size(), part.frames.size());
            sizes.push_back(part.items.size());
            for (std::size_t i = 0; i < part.items.size(); ++i) items.emplace_back(part.frames[i], part.items[i]);
            if (part.last || part.error) break;
        }
        return std::pair(items, sizes);
    };
    for (bool trees : {false, true}) {
        SCOPED_TRACE(trees ? "trees" : "frames");
        auto list = trees ? server::tree_list_job(good, 0, 19, engine::SceneSelector::Global())
                          : server::frame_list_job(good, 0, 19, engine::SceneSelector::Global(), 0.5f);
        const auto [all, sizes] = items_from(list, 1);
        ASSERT_EQ(all.size(), 20u);
        for (std::uint32_t n = 0; n < 20; ++n) EXPECT_EQ(all[n].first, n);
        EXPECT_EQ(sizes.front(), 1u);
        EXPECT_EQ(*std::max_element(sizes.begin(), sizes.end()), 1u) << "one item when one byte is asked for";
        ASSERT_TRUE(list.rewind);
        list.rewind(12);
        prime();
        ScopedCapture capture;
        const auto again = items_from(list, kPartBytes).first;
        ASSERT_EQ(again.size(), 8u);
        for (std::size_t i = 0; i < again.size(); ++i) EXPECT_TRUE(again[i] == all[12 + i]) << i;
        EXPECT_EQ(prunes(capture), 1) << "the list ended again";
    }
    // Frames after the first come as many at once as the bytes hold.
    auto list = server::frame_list_job(good, 0, 19, engine::SceneSelector::Global(), 0.5f);
    const auto sizes = items_from(list, kPartBytes).second;
    ASSERT_GE(sizes.size(), 2u);
    EXPECT_EQ(sizes[0], 1u);
    EXPECT_GT(sizes[1], 1u);
}

// The list's check finds the error its parts would end in, and leaves the
// caches to the parts.
TEST_F(RenderJobSteps, ATreeListsCheckFindsItsFirstError) {
    const auto good = parse(false);
    const auto global = engine::SceneSelector::Global();
    const server::ListStopping going = [] { return false; };
    auto failing = server::tree_list_job(good, 0, 39, global);
    ASSERT_TRUE(failing.check);
    const auto image = prime();
    ScopedCapture capture;
    const auto error = failing.check(going);
    ASSERT_TRUE(error);
    EXPECT_NE(error->find("NodeId(99)"), std::string::npos) << *error;
    EXPECT_FALSE(image.expired());
    EXPECT_EQ(prunes(capture), 0);
    EXPECT_EQ(server::tree_list_job(good, 0, 20, global).check(going), std::nullopt);
    EXPECT_EQ(failing.check([] { return true; }), std::nullopt) << "a stopping check ends at once";
    // A frame list has nothing to check: a frame that does not evaluate is left out.
    EXPECT_FALSE(server::frame_list_job(good, 0, 39, global, 1.0f).check);
}

// The job's own steps: the end that counts is the first, and a job that
// must complete prunes only once it has.
TEST(RenderJob, PrunesWhenItsEndIsDue) {
    init_fixture_fonts();
    using Prune = server::RenderJob::Prune;
    struct Case {
        Prune prune;
        bool complete, abandon, raise;
        bool prunes;
    } cases[] = {
        {Prune::Always, false, false, false, true},      {Prune::Always, false, false, true, true},
        {Prune::Always, false, true, false, false},      {Prune::WhenComplete, false, false, false, false},
        {Prune::WhenComplete, true, false, false, true}, {Prune::WhenComplete, false, false, true, false},
        {Prune::WhenComplete, true, true, false, false},
    };
    for (const auto& c : cases) {
        bool pruned = false;
        {
            // Over 2048 entries, so that a prune shows.
            for (int i = 0; i < 2049; ++i) lay_out_new_text();
            ScopedCapture capture;
            try {
                server::RenderJob job(c.prune);
                if (c.complete) job.complete();
                if (c.abandon) job.abandon();
                if (c.raise) throw std::runtime_error("raised");
                job.end();
                job.end();
            } catch (const std::runtime_error&) {
            }
            for (const auto& e : capture.events()) pruned |= e.message == "glyph cache pruned";
        }
        EXPECT_EQ(pruned, c.prunes) << int(c.prune) << " complete " << c.complete << " abandon " << c.abandon
                                    << " raise " << c.raise;
    }
}

}  // namespace
