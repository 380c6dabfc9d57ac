/*
 * Tests the command-line parser: parse_command_line takes a program name and the words, and
 * returns an outcome holding an optional command variant, an exit status and out and err text.
 * Help requests give status 0 with the text on out. Usage errors give status 2 with "error: " and
 * the usage on err. expect_command pulls out one variant alternative, and parse_resolution is
 * tested on its own from a table of texts and expected results or error messages.
 */
#include "server/args.hpp"

#include <gtest/gtest.h>

using server::parse_command_line;
using server::parse_resolution;
using server::Resolution;
namespace cmd = server::command;

namespace {

// The program name is fixed to "server", which is why usage errors are expected to contain "Usage:
// server".
server::ParseOutcome run(std::vector<std::string> words) { return parse_command_line("server", words); }

// Records a failure and returns a default T when no command was parsed. When a different
// alternative is held, std::get throws bad_variant_access, which gtest reports as a failure.
template <typename T>
T expect_command(std::vector<std::string> words) {
    auto r = run(words);
    EXPECT_TRUE(r.command.has_value()) << r.err;
    if (!r.command) return T{};
    EXPECT_TRUE(std::holds_alternative<T>(*r.command));
    return std::get<T>(*r.command);
}

TEST(CommandLine, HelpAndNoArguments) {
    // No arguments prints the help on err with status 2 and nothing on out.
    auto none = run({});
    EXPECT_EQ(none.exit_status, 2);
    EXPECT_TRUE(none.out.empty());
    EXPECT_NE(none.err.find("render-png"), std::string::npos);

    auto help = run({"--help"});
    EXPECT_EQ(help.exit_status, 0);
    EXPECT_EQ(help.out, none.err);  // the same help, on the other stream

    // Three spellings of per-subcommand help must each give the same text on out with status 0 and
    // no command.
    for (auto words : std::vector<std::vector<std::string>>{{"render-png", "--help"}, {"help", "render-png"}, {"render-png", "-h"}}) {
        auto r = run(words);
        EXPECT_FALSE(r.command);
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_NE(r.out.find("Render all frames from a JSON animation file to PNG images"), std::string::npos);
        EXPECT_NE(r.out.find("--target-resolution <TARGET_RESOLUTION>"), std::string::npos);
        EXPECT_NE(r.out.find("--font-dir <FONT_DIRS>"), std::string::npos);
    }
    auto video = run({"render-video", "--help"});
    EXPECT_NE(video.out.find("[default: 24]"), std::string::npos);
    EXPECT_NE(video.out.find("[default: h264]"), std::string::npos);
    EXPECT_NE(video.out.find("[default: 23]"), std::string::npos);
    auto open = run({"open", "--help"});
    // Only the port option's own line is searched, so "[default: 3000]" must sit on that line and
    // not merely somewhere in the help.
    auto port_line = open.out.substr(open.out.find("-p, --port <PORT>"));
    port_line = port_line.substr(0, port_line.find('\n'));
    EXPECT_NE(port_line.find("[default: 3000]"), std::string::npos) << open.out;
}

TEST(CommandLine, UsageErrorsExitWithTwo) {
    // Every entry must be refused: a repeated flag or port, a port over 65535, empty paths,
    // negative or fractional threads, a bad frame list, an uppercase X, an unknown option,
    // --version and -V, an abbreviated subcommand, and a subcommand after a positional.
    const std::vector<std::vector<std::string>> bad = {
        {"render-png"},
        {"render-png", "a.json"},
        {"render-png", "a.json", "out", "extra"},
        {"render-png", "a.json", "out", "--write-tree", "--write-tree"},
        {"open", "proj", "-p", "1", "--port", "2"},
        {"open", "proj", "--port", "65536"},
        {"open", "proj", "--port", "abc"},
        {"open", "proj", "--port"},
        {"open", ""},
        {"render-png", "a.json", "out", "--font-dir", ""},
        {"render-png", "a.json", "out", "--threads", "-1"},
        {"render-png", "a.json", "out", "--threads", "1.5"},
        {"render-png", "a.json", "out", "--frames", "1,x"},
        {"render-png", "a.json", "out", "--target-resolution", "1920X1080"},
        {"render-png", "a.json", "out", "--render"},
        {"--version"},
        {"-V"},
        {"rend"},
        {"a.json", "render-png"},
    };
    for (const auto& words : bad) {
        auto r = run(words);
        EXPECT_FALSE(r.command) << words.size();
        EXPECT_EQ(r.exit_status, 2);
        EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
        EXPECT_NE(r.err.find("Usage: server"), std::string::npos) << r.err;
    }
    // The resolution error text from parse_resolution reaches the usage error unchanged.
    auto res = run({"render-png", "a.json", "out", "--target-resolution", "x5"});
    EXPECT_NE(res.err.find("invalid width ''"), std::string::npos) << res.err;
}

TEST(CommandLine, OpenDefaultsAndPortAnywhere) {
    auto o = expect_command<cmd::Open>({"open", "proj"});
    EXPECT_EQ(o.port, 3000);
    EXPECT_FALSE(o.token);
    EXPECT_EQ(o.directory, "proj");
    // The port is accepted before the positional, as --port=, glued as -p8080, and as 0.
    EXPECT_EQ(expect_command<cmd::Open>({"open", "-p", "8080", "proj"}).port, 8080);
    EXPECT_EQ(expect_command<cmd::Open>({"open", "proj", "--port=8080"}).port, 8080);
    EXPECT_EQ(expect_command<cmd::Open>({"open", "proj", "-p8080"}).port, 8080);
    EXPECT_EQ(expect_command<cmd::Open>({"open", "proj", "-p", "0"}).port, 0);
    // An empty token is kept as present but empty, unlike the absent token above.
    EXPECT_EQ(expect_command<cmd::Open>({"open", "proj", "--token", ""}).token, std::optional<std::string>(""));
}

TEST(CommandLine, RenderPngFields) {
    // Repeated --frames append in order and keep duplicates, so 3,1,3 then 7 gives {3,1,3,7}.
    // Repeated --font-dir adds one entry each, with no comma split, so "a,b" stays whole. -t 0 is
    // stored as 0, not as absent.
    auto c = expect_command<cmd::RenderPng>({"render-png", "a.json", "out", "--frames", "3,1,3", "--font-dir", "a,b",
                                             "--frames", "7", "--font-dir", "c", "-t", "0", "--write-tree",
                                             "--target-resolution", "+1920x+1080"});
    EXPECT_EQ(c.json_path, "a.json");
    EXPECT_EQ(c.output_dir, "out");
    EXPECT_EQ(c.frames, (std::vector<std::uint32_t>{3, 1, 3, 7}));
    ASSERT_EQ(c.font_dirs.size(), 2u);
    EXPECT_EQ(c.font_dirs[0], "a,b");
    EXPECT_EQ(c.threads, std::optional<std::size_t>(0));
    EXPECT_TRUE(c.write_tree);
    EXPECT_EQ(c.target_resolution, (Resolution{1920, 1080}));

    auto plain = expect_command<cmd::RenderPng>({"render-png", "a.json", "out"});
    EXPECT_FALSE(plain.frames);
    EXPECT_FALSE(plain.threads);
    EXPECT_FALSE(plain.write_tree);
    EXPECT_TRUE(plain.font_dirs.empty());
}

TEST(CommandLine, RenderVideoDefaults) {
    auto v = expect_command<cmd::RenderVideo>({"render-video", "a.json", "out.mp4"});
    EXPECT_EQ(v.fps, 24u);
    EXPECT_EQ(v.codec, "h264");
    EXPECT_EQ(v.crf, 23u);
    EXPECT_FALSE(v.threads);
    EXPECT_FALSE(v.target_resolution);
    // The codec is not checked against a list, and a leading + on fps is accepted, giving 30.
    auto w = expect_command<cmd::RenderVideo>({"render-video", "a.json", "o.webm", "--codec", "anything", "--fps", "+30"});
    EXPECT_EQ(w.codec, "anything");
    EXPECT_EQ(w.fps, 30u);
}

TEST(CommandLine, OtherSubcommands) {
    EXPECT_EQ(expect_command<cmd::Init>({"init", "dir"}).directory, "dir");
    EXPECT_EQ(expect_command<cmd::Play>({"play", "p.qspkg"}).package, "p.qspkg");
    auto pdf = expect_command<cmd::RenderPdf>({"render-pdf", "a.json", "o.pdf", "--frames", "0"});
    EXPECT_EQ(pdf.frames, (std::vector<std::uint32_t>{0}));
}

TEST(ParseResolution, Table) {
    struct Case {
        const char* text;
        std::optional<Resolution> ok;
        const char* error;
    };
    // The text is split at its first lowercase x: "1920x1080x2" leaves "1080x2" as the height. One
    // + is allowed but "++1" is not, and neither is a leading space. 4294967296, one past the
    // 32-bit unsigned maximum, is refused. In "0xabc" the height fails to parse before the zero
    // check is reached.
    const Case cases[] = {
        {"1920x1080", Resolution{1920, 1080}, ""},
        {"+1920x+1080", Resolution{1920, 1080}, ""},
        {"1920X1080", std::nullopt, "expected WxH format, got '1920X1080'"},
        {"x1080", std::nullopt, "invalid width ''"},
        {"1920x", std::nullopt, "invalid height ''"},
        {"1920x1080x2", std::nullopt, "invalid height '1080x2'"},
        {"1920x-1080", std::nullopt, "invalid height '-1080'"},
        {"4294967296x1", std::nullopt, "invalid width '4294967296'"},
        {" 1920x1080", std::nullopt, "invalid width ' 1920'"},
        {"0x1080", std::nullopt, "width and height must be greater than zero"},
        {"0xabc", std::nullopt, "invalid height 'abc'"},
        {"++1x1", std::nullopt, "invalid width '++1'"},
    };
    for (const auto& c : cases) {
        auto r = parse_resolution(c.text);
        if (c.ok) {
            ASSERT_TRUE(r) << c.text;
            EXPECT_EQ(*r, *c.ok);
        } else {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error(), c.error);
        }
    }
}

}  // namespace
