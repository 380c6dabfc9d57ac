/*
 * Parses the command line into one Command. A table of subcommands, each with its positionals,
 * options and builder, drives both the matching and the help texts. parse_command_line picks the
 * subcommand or help, and parse_subcommand reads each word as an option, its value or a positional
 * into Matched. It then checks counts and positionals, and the subcommand's builder turns Matched
 * into the command. Args::parse prints any help or usage error and exits, with status 0 for help
 * and 2 for usage errors.
 */
#include "server/args.hpp"
#include "support/digits.hpp"
#include "support/message_text.hpp"
#include "support/utf8.hpp"

#include <algorithm>
#include <limits>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <iostream>
#include <map>
#include <variant>

namespace server {
namespace {

// The placeholder of a value in usage lines: the id in capitals.
std::string upper_case(std::string_view id) {
    // Only ASCII letters change: "json_path" becomes "JSON_PATH".
    std::string n(id);
    for (auto& c : n) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return n;
}

// Each option's kind decides how read_value parses its word and which OptionValue alternative
// holds the result.
enum class ValueKind { Path, Text, U16, U32, Usize, U32List, Flag, Resolution };

// A value as its option's kind reads it: Path, Text, the three numbers,
// U32List and Resolution in that order; a flag has none.
using OptionValue = std::variant<std::filesystem::path, std::string, std::uint64_t, std::vector<std::uint32_t>,
                                 Resolution>;

// The options' ids: the table and the commands' builders name them through
// these, so that the two cannot drift apart.
namespace option_id {
constexpr std::string_view port = "port";
constexpr std::string_view token = "token";
constexpr std::string_view threads = "threads";
constexpr std::string_view frames = "frames";
constexpr std::string_view font_dirs = "font_dirs";
constexpr std::string_view target_resolution = "target_resolution";
constexpr std::string_view write_tree = "write_tree";
constexpr std::string_view fps = "fps";
constexpr std::string_view codec = "codec";
constexpr std::string_view crf = "crf";
}  // namespace option_id

// What the command line gave, each value read once into its kind.
struct Matched {
    // Keyed by the options' id views, which point at the option_id constants, so the keys stay
    // valid for the whole program.
    std::map<std::string_view, std::vector<OptionValue>> values;  // by id
    // Counts every use, flags included, so given() also answers for flags, which store no value.
    std::map<std::string_view, int> counts;
    std::vector<std::string> positionals;

    template <typename T>
    std::vector<T> every(std::string_view id) const {
        std::vector<T> out;
        if (auto it = values.find(id); it != values.end())
            for (const auto& v : it->second) out.push_back(std::get<T>(v));
        return out;
    }
    template <typename T>
    std::optional<T> first(std::string_view id) const {
        auto it = values.find(id);
        if (it == values.end() || it->second.empty()) return std::nullopt;
        return std::get<T>(it->second.front());
    }
    bool given(std::string_view id) const { return counts.contains(id); }
};

using CommandBuilder = Command (*)(const Matched&);

struct OptionSpec {
    std::string_view id;
    char short_name = 0;
    ValueKind kind;
    std::string_view default_text;  // empty: no default
    // Whether a second use is accepted; each use then adds its own value.
    bool repeatable = false;
    std::string_view help;

