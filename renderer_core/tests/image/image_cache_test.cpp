// The process-wide cache: sharing, keys, clearing, its log, a clear that
// races a load in flight, jobs that clear it while others hold a decode, and
// the budget that decodes in flight count against.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "image_test_util.hpp"
#include "cache.hpp"
#include "renderer_core/resources.hpp"
#include "support/log.hpp"

using namespace renderer_core;
using namespace image_test;

namespace {

class ImageCacheTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { Resources::init(); }
    void SetUp() override { clear_image_cache(); }
    void TearDown() override { image_detail::set_before_insert_hook_for_testing(nullptr); }
    TempDir dir;
};

TEST_F(ImageCacheTest, LoadsShareOneEntryPerPathText) {
    write_bytes(dir.file("a.png"), fixture_bytes("rgba8.png"));
    ImageResourcePtr first = load_image(dir.file("a.png"));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(load_image(dir.file("a.png")), first);
    EXPECT_EQ(image_size(dir.file("a.png"))->width, 2.0f);
    // The key is the text as given: another spelling of the same file is
    // another entry, which shares the decode while the file is unchanged...
    ImageResourcePtr dotted = load_image((dir.path() / "." / "a.png").string());
    ASSERT_NE(dotted, nullptr);
    EXPECT_EQ(dotted, first);
    // ...and reads the file again once it changed.
    write_bytes(dir.file("a.png"), fixture_bytes("palette_trns.png"));
    ImageResourcePtr edited = load_image((dir.path() / "." / "." / "a.png").string());
    ASSERT_NE(raster_of(edited), nullptr);
    EXPECT_EQ(raster_of(edited)->image.width, 3u);
    EXPECT_EQ(load_image(dir.file("a.png")), first);
}

TEST_F(ImageCacheTest, ClearEmptiesTheCacheAndHeldResourcesStayValid) {
    const std::string path = dir.file("a.png");
    write_bytes(path, fixture_bytes("rgba8.png"));
    ImageResourcePtr before = load_image(path);
    ASSERT_NE(before, nullptr);

    // An edited file is read again after a clear, not before.
    write_bytes(path, fixture_bytes("palette_trns.png"));
    EXPECT_EQ(load_image(path), before);
    clear_image_cache();
    ImageResourcePtr after = load_image(path);
    ASSERT_NE(raster_of(after), nullptr);
    EXPECT_EQ(raster_of(after)->image.width, 3u);
    EXPECT_EQ(raster_of(before)->image.width, 2u);
    EXPECT_EQ(pixel(raster_of(before)->image, 0, 0), (Rgba{128, 64, 0, 128}));
}

TEST_F(ImageCacheTest, FailedLoadsCacheNothing) {
    const std::string path = dir.file("later.png");
    EXPECT_EQ(load_image(path), nullptr);
    EXPECT_EQ(load_image(path), nullptr);
    write_bytes(path, as_bytes("broken"));
    EXPECT_EQ(load_image(path), nullptr);
    write_bytes(path, fixture_bytes("rgba8.png"));
    EXPECT_NE(load_image(path), nullptr);  // no clear needed: nothing was cached

    support::log::ScopedCapture capture;
    clear_image_cache();
    ASSERT_EQ(capture.events().size(), 1u);
    EXPECT_EQ(capture.events()[0].fields, (std::vector<std::pair<std::string, std::string>>{{"removed", "1"}}));
}

TEST_F(ImageCacheTest, ClearLogsTheNumberRemovedOnlyWhenThereWasSomething) {
    support::log::ScopedCapture capture;
    clear_image_cache();
    EXPECT_TRUE(capture.events().empty());

    write_bytes(dir.file("a.png"), fixture_bytes("rgba8.png"));
    ASSERT_NE(load_image(dir.file("a.png")), nullptr);
    ASSERT_NE(load_image(fixture("layers.svg")), nullptr);
    ASSERT_NE(load_svg_layer(fixture("layers.svg"), "left"), nullptr);
    clear_image_cache();
    ASSERT_EQ(capture.events().size(), 1u);
    const support::log::Event& e = capture.events()[0];
    EXPECT_EQ(e.level, support::log::Level::Debug);
    EXPECT_EQ(e.target, "renderer_core::image_cache");
    EXPECT_EQ(e.message, "image cache cleared");
    EXPECT_EQ(e.fields, (std::vector<std::pair<std::string, std::string>>{{"removed", "3"}}));

    clear_image_cache();
    EXPECT_EQ(capture.events().size(), 1u);
}

TEST_F(ImageCacheTest, ClearDuringALoadKeepsTheOldImageOutOfTheCache) {
    const std::string path = dir.file("a.png");
    write_bytes(path, fixture_bytes("rgba8.png"));
    // The clear lands after the file was decoded and before the insert.
    image_detail::set_before_insert_hook_for_testing([] { clear_image_cache(); });
    ImageResourcePtr in_flight = load_image(path);
    ImageResourcePtr layer_in_flight = load_svg_layer(fixture("layers.svg"), "left");
    image_detail::set_before_insert_hook_for_testing(nullptr);
    ASSERT_NE(in_flight, nullptr);  // its caller still gets it
    ASSERT_NE(layer_in_flight, nullptr);

    // The next job sees the edited file, not the decode that raced the clear.
    write_bytes(path, fixture_bytes("palette_trns.png"));
    ImageResourcePtr next = load_image(path);
    ASSERT_NE(raster_of(next), nullptr);
    EXPECT_EQ(raster_of(next)->image.width, 3u);
    EXPECT_NE(load_svg_layer(fixture("layers.svg"), "left"), layer_in_flight);

    // Without a clear in between, loads are cached again.
    EXPECT_EQ(load_image(path), next);
}

