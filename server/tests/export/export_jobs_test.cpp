// The render jobs of the video exports and the PDF job, on real documents.
#include "server/export_frames.hpp"
#include "server/export_pdf.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>

#include "common/temp_dir.hpp"
#include "export_test_scenes.hpp"
#include "renderer_core/resources.hpp"
#include "server/served_error.hpp"

namespace {

using export_test::SceneSpec;
using server::served_error_text;

// Throws on a parse error, so a bad scene spec fails the test at once instead of producing an
// empty animation.
engine::AnimationDef parse(const std::vector<SceneSpec>& scenes) {
    auto def = engine::parse_animation(export_test::animation_json(scenes));
    if (!def) throw std::runtime_error(def.error());
    return std::move(*def);
}

struct Drained {
    std::vector<std::string> events;
    bool ended = false;
};
// Collects every queued text until the first non-text item. ended is true only for
// ExportEventsEnded; if the queue is merely pending, it stays false.
Drained drain(server::ExportEventReceiver& receiver) {
    Drained d;
    while (true) {
        auto item = receiver.try_receive();
        if (auto* text = std::get_if<std::string>(&item)) {
            d.events.push_back(*text);
            continue;
        }
        d.ended = std::holds_alternative<server::ExportEventsEnded>(item);
        return d;
    }
}

// A PNG begins with an 8-byte signature, then the IHDR chunk's length and type (8 bytes), so the
// width is at offset 16 and the height at offset 20, both big-endian. A file that is too short
// leaves zeros, which gives a size of 0 × 0.
std::pair<std::uint32_t, std::uint32_t> png_size(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    unsigned char header[24] = {};
    in.read(reinterpret_cast<char*>(header), sizeof header);
    auto be = [&](int at) {
        return (std::uint32_t(header[at]) << 24) | (std::uint32_t(header[at + 1]) << 16) |
               (std::uint32_t(header[at + 2]) << 8) | header[at + 3];
    };
    return {be(16), be(20)};
}

std::size_t file_count(const std::filesystem::path& dir) {
    // Counts every entry in the directory, so a stray file of any kind would change the result.
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

class ExportJobs : public ::testing::Test {
protected:
    // Runs once before the first test of this suite, because every render needs the shared
    // resources.
    static void SetUpTestSuite() { renderer_core::Resources::init(); }
};

TEST_F(ExportJobs, VideoFramesAreNumberedByPositionWithOneProgressEventEach) {
    test_common::TempDir dir;
    auto animation = parse({{.frames = 200}});
    auto [sender, receiver] = server::new_export_event_queue();
    // In this test the second number of the pair equals the number of frames expected: 48 frames,
    // 48 events and 48 files.
    auto r = server::render_video_frames(animation, engine::SceneSelector::Global(), {120, 48}, std::nullopt, dir.path(),
                                         sender);
    ASSERT_TRUE(r) << served_error_text(r.error());
    sender.reset();
    auto d = drain(receiver);
    EXPECT_TRUE(d.ended);
    ASSERT_EQ(d.events.size(), 48u);
    std::set<std::string> expected;
    for (int i = 1; i <= 48; ++i) expected.insert(server::progress_event(i, 48));
    // The events are compared as a set, so their order is not checked; only each count from 1 to
    // 48 against the total of 48 is.
    EXPECT_EQ(std::set<std::string>(d.events.begin(), d.events.end()), expected);
    EXPECT_EQ(file_count(dir.path()), 48u);
    // Files are numbered by position in the export, starting at frame0, whatever the first frame
    // of the chosen range is.
    for (int k = 0; k < 48; ++k) EXPECT_TRUE(std::filesystem::exists(dir.path() / ("frame" + std::to_string(k) + ".png")));
    // 64 × 48 is SceneSpec's default size; with no target resolution the frame keeps the scene's
    // size.
    EXPECT_EQ(png_size(dir.path() / "frame0.png"), (std::pair<std::uint32_t, std::uint32_t>{64, 48}));
}

TEST_F(ExportJobs, TargetSizeLetterboxes) {
    test_common::TempDir dir;
    auto animation = parse({{.frames = 2, .width = 1000, .height = 1000}});
    auto [sender, receiver] = server::new_export_event_queue();
    // A 1000 × 1000 scene rendered into 320 × 180 gives a PNG of exactly the target size, so the
    // square picture is fitted inside it.
    ASSERT_TRUE(server::render_video_frames(animation, engine::SceneSelector::Scene(0), {1, 1},
                                            server::Resolution{320, 180}, dir.path(), sender));
    EXPECT_EQ(png_size(dir.path() / "frame0.png"), (std::pair<std::uint32_t, std::uint32_t>{320, 180}));
    // The pair {1, 1} yields one frame, so only frame0 is written.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "frame1.png"));
}

TEST_F(ExportJobs, AFrameThatCannotBeWrittenFailsTheJobWithTheSystemText) {
    test_common::TempDir dir;
    auto animation = parse({{.frames = 30}});
    auto [sender, receiver] = server::new_export_event_queue();
    // The directory "missing" is never created, so writing the first frame fails with ENOENT.
    auto r = server::render_video_frames(animation, engine::SceneSelector::Global(), {0, 30}, std::nullopt,
                                         dir.path() / "missing", sender);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ENOENT);
    // A system error is served as its message followed by "(os error N)".
    EXPECT_EQ(served_error_text(r.error()), "No such file or directory (os error 2)");
    sender.reset();
    // A frame that fails is not reported as progress; no event precedes the error.
    EXPECT_TRUE(drain(receiver).events.empty());
}

TEST_F(ExportJobs, SequenceFramesRunOnAsOneVideo) {
    test_common::TempDir dir;
    const auto a = dir.path() / "scene_0.json", b = dir.path() / "scene_1.json";
    export_test::write_file(a, export_test::animation_json({{.frames = 30}}));
    // The second file has two scenes, 12 and 8 frames; the one of 8 frames is 32 wide.
    export_test::write_file(b, export_test::animation_json({{.frames = 12}, {.frames = 8, .width = 32}}));
    std::filesystem::create_directory(dir.path() / "frames");
    auto [sender, receiver] = server::new_export_event_queue();
    const std::vector<std::filesystem::path> files{a, b};
    auto r = server::render_sequence_frames(files, dir.path() / "frames", std::nullopt, sender);
    ASSERT_TRUE(r) << served_error_text(r.error());
    sender.reset();
    auto d = drain(receiver);
    // 30 + 12 + 8 = 50 frames, numbered frame0 to frame49 across all files, each event carrying
    // the total of 50.
    ASSERT_EQ(d.events.size(), 50u);
    for (const auto& e : d.events) EXPECT_NE(e.find(R"("total":50,)"), std::string::npos) << e;
    EXPECT_EQ(file_count(dir.path() / "frames"), 50u);
    EXPECT_EQ(png_size(dir.path() / "frames" / "frame29.png").first, 64u);
    EXPECT_EQ(png_size(dir.path() / "frames" / "frame30.png").first, 64u);  // second file's frame 0
    // Frame 49 is 30 + 12 + 7, the last frame of the second file's second scene, whose width is
    // 32.
    EXPECT_EQ(png_size(dir.path() / "frames" / "frame49.png").first, 32u);  // its second scene
}

TEST_F(ExportJobs, ASequenceFileThatDoesNotParseFailsBeforeAnyFrame) {
    test_common::TempDir dir;
    const auto good = dir.path() / "scene_0.json", bad = dir.path() / "scene_2.json";
    export_test::write_file(good, export_test::animation_json({{.frames = 5}}));
    // "[]" is a valid JSON array but holds no scene, so parsing it fails.
    export_test::write_file(bad, "[]");
    std::filesystem::create_directory(dir.path() / "frames");
    auto [sender, receiver] = server::new_export_event_queue();
    // The bad file is last, yet the job fails with zero frames written: every file is parsed
    // before any frame is rendered.
    const std::vector<std::filesystem::path> files{good, good, bad};
    auto r = server::render_sequence_frames(files, dir.path() / "frames", std::nullopt, sender);
    ASSERT_FALSE(r);
    EXPECT_EQ(served_error_text(r.error()), "animation must contain at least one scene");
    sender.reset();
    EXPECT_TRUE(drain(receiver).events.empty());
    EXPECT_EQ(file_count(dir.path() / "frames"), 0u);
}

TEST_F(ExportJobs, PdfFrameSelections) {
    using server::FrameSelection;
    struct Case {
        std::vector<SceneSpec> scenes;
        FrameSelection selection;
        std::vector<std::uint32_t> frames;
    };
    const Case cases[] = {
        {{{.frames = 90, .cues = {0, 30, 60}}}, FrameSelection::Cue, {0, 30, 60}},
        {{{.frames = 50, .cues = {25, 0}}, {.frames = 50, .cues = {0, 25}}}, FrameSelection::Cue, {0, 25, 50, 75}},
        // Key frames: 0 and the rectangle's start; 20 is both a cue and a key frame.
        {{{.frames = 40, .cues = {20, 30}, .rect_start = 20}}, FrameSelection::CuePlusKey, {0, 20, 30}},
        {{{.frames = 10, .cues = {}}}, FrameSelection::Cue, {}},
    };
    for (const Case& c : cases) {
        auto selected = server::select_frames(parse(c.scenes), c.selection);
        // Cue selections list their frames explicitly; all_count is set only for
        // FrameSelection::All.
        EXPECT_FALSE(selected.all_count);
        EXPECT_EQ(selected.frames, c.frames);
    }
    auto all = server::select_frames(parse({{.frames = 90}, {.frames = 10}}), FrameSelection::All);
    // All keeps no list (frames stays empty): size() comes from the count, and indexing gives the
    // frame number itself, so all[99] is 99.
    EXPECT_EQ(all.size(), 100u);
    EXPECT_EQ(all[99], 99u);
    EXPECT_TRUE(all.frames.empty());
}

int pdf_pages(const std::filesystem::path& pdf) {
    // Runs the pdfinfo tool through the shell; the path is wrapped in single quotes so that spaces
    // in it stay one argument.
    std::string cmd = "pdfinfo '" + pdf.string() + "' 2>/dev/null";
    std::FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return -1;
    char line[512];
    int pages = -1;
    while (std::fgets(line, sizeof line, p))
        if (std::sscanf(line, "Pages: %d", &pages) == 1) break;
    ::pclose(p);
    // Stays -1 if the command cannot start or prints no "Pages:" line.
    return pages;
}

TEST_F(ExportJobs, PdfPagesOfEveryFileInOrderAndOneBlankPageWithoutFrames) {
    test_common::TempDir dir;
    const auto a = dir.path() / "scene_0.json", b = dir.path() / "scene_1.json";
    export_test::write_file(a, export_test::animation_json({{.frames = 90, .cues = {0, 30, 60}}}));
    export_test::write_file(b, export_test::animation_json({{.frames = 12, .cues = {5}}}));
    const std::vector<std::filesystem::path> files{a, b};
    const auto out = dir.path() / "talk.pdf";
    auto cue = server::render_sequence_pdf(files, server::FrameSelection::Cue, out);
    ASSERT_TRUE(cue) << served_error_text(cue.error());
    EXPECT_EQ(*cue, out.string());
    // The cue pages are 3 from the first file and 1 from the second, 4 in all.
    EXPECT_EQ(pdf_pages(out), 4);
    ASSERT_TRUE(server::render_sequence_pdf(files, server::FrameSelection::All, out));
    // All frames give 90 + 12 = 102 pages, and out is overwritten.
    EXPECT_EQ(pdf_pages(out), 102);

    // Rewriting the first file without cues leaves no frame to select, yet the document still gets
    // one blank page.
    export_test::write_file(a, export_test::animation_json({{.frames = 9}}));
    const auto none = dir.path() / "none.pdf";
    auto empty = server::render_sequence_pdf(std::span(files).first(1), server::FrameSelection::Cue, none);
    ASSERT_TRUE(empty) << served_error_text(empty.error());
    EXPECT_EQ(pdf_pages(none), 1);

    auto missing = server::render_sequence_pdf(std::vector<std::filesystem::path>{dir.path() / "gone.json"},
                                               server::FrameSelection::All, none);
    ASSERT_FALSE(missing);
    // A file that cannot be read fails the whole document with the system's code.
    EXPECT_EQ(missing.error().code, ENOENT);
    EXPECT_EQ(served_error_text(missing.error()), "No such file or directory (os error 2)");
}

// The page count is known from the documents alone: too many pages are
// refused before the first frame is evaluated, however many files add up.
TEST_F(ExportJobs, TooManyPagesAreRefusedBeforeAnyFrameAndReadErrorsKeepTheirTurn) {
    test_common::TempDir dir;
    const auto big = dir.path() / "big.json", part = dir.path() / "part.json", rest = dir.path() / "rest.json";
    const auto broken = dir.path() / "broken.json", missing = dir.path() / "missing.json";
    // One frame over the cap of 1,000,000 pages.
    export_test::write_file(big, export_test::animation_json({{.frames = 1'000'001}}));
    export_test::write_file(part, export_test::animation_json({{.frames = 600'000}}));
    // 600,000 + 400,000 + 1 = 1,000,001 across two files, so the cap applies to the sum and not to
    // each file.
    export_test::write_file(rest, export_test::animation_json({{.frames = 400'000}, {.frames = 1}}));
    // Parses, but its only frame fails to evaluate.
    std::string failing = export_test::animation_json({{.frames = 1}});
    const std::size_t x = failing.find(R"("x":)"), y = failing.find(R"(,"y":)");
    // Replaces the x track with a function on node 7, which does not exist. The file still parses,
    // but evaluating its only frame fails.
    failing.replace(x, y - x, R"("x":{"fn":"default_x","node":7})");
    export_test::write_file(broken, failing);
    struct Case {
        std::vector<std::filesystem::path> files;
        std::string error;
    };
    const Case cases[] = {
        {{big}, "1000001 frames are too many for one PDF document (at most 1000000 pages)"},
        {{part, rest}, "1000001 frames are too many for one PDF document (at most 1000000 pages)"},
        // The count ends at a file that cannot be read; what comes before it already exceeds the cap.
        {{big, missing}, "1000001 frames are too many for one PDF document (at most 1000000 pages)"},
        // An earlier file's failing frame comes before a later file's read error.
        {{broken, missing}, "node NodeId(7) not found"},
        {{missing, broken}, "No such file or directory (os error 2)"},
    };
    const auto out = dir.path() / "out.pdf";
    for (const Case& c : cases) {
        auto r = server::render_sequence_pdf(c.files, server::FrameSelection::All, out);
        ASSERT_FALSE(r) << c.files.front();
        EXPECT_EQ(served_error_text(r.error()), c.error) << c.files.front();
        // A refused or failed job leaves no output file behind.
        EXPECT_FALSE(std::filesystem::exists(out));
    }
}

TEST(ExportResultJson, MembersInDeclarationOrderAbsentOnesLeftOut) {
    // A missing optional member is left out entirely rather than written as null.
    EXPECT_EQ(server::write_export_result({true, "exports/talk.pdf", std::nullopt}),
              R"({"success":true,"path":"exports/talk.pdf"})");
    EXPECT_EQ(server::write_export_result({false, std::nullopt, "Invalid filename"}),
              R"({"success":false,"error":"Invalid filename"})");
}

}  // namespace
