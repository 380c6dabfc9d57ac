#include "server/args.hpp"
#include "support/message_text.hpp"
#include "support/utf8.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <iostream>
#include <map>

namespace server {
namespace {

// The placeholder of a value in usage lines: the id in capitals.
std::string upper_case(std::string_view id) {
    std::string n(id);
    for (auto& c : n) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return n;
}

enum class ValueKind { Path, Text, U16, U32, Usize, U32List, Flag, Resolution };

struct OptionSpec {
    std::string_view id;
    char short_name = 0;
    ValueKind kind;
    std::string_view default_text;  // empty: no default
    bool repeatable = false;
    std::string_view help;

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
};

constexpr std::string_view kThreadsHelp = "Number of threads to use for rendering (default: all available)";
constexpr std::string_view kFramesHelp = "Comma-separated list of frame numbers to render (default: all frames)";
constexpr std::string_view kFontDirHelp = "Directories to load additional fonts from before rendering";
constexpr std::string_view kResolutionHelp =
    "Fit frames into this resolution, letterboxing with black (e.g. 1920x1080)";
constexpr std::string_view kJsonHelp = "Path to the JSON animation file";

// The default texts of the integer options, formed once from their numbers.
const std::string& default_text(int which) {
    static const std::string texts[] = {std::to_string(3000), std::to_string(24), std::to_string(23)};
    return texts[which];
}

const std::vector<SubcommandSpec>& subcommands() {
    static const std::vector<SubcommandSpec> specs = [] {
        std::vector<SubcommandSpec> s;
        s.push_back({"open",
                     "Run the HTTP server for a project directory",
                     {{"directory", "Project directory to serve (must contain quillspar.toml)"}},
                     {{"port", 'p', ValueKind::U16, default_text(0), false, ""},
                      {"token", 0, ValueKind::Text, "", false, "Authentication token (default: randomly generated)"}}});
        s.push_back({"render-png",
                     "Render all frames from a JSON animation file to PNG images",
                     {{"json_path", kJsonHelp}, {"output_dir", "Directory to write frame{n}.png files into"}},
                     {{"threads", 't', ValueKind::Usize, "", false, kThreadsHelp},
                      {"frames", 0, ValueKind::U32List, "", true, kFramesHelp},
                      {"font_dirs", 0, ValueKind::Path, "", true, kFontDirHelp},
                      {"target_resolution", 0, ValueKind::Resolution, "", false, kResolutionHelp},
                      {"write_tree", 0, ValueKind::Flag, "", false,
                       "Also write frame{n}.json with the evaluated scene tree for each rendered frame"}}});
        s.push_back({"render-video",
                     "Render a JSON animation to a video file via ffmpeg",
                     {{"json_path", kJsonHelp}, {"output_file", "Output video file path (e.g. out.mp4)"}},
                     {{"threads", 't', ValueKind::Usize, "", false, kThreadsHelp},
                      {"font_dirs", 0, ValueKind::Path, "", true, kFontDirHelp},
                      {"target_resolution", 0, ValueKind::Resolution, "", false, kResolutionHelp},
                      {"fps", 0, ValueKind::U32, default_text(1), false, "Frames per second"},
                      {"codec", 0, ValueKind::Text, "h264", false, "Video codec: h264, h265, or vp9"},
                      {"crf", 0, ValueKind::U32, default_text(2), false,
                       "Constant rate factor for video quality (lower = better quality)"}}});
        s.push_back({"render-pdf",
                     "Render all frames from a JSON animation file to a multi-page PDF",
                     {{"json_path", kJsonHelp}, {"output_file", "Output PDF file path (e.g. out.pdf)"}},
                     {{"frames", 0, ValueKind::U32List, "", true, kFramesHelp},
                      {"font_dirs", 0, ValueKind::Path, "", true, kFontDirHelp}}});
        s.push_back({"init", "Initialize a new project directory", {{"directory", "Directory to create the project in"}}, {}});
        s.push_back({"play", "Open a .qspkg package file in the native player window",
                     {{"package", "Path to the .qspkg package file"}}, {}});
        return s;
    }();
    return specs;
}

// ---- value parsers -------------------------------------------------------

std::optional<std::int64_t> parse_i64(std::string_view w) {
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
        return static_cast<std::int64_t>(0 - v);
    }
    if (v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(v);
}

// An optional "+" and decimal digits, within `max`.
std::optional<std::uint64_t> parse_unsigned(std::string_view w, std::uint64_t max) {
    if (!w.empty() && w[0] == '+') w.remove_prefix(1);
    if (w.empty() || !std::all_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(w.data(), w.data() + w.size(), v);
    if (ec != std::errc() || p != w.data() + w.size() || v > max) return std::nullopt;
    return v;
}

support::Result<std::uint64_t> parse_ranged(std::string_view w, std::int64_t max) {
    auto v = parse_i64(w);
    if (!v) return std::unexpected("invalid digit found in string");
    if (*v < 0 || *v > max) return std::unexpected(fmt::format("{} is not in 0..={}", *v, max));
    return static_cast<std::uint64_t>(*v);
}


// ---- help and usage ------------------------------------------------------

std::string option_label(const OptionSpec& o) {
    std::string label = o.short_name ? fmt::format("-{}, ", o.short_name) : std::string("    ");
    label += "--" + o.long_name();
    if (o.kind != ValueKind::Flag) label += " <" + o.value_name() + ">";
    return label;
}

std::string usage_line(const std::string& prog, const SubcommandSpec* sub) {
    // The program name is the file name it was started by, from outside.
    const std::string shown_prog = support::escape_control_characters(prog);
    if (sub == nullptr) return fmt::format("Usage: {} <COMMAND>", shown_prog);
    std::string line = fmt::format("Usage: {} {}", shown_prog, sub->name);
    line += " [OPTIONS]";
    for (const auto& p : sub->positionals) line += " <" + p.value_name() + ">";
    return line;
}

void append_rows(std::string& out, const std::vector<std::pair<std::string, std::string>>& rows) {
    std::size_t width = 0;
    for (const auto& r : rows) width = std::max(width, r.first.size());
    for (const auto& [label, help] : rows) {
        if (help.empty()) {
            out += fmt::format("  {}\n", label);
        } else {
            out += fmt::format("  {:<{}}  {}\n", label, width, help);
        }
    }
}

std::string top_help(const std::string& prog) {
    std::string out = usage_line(prog, nullptr) + "\n\nCommands:\n";
    std::vector<std::pair<std::string, std::string>> rows;
    for (const auto& s : subcommands()) rows.emplace_back(std::string(s.name), std::string(s.about));
    rows.emplace_back("help", "Print this message or the help of the given subcommand(s)");
    append_rows(out, rows);
    out += "\nOptions:\n";
    append_rows(out, {{"-h, --help", "Print help"}});
    return out;
}

std::string sub_help(const std::string& prog, const SubcommandSpec& sub) {
    std::string out = std::string(sub.about) + "\n\n" + usage_line(prog, &sub) + "\n\nArguments:\n";
    std::vector<std::pair<std::string, std::string>> rows;
    for (const auto& p : sub.positionals) rows.emplace_back("<" + p.value_name() + ">", std::string(p.help));
    append_rows(out, rows);
    out += "\nOptions:\n";
    rows.clear();
    for (const auto& o : sub.options) {
        std::string help(o.help);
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

struct Matched {
    std::map<std::string_view, std::vector<std::string>> values;  // by id
    std::map<std::string_view, int> counts;
    std::vector<std::string> positionals;
};

// Checks one value against its option's type; returns the reason on rejection.
std::optional<std::string> check_value(const OptionSpec& o, const std::string& word) {
    switch (o.kind) {
        case ValueKind::Path:
            if (word.empty()) return "a value is required but none was supplied";
            return std::nullopt;
        case ValueKind::Text:
            if (!support::is_valid_utf8(word)) return "invalid UTF-8";
            return std::nullopt;
        case ValueKind::U16:
            if (auto v = parse_ranged(word, 65535); !v) return v.error();
            return std::nullopt;
        case ValueKind::U32:
            if (auto v = parse_ranged(word, 4294967295LL); !v) return v.error();
            return std::nullopt;
        case ValueKind::Usize:
            if (!parse_unsigned(word, UINT64_MAX)) return "invalid digit found in string";
            return std::nullopt;
        case ValueKind::U32List: {
            std::string_view rest = word;
            while (true) {
                auto comma = rest.find(',');
                if (auto v = parse_ranged(rest.substr(0, comma), 4294967295LL); !v) return v.error();
                if (comma == std::string_view::npos) break;
                rest.remove_prefix(comma + 1);
            }
            return std::nullopt;
        }
        case ValueKind::Resolution:
            if (!support::is_valid_utf8(word)) return "invalid UTF-8";
            if (auto r = parse_resolution(word); !r) return r.error();
            return std::nullopt;
        case ValueKind::Flag: break;
    }
    return std::nullopt;
}

std::vector<std::uint32_t> split_u32_list(const std::vector<std::string>& words) {
    std::vector<std::uint32_t> out;
    for (const auto& w : words) {
        std::string_view rest = w;
        while (true) {
            auto comma = rest.find(',');
            out.push_back(static_cast<std::uint32_t>(*parse_ranged(rest.substr(0, comma), 4294967295LL)));
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    return out;
}

Command build_command(const SubcommandSpec& sub, const Matched& m) {
    auto single = [&](std::string_view id) -> std::optional<std::string> {
        auto it = m.values.find(id);
        if (it != m.values.end() && !it->second.empty()) return it->second.front();
        for (const auto& o : sub.options)
            if (o.id == id && !o.default_text.empty()) return std::string(o.default_text);
        return std::nullopt;
    };
    auto all = [&](std::string_view id) {
        auto it = m.values.find(id);
        return it == m.values.end() ? std::vector<std::string>{} : it->second;
    };
    auto paths = [&](std::string_view id) {
        std::vector<std::filesystem::path> out;
        for (const auto& w : all(id)) out.emplace_back(w);
        return out;
    };
    auto frames = [&]() -> std::optional<std::vector<std::uint32_t>> {
        if (!m.values.contains("frames")) return std::nullopt;
        return split_u32_list(all("frames"));
    };
    auto threads = [&]() -> std::optional<std::size_t> {
        auto w = single("threads");
        if (!w) return std::nullopt;
        return static_cast<std::size_t>(*parse_unsigned(*w, UINT64_MAX));
    };
    auto resolution = [&]() -> std::optional<Resolution> {
        auto w = single("target_resolution");
        if (!w) return std::nullopt;
        return *parse_resolution(*w);
    };
    auto u32 = [&](std::string_view id) { return static_cast<std::uint32_t>(*parse_ranged(*single(id), 4294967295LL)); };
    const auto& pos = m.positionals;
    if (sub.name == "open") {
        command::Open c;
        c.port = static_cast<std::uint16_t>(*parse_ranged(*single("port"), 65535));
        c.token = single("token");
        c.directory = pos.at(0);
        return c;
    }
    if (sub.name == "render-png") {
        command::RenderPng c;
        c.json_path = pos.at(0);
        c.output_dir = pos.at(1);
        c.threads = threads();
        c.frames = frames();
        c.font_dirs = paths("font_dirs");
        c.target_resolution = resolution();
        c.write_tree = m.counts.contains("write_tree");
        return c;
    }
    if (sub.name == "render-video") {
        command::RenderVideo c;
        c.json_path = pos.at(0);
        c.output_file = pos.at(1);
        c.threads = threads();
        c.font_dirs = paths("font_dirs");
        c.target_resolution = resolution();
        c.fps = u32("fps");
        c.codec = *single("codec");
        c.crf = u32("crf");
        return c;
    }
    if (sub.name == "render-pdf") {
        command::RenderPdf c;
        c.json_path = pos.at(0);
        c.output_file = pos.at(1);
        c.frames = frames();
        c.font_dirs = paths("font_dirs");
        return c;
    }
    if (sub.name == "init") return command::Init{pos.at(0)};
    return command::Play{pos.at(0)};
}

ParseOutcome parse_subcommand(const std::string& prog, const SubcommandSpec& sub,
                              const std::vector<std::string>& words, std::size_t start) {
    Matched m;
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
            std::string_view name = body.substr(0, eq);
            if (name == "help") return help_outcome(sub_help(prog, sub));
            opt = find_long(name);
            if (opt == nullptr) return usage_error(prog, &sub, "unexpected argument '{}' found", w);
            if (eq != std::string_view::npos) attached = std::string(body.substr(eq + 1));
        } else if (!only_positionals && w.size() > 1 && w[0] == '-') {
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
        int& count = m.counts[opt->id];
        if (++count > 1 && !opt->repeatable)
            return usage_error(prog, &sub, "the argument '{}' cannot be used multiple times", display);
        if (opt->kind == ValueKind::Flag) {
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
        if (auto reason = check_value(*opt, value))
            return usage_error(prog, &sub, "invalid value '{}' for '{}': {}", value, display, *reason);
        m.values[opt->id].push_back(std::move(value));
    }
    if (m.positionals.size() < sub.positionals.size()) {
        support::MessageText missing;
        missing.own("the following required arguments were not provided:");
        for (std::size_t k = m.positionals.size(); k < sub.positionals.size(); ++k)
            missing.own("\n  <" + sub.positionals[k].value_name() + ">");
        return usage_error(prog, &sub, missing);
    }
    if (m.positionals.size() > sub.positionals.size())
        return usage_error(prog, &sub, "unexpected argument '{}' found", m.positionals[sub.positionals.size()]);
    for (std::size_t k = 0; k < sub.positionals.size(); ++k) {
        if (m.positionals[k].empty())
            return usage_error(prog, &sub, "invalid value '' for '<{}>': a value is required but none was supplied",
                               sub.positionals[k].value_name());
    }
    ParseOutcome r;
    r.command = build_command(sub, m);
    return r;
}

}  // namespace

support::Result<Resolution> parse_resolution(std::string_view text) {
    auto x = text.find('x');
    if (x == std::string_view::npos) return std::unexpected(fmt::format("expected WxH format, got '{}'", text));
    std::string_view w = text.substr(0, x);
    std::string_view h = text.substr(x + 1);
    auto width = parse_unsigned(w, 4294967295ULL);
    if (!width) return std::unexpected(fmt::format("invalid width '{}'", w));
    auto height = parse_unsigned(h, 4294967295ULL);
    if (!height) return std::unexpected(fmt::format("invalid height '{}'", h));
    if (*width == 0 || *height == 0) return std::unexpected(std::string("width and height must be greater than zero"));
    return Resolution{static_cast<std::uint32_t>(*width), static_cast<std::uint32_t>(*height)};
}

ParseOutcome parse_command_line(const std::string& prog, const std::vector<std::string>& words) {
    if (words.empty()) {
        ParseOutcome r;
        r.exit_status = 2;
        r.err = top_help(prog);
        return r;
    }
    const std::string& first = words[0];
    if (first == "-h" || first == "--help") return help_outcome(top_help(prog));
    if (first == "help") {
        if (words.size() == 1) return help_outcome(top_help(prog));
        for (const auto& s : subcommands())
            if (s.name == words[1]) return help_outcome(sub_help(prog, s));
        if (words[1] == "help") return help_outcome(top_help(prog));
        return usage_error(prog, nullptr, "unrecognized subcommand '{}'", words[1]);
    }
    for (const auto& s : subcommands())
        if (s.name == first) return parse_subcommand(prog, s, words, 1);
    if (first.starts_with("-")) return usage_error(prog, nullptr, "unexpected argument '{}' found", first);
    return usage_error(prog, nullptr, "unrecognized subcommand '{}'", first);
}

Args Args::parse(int argc, char** argv) {
    std::string prog = argc > 0 && argv[0] != nullptr ? std::filesystem::path(argv[0]).filename().string() : "server";
    std::vector<std::string> words;
    for (int i = 1; i < argc; ++i) words.emplace_back(argv[i]);
    ParseOutcome r = parse_command_line(prog, words);
    if (r.command) return Args{std::move(*r.command)};
    std::fwrite(r.out.data(), 1, r.out.size(), stdout);
    std::fflush(stdout);
    std::fwrite(r.err.data(), 1, r.err.size(), stderr);
    std::fflush(stderr);
    std::exit(r.exit_status);
}

}  // namespace server