    // The one exception is "font_dirs", typed as --font-dir; every other id swaps underscores for
    // hyphens, so "target_resolution" becomes --target-resolution.
    std::string long_name() const {
        if (id == "font_dirs") return "font-dir";
        std::string n(id);
        std::replace(n.begin(), n.end(), '_', '-');
        return n;
    }
    std::string value_name() const { return upper_case(id); }
};

struct PositionalSpec {
    std::string_view id;
    std::string_view help;
    std::string value_name() const { return upper_case(id); }
};

struct SubcommandSpec {
    std::string_view name;
    std::string_view about;
    std::vector<PositionalSpec> positionals;
    std::vector<OptionSpec> options;
    // Called only once every positional is present and non-empty, so the builders'
    // positionals.at() cannot throw.
    CommandBuilder build;
};

constexpr std::string_view kThreadsHelp = "Number of threads to use for rendering (default: all available)";
constexpr std::string_view kFramesHelp = "Comma-separated list of frame numbers to render (default: all frames)";
constexpr std::string_view kFontDirHelp = "Directories to load additional fonts from before rendering";
constexpr std::string_view kResolutionHelp =
    "Fit frames into this resolution, letterboxing with black (e.g. 1920x1080)";
constexpr std::string_view kJsonHelp = "Path to the JSON animation file";

// The default texts of the options with defaults, formed once from the
// commands' own defaults, which the builders keep when an option is absent.
const std::string& default_text(std::string_view id) {
    // Built once, on first call, from default-constructed commands, so the help shows the same
    // defaults the builders keep. at() throws for an id that is not listed here.
    static const std::map<std::string_view, std::string> texts = {
        {option_id::port, std::to_string(command::Open{}.port)},
        {option_id::fps, std::to_string(command::RenderVideo{}.fps)},
        {option_id::crf, std::to_string(command::RenderVideo{}.crf)},
        {option_id::codec, command::RenderVideo{}.codec},
    };
    return texts.at(id);
}

std::optional<std::size_t> threads_of(const Matched& m) {
    // nullopt when --threads was not given, which leaves the count unset in the command.
    if (auto v = m.first<std::uint64_t>(option_id::threads)) return static_cast<std::size_t>(*v);
    return std::nullopt;
}

std::vector<std::filesystem::path> font_dirs_of(const Matched& m) {
    return m.every<std::filesystem::path>(option_id::font_dirs);
}

std::optional<std::vector<std::uint32_t>> frames_of(const Matched& m) {
    // --frames may repeat, and the lists are joined in the order typed: --frames 1,2 --frames 5
    // gives 1,2,5. Without the option the result is nullopt, not an empty list.
    if (!m.given(option_id::frames)) return std::nullopt;
    std::vector<std::uint32_t> out;
    for (const auto& list : m.every<std::vector<std::uint32_t>>(option_id::frames))
        out.insert(out.end(), list.begin(), list.end());
    return out;
}

Command build_open(const Matched& m) {
    command::Open c;
    // U16 values are checked against 0..=65535 when read, so the cast keeps the value.
    if (auto v = m.first<std::uint64_t>(option_id::port)) c.port = static_cast<std::uint16_t>(*v);
    c.token = m.first<std::string>(option_id::token);
    c.directory = m.positionals.at(0);
    return c;
}

Command build_render_png(const Matched& m) {
    command::RenderPng c;
    c.json_path = m.positionals.at(0);
    c.output_dir = m.positionals.at(1);
    c.threads = threads_of(m);
    c.frames = frames_of(m);
    c.font_dirs = font_dirs_of(m);
    c.target_resolution = m.first<Resolution>(option_id::target_resolution);
    // A flag stores no value; only whether it appeared matters.
    c.write_tree = m.given(option_id::write_tree);
    return c;
}

Command build_render_video(const Matched& m) {
    command::RenderVideo c;
    c.json_path = m.positionals.at(0);
    c.output_file = m.positionals.at(1);
    c.threads = threads_of(m);
    c.font_dirs = font_dirs_of(m);
    c.target_resolution = m.first<Resolution>(option_id::target_resolution);
    // U32 values are checked against 0..=4294967295 when read, so these casts keep the value. The
    // codec is any valid UTF-8 text and is not compared with the names in the help.
    if (auto v = m.first<std::uint64_t>(option_id::fps)) c.fps = static_cast<std::uint32_t>(*v);
    if (auto v = m.first<std::string>(option_id::codec)) c.codec = *v;
    if (auto v = m.first<std::uint64_t>(option_id::crf)) c.crf = static_cast<std::uint32_t>(*v);
    return c;
}

Command build_render_pdf(const Matched& m) {
    command::RenderPdf c;
    c.json_path = m.positionals.at(0);
    c.output_file = m.positionals.at(1);
    c.frames = frames_of(m);
    c.font_dirs = font_dirs_of(m);
    return c;
}

Command build_init(const Matched& m) { return command::Init{m.positionals.at(0)}; }
Command build_play(const Matched& m) { return command::Play{m.positionals.at(0)}; }

const std::vector<SubcommandSpec>& subcommands() {
    // Built once, on first use, in the order the top-level help lists them; each subcommand's
    // options appear in its help in this order too.
    static const std::vector<SubcommandSpec> specs = [] {
        std::vector<SubcommandSpec> s;
        s.push_back({"open",
                     "Run the HTTP server for a project directory",
                     {{"directory", "Project directory to serve (must contain quillspar.toml)"}},
                     {{option_id::port, 'p', ValueKind::U16, default_text(option_id::port), false, ""},
                      {option_id::token, 0, ValueKind::Text, "", false,
                       "Authentication token (default: randomly generated)"}},
                     build_open});
        s.push_back({"render-png",
                     "Render all frames from a JSON animation file to PNG images",
                     {{"json_path", kJsonHelp}, {"output_dir", "Directory to write frame{n}.png files into"}},
                     {{option_id::threads, 't', ValueKind::Usize, "", false, kThreadsHelp},
                      {option_id::frames, 0, ValueKind::U32List, "", true, kFramesHelp},
                      {option_id::font_dirs, 0, ValueKind::Path, "", true, kFontDirHelp},
                      {option_id::target_resolution, 0, ValueKind::Resolution, "", false, kResolutionHelp},
                      {option_id::write_tree, 0, ValueKind::Flag, "", false,
                       "Also write frame{n}.json with the evaluated scene tree for each rendered frame"}},
                     build_render_png});
        s.push_back({"render-video",
                     "Render a JSON animation to a video file via ffmpeg",
                     {{"json_path", kJsonHelp}, {"output_file", "Output video file path (e.g. out.mp4)"}},
                     {{option_id::threads, 't', ValueKind::Usize, "", false, kThreadsHelp},
                      {option_id::font_dirs, 0, ValueKind::Path, "", true, kFontDirHelp},
                      {option_id::target_resolution, 0, ValueKind::Resolution, "", false, kResolutionHelp},
                      {option_id::fps, 0, ValueKind::U32, default_text(option_id::fps), false, "Frames per second"},
                      {option_id::codec, 0, ValueKind::Text, default_text(option_id::codec), false,
                       "Video codec: h264, h265, or vp9"},
                      {option_id::crf, 0, ValueKind::U32, default_text(option_id::crf), false,
                       "Constant rate factor for video quality (lower = better quality)"}},
                     build_render_video});
        s.push_back({"render-pdf",
                     "Render all frames from a JSON animation file to a multi-page PDF",
                     {{"json_path", kJsonHelp}, {"output_file", "Output PDF file path (e.g. out.pdf)"}},
                     {{option_id::frames, 0, ValueKind::U32List, "", true, kFramesHelp},
                      {option_id::font_dirs, 0, ValueKind::Path, "", true, kFontDirHelp}},
                     build_render_pdf});
        s.push_back({"init", "Initialize a new project directory",
                     {{"directory", "Directory to create the project in"}}, {}, build_init});
        s.push_back({"play", "Open a .qspkg package file in the native player window",
                     {{"package", "Path to the .qspkg package file"}}, {}, build_play});
        return s;
    }();
    return specs;
}

// ---- value parsers -------------------------------------------------------

std::optional<std::int64_t> parse_i64(std::string_view w) {
    // Accepts one optional sign and then ASCII digits only, within the 64-bit signed range:
    // "-9223372036854775808" is accepted, one more is not.
    std::string_view digits = w;
    bool negative = false;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
        negative = digits[0] == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
    if (negative) {
        if (v > static_cast<std::uint64_t>(INT64_MAX) + 1) return std::nullopt;
        // 0 - v wraps in unsigned arithmetic, and since C++20 converting it back gives the
        // negative value; INT64_MIN is covered without signed overflow.
        return static_cast<std::int64_t>(0 - v);
    }
    if (v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(v);
}

support::Result<std::uint64_t> parse_ranged(std::string_view w, std::int64_t max) {
    auto v = parse_i64(w);
    // Any text that is not a signed 64-bit decimal gets this one message, overflow included.
    if (!v) return std::unexpected("invalid digit found in string");
    // Negatives are parsed so that the message can name them: "-1" for a U16 gives "-1 is not in
    // 0..=65535".
    if (*v < 0 || *v > max) return std::unexpected(fmt::format("{} is not in 0..={}", *v, max));
    return static_cast<std::uint64_t>(*v);
}


// ---- help and usage ------------------------------------------------------

std::string option_label(const OptionSpec& o) {
    // Options without a short name are indented by four spaces, so their long names line up with
    // "-p, --port".
    std::string label = o.short_name ? fmt::format("-{}, ", o.short_name) : std::string("    ");
    label += "--" + o.long_name();
    if (o.kind != ValueKind::Flag) label += " <" + o.value_name() + ">";
    return label;
}

std::string usage_line(const std::string& prog, const SubcommandSpec* sub) {
    // The program name is the file name it was started by, from outside.
    const std::string shown_prog = support::escape_control_characters(prog);
    // Without a subcommand only <COMMAND> follows the program name.
    if (sub == nullptr) return fmt::format("Usage: {} <COMMAND>", shown_prog);
    std::string line = fmt::format("Usage: {} {}", shown_prog, sub->name);
    line += " [OPTIONS]";
    for (const auto& p : sub->positionals) line += " <" + p.value_name() + ">";
    return line;
}

void append_rows(std::string& out, const std::vector<std::pair<std::string, std::string>>& rows) {
    // Labels are padded to the widest label in this group, so each section aligns on its own.
    std::size_t width = 0;
    for (const auto& r : rows) width = std::max(width, r.first.size());
    for (const auto& [label, help] : rows) {
        // A row without help prints its label alone, with no trailing padding.
        if (help.empty()) {
            out += fmt::format("  {}\n", label);
        } else {
            out += fmt::format("  {:<{}}  {}\n", label, width, help);
        }
    }
}

std::string top_help(const std::string& prog) {
    // Also printed, to stderr with status 2, when no words are given at all.
    std::string out = usage_line(prog, nullptr) + "\n\nCommands:\n";
    std::vector<std::pair<std::string, std::string>> rows;
    for (const auto& s : subcommands()) rows.emplace_back(std::string(s.name), std::string(s.about));
    rows.emplace_back("help", "Print this message or the help of the given subcommand(s)");
    append_rows(out, rows);
    out += "\nOptions:\n";
    append_rows(out, {{"-h, --help", "Print help"}});
    return out;
}

// Sections follow the table's order: about, usage, arguments, then the options with -h last.
std::string sub_help(const std::string& prog, const SubcommandSpec& sub) {
    std::string out = std::string(sub.about) + "\n\n" + usage_line(prog, &sub) + "\n\nArguments:\n";
    std::vector<std::pair<std::string, std::string>> rows;
    for (const auto& p : sub.positionals) rows.emplace_back("<" + p.value_name() + ">", std::string(p.help));
    append_rows(out, rows);
    out += "\nOptions:\n";
    rows.clear();
    for (const auto& o : sub.options) {
        std::string help(o.help);
        // The default is appended in brackets, after a separating space only when there is help
        // text.
        if (!o.default_text.empty()) help += (help.empty() ? "" : " ") + fmt::format("[default: {}]", o.default_text);
        rows.emplace_back(option_label(o), help);
    }
    rows.emplace_back("-h, --help", "Print help");
    append_rows(out, rows);
    return out;
}

// The message's own line breaks stay; the words typed in it are shown escaped.
ParseOutcome usage_error(const std::string& prog, const SubcommandSpec* sub, const support::MessageText& message) {
    ParseOutcome r;
    // Every usage error exits with status 2 and writes its message to stderr.
    r.exit_status = 2;
    r.err = fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n", message.shown(),
                        usage_line(prog, sub));
    return r;
}

template <typename... Args>
ParseOutcome usage_error(const std::string& prog, const SubcommandSpec* sub, fmt::format_string<Args...> format,
                         const Args&... args) {
    return usage_error(prog, sub, support::format_message(format, args...));
}

ParseOutcome help_outcome(std::string text) {
    ParseOutcome r;
    r.exit_status = 0;
    r.out = std::move(text);
    return r;
}

// ---- matching ------------------------------------------------------------

// Reads one value as its option's kind; the reason on rejection.
support::Result<OptionValue> read_value(const OptionSpec& o, const std::string& word) {
    // U16 and U32 go through parse_ranged, so out-of-range numbers, negatives included, are named
    // in the error. Usize uses support::parse_decimal, and any rejection gets the single digit
    // message.
    switch (o.kind) {
        case ValueKind::Path:
            // An empty path is refused, while empty text is accepted.
            if (word.empty()) return std::unexpected("a value is required but none was supplied");
            return std::filesystem::path(word);
        case ValueKind::Text:
            if (!support::is_valid_utf8(word)) return std::unexpected("invalid UTF-8");
            return word;
        case ValueKind::U16:
            return parse_ranged(word, 65535);
        case ValueKind::U32:
            return parse_ranged(word, std::numeric_limits<std::uint32_t>::max());
        case ValueKind::Usize:
            if (auto v = support::parse_decimal(word)) return *v;
            return std::unexpected("invalid digit found in string");
        case ValueKind::U32List: {
            std::vector<std::uint32_t> list;
            std::string_view rest = word;
            while (true) {
                // Splits on every comma, and each piece must parse on its own. An empty piece, as
                // in "1,,2" or a trailing comma, fails, so the whole value is refused.
                auto comma = rest.find(',');
                auto v = parse_ranged(rest.substr(0, comma), std::numeric_limits<std::uint32_t>::max());
                if (!v) return std::unexpected(v.error());
                list.push_back(static_cast<std::uint32_t>(*v));
                if (comma == std::string_view::npos) break;
                rest.remove_prefix(comma + 1);
            }
            return list;
        }
        case ValueKind::Resolution:
            if (!support::is_valid_utf8(word)) return std::unexpected("invalid UTF-8");
            return parse_resolution(word);
        // A flag never gets here, because parse_subcommand returns before reading a value for one.
        case ValueKind::Flag: break;
    }
    return std::unexpected("a flag takes no value");
}

ParseOutcome parse_subcommand(const std::string& prog, const SubcommandSpec& sub,
                              const std::vector<std::string>& words, std::size_t start) {
    Matched m;
    // Set by a bare "--": every later word is a positional, even one starting with '-'.
    bool only_positionals = false;
    auto find_long = [&](std::string_view name) -> const OptionSpec* {
        for (const auto& o : sub.options)
            if (o.long_name() == name) return &o;
        return nullptr;
    };
    auto find_short = [&](char c) -> const OptionSpec* {
        for (const auto& o : sub.options)
            if (o.short_name == c) return &o;
        return nullptr;
    };
    for (std::size_t i = start; i < words.size(); ++i) {
        const std::string& w = words[i];
        const OptionSpec* opt = nullptr;
        std::optional<std::string> attached;
        if (!only_positionals && w == "--") {
            only_positionals = true;
            continue;
        }
        if (!only_positionals && w.starts_with("--")) {
            std::string_view body = std::string_view(w).substr(2);
            auto eq = body.find('=');
            // Without '=' the whole body is the name; "--fps=30" gives the name "fps" and the
            // value "30".
            std::string_view name = body.substr(0, eq);
            // Help is answered at once, before any later word is read; errors in earlier words
            // have already returned.
            if (name == "help") return help_outcome(sub_help(prog, sub));
            opt = find_long(name);
            if (opt == nullptr) return usage_error(prog, &sub, "unexpected argument '{}' found", w);
            if (eq != std::string_view::npos) attached = std::string(body.substr(eq + 1));
        } else if (!only_positionals && w.size() > 1 && w[0] == '-') {
            // Any word starting with "-h" asks for help, "-hx" included.
            if (w[1] == 'h') return help_outcome(sub_help(prog, sub));
            opt = find_short(w[1]);
            if (opt == nullptr) return usage_error(prog, &sub, "unexpected argument '{}' found", w);
            if (w.size() > 2) attached = w.substr(w[2] == '=' ? 3 : 2);
        } else {
            m.positionals.push_back(w);
            continue;
        }
        std::string display = "--" + opt->long_name();
        if (opt->kind != ValueKind::Flag) display += " <" + opt->value_name() + ">";
        // Counted before the value is read, so a second use of a non-repeatable option is refused
        // even when its value is also bad.
        int& count = m.counts[opt->id];
        if (++count > 1 && !opt->repeatable)
            return usage_error(prog, &sub, "the argument '{}' cannot be used multiple times", display);
        if (opt->kind == ValueKind::Flag) {
            // Only an attached "=value" is refused for a flag; a word after the flag stays a
            // positional.
            if (attached)
                return usage_error(prog, &sub, "unexpected value '{}' for '{}' found; no more were expected", *attached,
                                   display);
            continue;
        }
        std::string value;
        if (attached) {
            value = *attached;
        } else if (i + 1 < words.size()) {
            value = words[++i];
        } else {
            return usage_error(prog, &sub, "a value is required for '{}' but none was supplied", display);
        }
        auto read = read_value(*opt, value);
        if (!read) return usage_error(prog, &sub, "invalid value '{}' for '{}': {}", value, display, read.error());
        m.values[opt->id].push_back(std::move(*read));
    }
    // All missing positionals are listed, one per line, in table order.
    if (m.positionals.size() < sub.positionals.size()) {
        support::MessageText missing;
        missing.own("the following required arguments were not provided:");
        for (std::size_t k = m.positionals.size(); k < sub.positionals.size(); ++k)
            missing.own("\n  <" + sub.positionals[k].value_name() + ">");
        return usage_error(prog, &sub, missing);
    }
    // Only the first extra positional is named.
    if (m.positionals.size() > sub.positionals.size())
        return usage_error(prog, &sub, "unexpected argument '{}' found", m.positionals[sub.positionals.size()]);
    for (std::size_t k = 0; k < sub.positionals.size(); ++k) {
        // An empty word such as "" is refused like a missing value.
        if (m.positionals[k].empty())
            return usage_error(prog, &sub, "invalid value '' for '<{}>': a value is required but none was supplied",
                               sub.positionals[k].value_name());
    }
    ParseOutcome r;
    r.command = sub.build(m);
    return r;
}

}  // namespace

support::Result<Resolution> parse_resolution(std::string_view text) {
    // Splits at the first lowercase 'x'. Each side must parse as a decimal within the 32-bit range
    // and be non-zero: "1920x1080" gives 1920 by 1080, while "1920X1080" and "0x1080" are refused.
    auto x = text.find('x');
    if (x == std::string_view::npos) return std::unexpected(fmt::format("expected WxH format, got '{}'", text));
    std::string_view w = text.substr(0, x);
    std::string_view h = text.substr(x + 1);
    auto width = support::parse_decimal(w, std::numeric_limits<std::uint32_t>::max());
    if (!width) return std::unexpected(fmt::format("invalid width '{}'", w));
    auto height = support::parse_decimal(h, std::numeric_limits<std::uint32_t>::max());
    if (!height) return std::unexpected(fmt::format("invalid height '{}'", h));
    if (*width == 0 || *height == 0) return std::unexpected(std::string("width and height must be greater than zero"));
    return Resolution{static_cast<std::uint32_t>(*width), static_cast<std::uint32_t>(*height)};
}

ParseOutcome parse_command_line(const std::string& prog, const std::vector<std::string>& words) {
    // With no words at all, the top help goes to stderr with status 2, as for a usage error.
    if (words.empty()) {
        ParseOutcome r;
        r.exit_status = 2;
        r.err = top_help(prog);
        return r;
    }
    const std::string& first = words[0];
    if (first == "-h" || first == "--help") return help_outcome(top_help(prog));
    // "help" alone or "help help" shows the top help, and "help render-png" that subcommand's
    // help. Any other name is a usage error, and words after the second are not read.
    if (first == "help") {
        if (words.size() == 1) return help_outcome(top_help(prog));
        for (const auto& s : subcommands())
            if (s.name == words[1]) return help_outcome(sub_help(prog, s));
        if (words[1] == "help") return help_outcome(top_help(prog));
        return usage_error(prog, nullptr, "unrecognized subcommand '{}'", words[1]);
    }
    // The subcommand must be the first word; no option is read before it.
    for (const auto& s : subcommands())
        if (s.name == first) return parse_subcommand(prog, s, words, 1);
    // A leading option other than -h or --help is reported as unexpected, and any other word as an
    // unknown subcommand.
    if (first.starts_with("-")) return usage_error(prog, nullptr, "unexpected argument '{}' found", first);
    return usage_error(prog, nullptr, "unrecognized subcommand '{}'", first);
}

Args Args::parse(int argc, char** argv) {
    // Only the file name of argv[0] is shown, or "server" when argv[0] is missing.
    std::string prog = argc > 0 && argv[0] != nullptr ? std::filesystem::path(argv[0]).filename().string() : "server";
    std::vector<std::string> words;
    for (int i = 1; i < argc; ++i) words.emplace_back(argv[i]);
    ParseOutcome r = parse_command_line(prog, words);
    // Only a parsed command returns. Help and usage errors are printed here, stdout before stderr,
    // each flushed, and the process exits with their status.
    if (r.command) return Args{std::move(*r.command)};
    std::fwrite(r.out.data(), 1, r.out.size(), stdout);
    std::fflush(stdout);
    std::fwrite(r.err.data(), 1, r.err.size(), stderr);
    std::fflush(stderr);
    std::exit(r.exit_status);
}

}  // namespace server
