/*
 * Tests `highlight_code`, which turns a text, a language and a theme name into a `CodeHighlight`:
 * a list of runs, each a byte offset and a colour, plus the text's length. `color_at` then gives
 * the colour at any byte. The helpers check that the runs are well formed and print them when a
 * check fails. The tests cover exact runs, UTF-8, CRLF and invalid bytes, how languages and themes
 * are looked up and what happens when none is found, and what `highlight_names` lists. One test
 * checks that parallel calls give the same runs as sequential ones.
 */
#include "renderer_core/highlight.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace renderer_core {
namespace {

// Palette of our "InspiredGitHub" theme.
constexpr HighlightColor kNormal{0x32, 0x32, 0x32, 0xff};
// Expected runs are compared against these exact values, so any change to the default theme's
// palette breaks the expected vectors below.
constexpr HighlightColor kKeyword{0xa7, 0x1d, 0x5d, 0xff};
constexpr HighlightColor kString{0x18, 0x36, 0x91, 0xff};
constexpr HighlightColor kNumber{0x00, 0x86, 0xb3, 0xff};
constexpr HighlightColor kComment{0x96, 0x98, 0x96, 0xff};

// Builds the failure message "text_len N:" followed by one " offset=#rrggbbaa" per run; for
// example, a run at 6 in kNormal prints " 6=#323232ff".
std::string describe(const CodeHighlight& h) {
    std::string s = "text_len " + std::to_string(h.text_len) + ":";
    for (const auto& run : h.runs) {
        // The longest piece is a space, 20 digits, "=#", 8 hex digits and the terminator, which is
        // 32 bytes, so 40 never truncates.
        char buf[40];
        std::snprintf(buf, sizeof buf, " %llu=#%02x%02x%02x%02x", static_cast<unsigned long long>(run.offset),
                      run.color.r, run.color.g, run.color.b, run.color.a);
        s += buf;
    }
    return s;
}

// Offsets never decrease, stay inside the text, and the runs start at 0,
// so that together they cover every byte.
void expect_well_formed(const CodeHighlight& h, std::string_view text) {
    // ASSERT only returns from this helper; the calling test goes on with its own checks.
    ASSERT_EQ(h.text_len, text.size());
    if (text.empty()) {
        EXPECT_TRUE(h.runs.empty());
        return;
    }
    ASSERT_FALSE(h.runs.empty());
    EXPECT_EQ(h.runs.front().offset, 0u);
    for (std::size_t i = 0; i < h.runs.size(); ++i) {
        // An offset equal to the text size passes: a run starting at the very end is tolerated.
        EXPECT_LE(h.runs[i].offset, text.size()) << describe(h);
        if (i > 0) {
            // Equal neighbouring offsets are allowed, since `color_at` resolves them to the later
            // run.
            EXPECT_LE(h.runs[i - 1].offset, h.runs[i].offset) << describe(h);
        }
    }
}

// Looks up the colour at the first byte of the first occurrence of the needle. A missing needle or
// colour records a failure and returns a default colour, so the comparison that follows also
// fails.
HighlightColor color_of(const CodeHighlight& h, std::string_view text, std::string_view needle) {
    const auto at = text.find(needle);
    EXPECT_NE(at, std::string_view::npos) << needle;
    const auto c = h.color_at(at);
    EXPECT_TRUE(c.has_value()) << needle;
    return c.value_or(HighlightColor{});
}

TEST(HighlightCode, PythonSampleWithDefaultTheme) {
    const std::string_view text =
        "import os\n"
        "def greet(name):\n"
        "    # say hi\n"
        "    return \"hi \" + name * 2\n";
    const CodeHighlight h = highlight_code(text, "py", kDefaultHighlightTheme);
    expect_well_formed(h, text);

    // Each line start gets a run even when its colour does not change (27 and 40 are both
    // kNormal). The operators "+" at 57 and "*" at 64 come out in the keyword colour. "2" at 66
    // has no run after it, so its colour runs to the end.
    const std::vector<HighlightRun> expected = {
        {0, kKeyword},  {6, kNormal},  {10, kKeyword}, {13, kNormal}, {27, kNormal},  {31, kComment},
        {40, kNormal},  {44, kKeyword}, {50, kNormal}, {51, kString}, {56, kNormal},  {57, kKeyword},
        {58, kNormal},  {64, kKeyword}, {65, kNormal}, {66, kNumber},
    };
    EXPECT_EQ(h.runs, expected) << describe(h);
}

TEST(HighlightCode, RustSampleWithNonAsciiText) {
    const std::string_view text =
        "fn main() {\n"
        "    let s = \"é→😀\";  // note ü\n"
        "    let n = 42;\n"
        "}\n";
    const CodeHighlight h = highlight_code(text, "rs", kDefaultHighlightTheme);
    expect_well_formed(h, text);

    // `color_of` uses the first occurrence, so "fn" and "let" are the keywords on the first and
    // second lines.
    EXPECT_EQ(color_of(h, text, "fn"), kKeyword);
    EXPECT_EQ(color_of(h, text, "let"), kKeyword);
    EXPECT_EQ(color_of(h, text, "\"é"), kString);
    EXPECT_EQ(color_of(h, text, "// note"), kComment);
    EXPECT_EQ(color_of(h, text, "42"), kNumber);
    // The needle starts at the space before "main", which is plain text.
    EXPECT_EQ(color_of(h, text, " main"), kNormal);

    // Run boundaries fall on UTF-8 byte offsets: the string ends right after
    // its closing quote, the comment starts exactly at its slashes.
    const std::size_t quote_end = text.find("\";") + 1;
    // Each flag is set once some run proves its boundary: the string ends on the byte after its
    // closing quote, and the comment starts exactly at the slashes.
    bool string_ends = false, comment_starts = false;
    for (const auto& run : h.runs) {
        string_ends |= run.offset == quote_end && run.color != kString;
        comment_starts |= run.offset == text.find("//") && run.color == kComment;
    }
    EXPECT_TRUE(string_ends) << describe(h);
    EXPECT_TRUE(comment_starts) << describe(h);
    // A byte inside the multi-byte characters still reads as string.
    EXPECT_EQ(h.color_at(text.find("😀") + 2), kString);
}

TEST(HighlightCode, StateCarriesOverLines) {
    // The triple-quoted string spans three lines, so the lexer state has to carry from one line to
    // the next.
    const std::string_view text = "x = '''first\nsecond\nthird''' + 1\n";
    const CodeHighlight h = highlight_code(text, "Python", kDefaultHighlightTheme);
    expect_well_formed(h, text);
    EXPECT_EQ(color_of(h, text, "second"), kString);
    EXPECT_EQ(color_of(h, text, "third"), kString);
    // "1\n" occurs only at the end, after the string has closed.
    EXPECT_EQ(color_of(h, text, "1\n"), kNumber);
}

TEST(HighlightCode, EmptyTextHasNoRuns) {
    const CodeHighlight h = highlight_code("", "py", kDefaultHighlightTheme);
    EXPECT_TRUE(h.runs.empty());
    EXPECT_EQ(h.text_len, 0u);
}

TEST(HighlightCode, LastLineWithoutLineFeedAndEmptyLines) {
    // Byte 6 and byte 7 are the two empty lines' line feeds, the comment starts at 8, and the size
    // is 13. Asking for 13 is at text_len, so it gives nullopt.
    const std::string_view text = "a = 1\n\n\n# end";
    const CodeHighlight h = highlight_code(text, "py", kDefaultHighlightTheme);
    expect_well_formed(h, text);
    // Each empty line is a run of its own at its line feed.
    EXPECT_EQ(h.color_at(6), kNormal);
    EXPECT_EQ(h.color_at(7), kNormal);
    EXPECT_EQ(color_of(h, text, "# end"), kComment);
    EXPECT_EQ(h.color_at(text.size() - 1), kComment);
    EXPECT_EQ(h.color_at(text.size()), std::nullopt);
}

TEST(HighlightCode, CrLfLinesKeepAbsoluteOffsets) {
    // Offsets count the "\r" bytes, so the second and third lines start at 7 and 13.
    const std::string_view text = "a = 1\r\n# c\r\nb = 2\r\n";
    const CodeHighlight h = highlight_code(text, "py", kDefaultHighlightTheme);
    expect_well_formed(h, text);
    EXPECT_EQ(color_of(h, text, "# c"), kComment);
    EXPECT_EQ(color_of(h, text, "2"), kNumber);
    EXPECT_EQ(color_of(h, text, "b ="), kNormal);
}

TEST(HighlightCode, LanguageByExtensionOrNameInAnyCase) {
    const std::string_view py = "def f(): return 1  # c\n";
    const std::string_view rs = "fn f() -> u8 { 1 } // c\n";
    const CodeHighlight python = highlight_code(py, "py", kDefaultHighlightTheme);
    const CodeHighlight rust = highlight_code(rs, "rs", kDefaultHighlightTheme);
    // A single line read as plain text gives one run, so more than one run shows that the syntax
    // was found.
    ASSERT_GT(python.runs.size(), 1u);
    ASSERT_GT(rust.runs.size(), 1u);
    // Extensions and syntax names match in any case; "pyw" is another Python extension.
    for (const char* language : {"PY", "Py", "python", "PYTHON", "pyw"}) {
        EXPECT_EQ(highlight_code(py, language, kDefaultHighlightTheme).runs, python.runs) << language;
    }
    for (const char* language : {"RS", "rust", "Rust", "RuSt"}) {
        EXPECT_EQ(highlight_code(rs, language, kDefaultHighlightTheme).runs, rust.runs) << language;
    }
}

TEST(HighlightCode, UnknownLanguageIsPlainText) {
    const std::string_view text = "def f():\n    return 1  # c\nlast";
    const std::vector<HighlightRun> plain = {{0, kNormal}, {9, kNormal}, {27, kNormal}};
    // No dot or glob prefix is stripped. An empty name falls back to plain text, and so do the
    // plain-text syntax's own name and its extension.
    for (const char* language : {"no-such-language", "", "txt", "Plain Text", "plain text", ".py", "*.py"}) {
        const CodeHighlight h = highlight_code(text, language, kDefaultHighlightTheme);
        EXPECT_EQ(h.runs, plain) << language << ": " << describe(h);
        EXPECT_EQ(h.text_len, text.size());
    }
}

TEST(HighlightCode, ThemeByExactNameElseInspiredGitHub) {
    const std::string_view text = "x = 1  # c\n";
    const CodeHighlight ours = highlight_code(text, "py", "InspiredGitHub");
    EXPECT_EQ(ours.runs.front().color, kNormal);
    // Theme names match exactly. A lower-case spelling of a real theme falls back to the default,
    // like an unknown name.
    for (const char* theme : {"inspiredgithub", "INSPIREDGITHUB", "no such theme", "", "breeze light"}) {
        EXPECT_EQ(highlight_code(text, "py", theme).runs, ours.runs) << theme;
    }
    // A library theme is found by its exact name and colours differently.
    const CodeHighlight breeze = highlight_code(text, "py", "Breeze Light");
    // The same boundaries with different colours show that only the theme changed.
    EXPECT_EQ(breeze.runs.size(), ours.runs.size());
    EXPECT_NE(breeze.runs, ours.runs);
}

TEST(HighlightNames, ListsTheSyntaxesAndThemesThatHighlightCodeFinds) {
    const HighlightNames names = highlight_names();
    ASSERT_FALSE(names.syntaxes.empty());
    auto by_name = [](const HighlightSyntaxName& a, const HighlightSyntaxName& b) { return a.name < b.name; };
    EXPECT_TRUE(std::is_sorted(names.syntaxes.begin(), names.syntaxes.end(), by_name));
    EXPECT_TRUE(std::is_sorted(names.themes.begin(), names.themes.end()));
    auto extensions_of = [&](std::string_view name) {
        for (const auto& syntax : names.syntaxes)
            if (syntax.name == name) return syntax.extensions;
        // An unlisted name gives no extensions, so the extension checks below fail.
        return std::vector<std::string>{};
    };
    EXPECT_EQ(extensions_of("Plain Text"), std::vector<std::string>{"txt"});
    for (auto [name, extension] : {std::pair{"Python", "py"}, {"Rust", "rs"}, {"C++", "cpp"}}) {
        const auto extensions = extensions_of(name);
        EXPECT_NE(std::find(extensions.begin(), extensions.end(), extension), extensions.end()) << name;
    }
    // Every listed theme is found by its name: only the fallback colours like the default.
    const std::string_view text = "x = 1  # c\n";
    const CodeHighlight ours = highlight_code(text, "py", kDefaultHighlightTheme);
    // The default must appear among the listed themes, or the loop below would skip nothing.
    ASSERT_NE(std::find(names.themes.begin(), names.themes.end(), kDefaultHighlightTheme), names.themes.end());
    for (const auto& theme : names.themes) {
        if (theme == kDefaultHighlightTheme) continue;
        // Every other listed theme colours this sample differently, so none of them silently falls
        // back to the default.
        EXPECT_NE(highlight_code(text, "py", theme).runs, ours.runs) << theme;
    }
}

TEST(HighlightCode, InvalidUtf8NeverBreaksOffsets) {
    const std::vector<std::string> texts = {
        "x = \"\xff\xfe\"  # c\ny = 2\n",   // bytes that never occur in UTF-8
        "x = \"\xe2\x82\"  # c\ny = 2\n",   // truncated three-byte sequence
        "x = \"\xc0\xaf\xed\xa0\x80\"  # c\ny = 2\n",  // overlong form, encoded surrogate
        "x = \"\x80\xbf\"  # c\ny = 2\n",   // lone continuation bytes
        "x = \"\xf0\x9f\x98\"  # c\ny = 2\n",  // four-byte sequence cut short
    };
    for (const auto& text : texts) {
        const CodeHighlight h = highlight_code(text, "py", kDefaultHighlightTheme);
        // Each text gets the full set of checks, so the invalid bytes must neither shift offsets
        // nor end the string early.
        expect_well_formed(h, text);
        EXPECT_EQ(color_of(h, text, "# c"), kComment) << describe(h);
        EXPECT_EQ(color_of(h, text, "2\n"), kNumber) << describe(h);
        // Byte 5 is the first invalid byte, just after the opening quote at 4.
        EXPECT_EQ(h.color_at(5), kString) << describe(h);
    }
    // A text cut inside a character at its very end.
    const std::string cut = "# \xe2\x82";
    const CodeHighlight h = highlight_code(cut, "py", kDefaultHighlightTheme);
    expect_well_formed(h, cut);
    // The text is 4 bytes long, and its last byte, inside the cut character, still reads as
    // comment.
    EXPECT_EQ(h.color_at(cut.size() - 1), kComment);
}

TEST(HighlightCode, ParallelCallsMatchSequentialOnes) {
    // Languages used nowhere else in this file, so that their definitions
    // are loaded for the first time while the threads race.
    const std::vector<std::pair<std::string, std::string>> inputs = {
        {"<html><script>var a = 1;</script><style>p { color: red; }</style></html>\n", "html"},
        {"<?php echo \"hi\"; ?>\n<b>x</b>\n", "php"},
        {"#include <x>\nint main() { return 0; }\n", "cpp"},
        {"const f = (a) => a * 2; // c\n", "js"},
        {"# Title\n\n```python\nx = 1\n```\n", "markdown"},
        {"\\section{A} $x^2$ % c\n", "tex"},
        {"SELECT a FROM t WHERE b = 'x';\n", "sql"},
        {"key: [1, 2]  # c\n", "yaml"},
    };
    // Sized before the threads start, so each thread only appends to its own inner vector and no
    // container is resized while they run.
    std::vector<std::vector<CodeHighlight>> parallel(inputs.size());
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < inputs.size(); ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round) {
                // Thread t starts at input t, so in the first round all eight languages are loaded
                // at once.
                const auto& [text, language] = inputs[(t + static_cast<std::size_t>(round)) % inputs.size()];
                parallel[t].push_back(highlight_code(text, language, kDefaultHighlightTheme));
            }
        });
    }
    // All threads are joined before `parallel` is read.
    for (auto& thread : threads) thread.join();
    for (std::size_t t = 0; t < inputs.size(); ++t) {
        for (int round = 0; round < 20; ++round) {
            const auto& [text, language] = inputs[(t + static_cast<std::size_t>(round)) % inputs.size()];
            const CodeHighlight expected = highlight_code(text, language, kDefaultHighlightTheme);
            EXPECT_EQ(parallel[t][static_cast<std::size_t>(round)].runs, expected.runs) << language;
            // Most inputs are one or two lines, where plain text gives at most two runs, so more
            // than two means the language was recognised.
            EXPECT_GT(expected.runs.size(), 2u) << language;
        }
    }
}

TEST(CodeHighlightColorAt, LastRunNotAfterTheOffset) {
    const HighlightColor a{1, 0, 0, 255}, b{2, 0, 0, 255}, c{3, 0, 0, 255};
    // Runs come first, then text_len. Two runs share offset 5.
    const CodeHighlight h{{{2, a}, {5, b}, {5, c}}, 8};
    // `color_at` takes the last run whose offset is not after the query, and gives nullopt before
    // the first run and from text_len on.
    EXPECT_EQ(h.color_at(0), std::nullopt);  // before the first run
    EXPECT_EQ(h.color_at(1), std::nullopt);
    EXPECT_EQ(h.color_at(2), a);
    EXPECT_EQ(h.color_at(4), a);
    EXPECT_EQ(h.color_at(5), c);  // of two runs at one offset the later applies
    EXPECT_EQ(h.color_at(7), c);
    EXPECT_EQ(h.color_at(8), std::nullopt);  // at text_len
    // A default CodeHighlight has no runs and a zero length, so every lookup gives nullopt.
    EXPECT_EQ(CodeHighlight{}.color_at(0), std::nullopt);
}

}  // namespace
}  // namespace renderer_core