TEST_F(ImageCacheTest, ConcurrentLoadsOfOnePathAllSucceed) {
    write_bytes(dir.file("a.png"), fixture_bytes("rgba8.png"));
    std::vector<ImageResourcePtr> got(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < got.size(); ++i)
        threads.emplace_back([&, i] { got[i] = load_image(dir.file("a.png")); });
    for (auto& t : threads) t.join();
    for (const auto& r : got) {
        ASSERT_NE(raster_of(r), nullptr);
        EXPECT_EQ(pixel(raster_of(r)->image, 0, 0), (Rgba{128, 64, 0, 128}));
    }
    // Whichever insert came last is the entry now; later loads share it.
    ImageResourcePtr entry = load_image(dir.file("a.png"));
    EXPECT_EQ(load_image(dir.file("a.png")), entry);
}

TEST_F(ImageCacheTest, JobsThatClearTheCacheShareADecodeOfTheUnchangedFile) {
    const std::string path = dir.file("a.png");
    write_bytes(path, fixture_bytes("rgba8.png"));
    // Each job clears the cache and loads the file while the others still
    // hold their image: one decode between them.
    std::vector<ImageResourcePtr> got(8);
    std::vector<std::thread> jobs;
    for (std::size_t i = 0; i < got.size(); ++i)
        jobs.emplace_back([&, i] {
            clear_image_cache();
            got[i] = load_image(path);
        });
    for (auto& t : jobs) t.join();
    ASSERT_NE(got[0], nullptr);
    for (const auto& r : got) EXPECT_EQ(r, got[0]);
    // An edited file is read anew, though the old decode is still held.
    write_bytes(path, fixture_bytes("palette_trns.png"));
    clear_image_cache();
    ImageResourcePtr edited = load_image(path);
    ASSERT_NE(raster_of(edited), nullptr);
    EXPECT_EQ(raster_of(edited)->image.width, 3u);
    // Once nobody holds the old decode, nothing of it stays.
    got.clear();
    clear_image_cache();
    EXPECT_EQ(load_image(path), edited);
}

// A file written in place with text of the same length and its times set
// back (as cp -p or touch -r leave it) is another version all the same.
TEST_F(ImageCacheTest, AFileRewrittenInPlaceWithItsOldTimesIsReadAnew) {
    const std::string path = dir.file("a.svg");
    const std::string red = R"(<svg xmlns="http://www.w3.org/2000/svg" width="4" height="4"><rect width="4" height="4" fill="#ff0000"/></svg>)";
    write_text(path, red);
    struct stat before{};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    const ImageResourcePtr first = load_image(path);
    ASSERT_NE(first, nullptr);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "#00ff00", 7, static_cast<off_t>(red.find("#ff0000"))), 7);
    ::close(fd);
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    struct stat after{};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    ASSERT_TRUE(after.st_size == before.st_size && after.st_ino == before.st_ino &&
                after.st_mtim.tv_sec == before.st_mtim.tv_sec && after.st_mtim.tv_nsec == before.st_mtim.tv_nsec);
    clear_image_cache();
    const ImageResourcePtr second = load_image(path);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first) << "the old decode was taken for the new text";
}

TEST_F(ImageCacheTest, DecodesInFlightCountAgainstTheBudget) {
    write_bytes(dir.file("a.png"), fixture_bytes("rgba8.png"));
    set_image_cache_budget(1000);
    ASSERT_NE(load_image(dir.file("a.png")), nullptr);
    ASSERT_GT(image_detail::image_cache_bytes(), 0u);
    std::uint64_t seen_by_second = 0;
    std::atomic<bool> second_reserved = false;
    {
        image_detail::DecodeReservation first;
        first.reserve(990);
        // Room was made: the cached image went.
        EXPECT_EQ(image_detail::image_cache_bytes(), 0u);
        std::thread second([&] {
            image_detail::DecodeReservation r;
            r.reserve(500);
            seen_by_second = image_detail::image_cache_reserved_bytes();
            second_reserved = true;
        });
        EXPECT_FALSE(second_reserved);
        first.release();
        second.join();
    }
    // The second waited until the first was done.
    EXPECT_EQ(seen_by_second, 500u);
    EXPECT_EQ(image_detail::image_cache_reserved_bytes(), 0u);
    // One decode alone goes ahead, whatever it reserves.
    image_detail::DecodeReservation alone;
    alone.reserve(5000);
    EXPECT_EQ(image_detail::image_cache_reserved_bytes(), 5000u);
    alone.release();
    set_image_cache_budget(image_detail::kDefaultImageCacheBudget);
}

}  // namespace
