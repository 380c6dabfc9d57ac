// What keeps hostile images cheap and harmless: SVG font sizes librsvg cannot
// lay out and filters that abort it or run without bound, files refused from their first bytes, OpenRaster archives refused
// from their declarations, and the cache's budget of decoded bytes.

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <zlib.h>

#include <chrono>
#include <csignal>

#include "image_test_util.hpp"
#include "cache.hpp"
#include "limits.hpp"
#include "svg_filter_limits.hpp"
#include "svg_prescan.hpp"
#include "svg_read.hpp"
#include "common/hostile_svgs.hpp"
#include "renderer_core/resources.hpp"
#include "svg_document.hpp"
#include "support/log.hpp"

using namespace renderer_core;
using namespace image_test;

namespace {

std::string svg_doc(std::string_view body, std::string_view prolog = "") {
    return std::string(prolog) +
           R"(<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" width="100" height="100">)" +
           std::string(body) + "</svg>";
}

bool refused(const std::string& doc) { return image_detail::svg_prescan_refusal(as_bytes(doc)).has_value(); }

// What the pre-scan makes of a document, and what librsvg 2.54 does with it
// when it is given the document directly.
enum class Verdict {
    passes,   // it draws, or fails inside librsvg without harm
    refused,  // refused: past a bound kept with a margin, beyond what the check follows, or
              // librsvg would run for minutes
    aborts,   // refused: librsvg aborts the process on it
};

struct VerdictCase {
    const char* what;
    std::string doc;
    Verdict verdict;
};

std::vector<VerdictCase> font_size_cases() {
    return {
        {"plain text", svg_doc(R"(<text font-size="40" y="50">Hi</text>)"), Verdict::passes},
        {"at the limit", svg_doc(R"(<text font-size="100000" y="50">Hi</text>)"), Verdict::passes},
        {"the crash", svg_doc(R"(<text font-size="2e6" y="50">Huge</text>)"), Verdict::refused},
        {"no text to lay out", svg_doc(R"(<text font-size="2e6" y="50"> </text>)"), Verdict::passes},
        {"in a tspan", svg_doc(R"(<text font-size="2e6"><tspan>Huge</tspan></text>)"), Verdict::refused},
        {"inherited from a group", svg_doc(R"(<g font-size="2e6"><text y="50">Huge</text></g>)"), Verdict::refused},
        {"em compounding", svg_doc(R"(<g font-size="1000"><text font-size="2000em">Huge</text></g>)"), Verdict::refused},
        {"percent shrinking", svg_doc(R"(<g font-size="1000"><text font-size="50%">Hi</text></g>)"), Verdict::passes},
        {"inches", svg_doc(R"(<text font-size="3e4in">Huge</text>)"), Verdict::aborts},
        {"past 2^21 units", svg_doc(R"(<text font-size="3e6" y="50">Huge</text>)"), Verdict::aborts},
        {"upper-case unit", svg_doc(R"(<text font-size="2E6PX">Huge</text>)"), Verdict::refused},
        {"unknown unit", svg_doc(R"(<text font-size="2e4zz">Huge</text>)"), Verdict::refused},
        {"overflowing number", svg_doc(R"(<text font-size="1e999">Huge</text>)"), Verdict::refused},
        {"style attribute", svg_doc(R"(<text style="fill:red; font-size : 2e6px !important">Huge</text>)"), Verdict::refused},
        {"font shorthand", svg_doc(R"(<text style="font: italic bold 2e6px/1.2 serif">Huge</text>)"), Verdict::refused},
        {"small shorthand", svg_doc(R"(<text style="font: bold 12px serif">Hi</text>)"), Verdict::passes},
        {"style sheet", svg_doc(R"(<style>text { FONT-SIZE: 2e6px }</style><text>Huge</text>)"), Verdict::refused},
        {"style sheet comment", svg_doc(R"(<style>text { font-size/**/: 2e6px }</style><text>Huge</text>)"), Verdict::refused},
        {"css escape", svg_doc(R"(<style>text { f\6fnt-size: 12px }</style><text>Hi</text>)"), Verdict::refused},
        {"nested larger", svg_doc(R"(<g font-size="80000"><text font-size="larger">Huge</text></g>)"), Verdict::passes},
        {"larger twice", svg_doc(R"(<g font-size="80000"><g font-size="larger"><text font-size="larger">Huge</text></g></g>)"), Verdict::refused},
        {"through use", svg_doc(R"(<defs><text id="t">Huge</text></defs><g font-size="2e6"><use xlink:href="#t"/></g>)"), Verdict::refused},
        {"use of a small size", svg_doc(R"(<defs><text id="t">Hi</text></defs><g font-size="20"><use href="#t"/></g>)"), Verdict::passes},
        {"entity in the value", svg_doc(R"(<text font-size="&big;">Huge</text>)", R"(<!DOCTYPE svg [<!ENTITY big "2e6">]>)"), Verdict::refused},
        {"entity with markup", svg_doc(R"(&t;)", R"(<!DOCTYPE svg [<!ENTITY t "<text font-size='2e6'>Huge</text>">]>)"), Verdict::refused},
        {"harmless entity", svg_doc(R"(<text fill="&c;">Hi</text>)", R"(<!DOCTYPE svg [<!ENTITY c "red">]>)"), Verdict::passes},
        {"character reference", svg_doc(R"(<text font-size="&#50;e6">Huge</text>)"), Verdict::refused},
        {"embedded svg, base64", svg_doc(R"(<image width="10" height="10" href="data:image/svg+xml;base64,PHN2ZyB4bWxucz0naHR0cDovL3d3dy53My5vcmcvMjAwMC9zdmcnIHdpZHRoPScxMCcgaGVpZ2h0PScxMCc+PHRleHQgZm9udC1zaXplPScyZTYnPkh1Z2U8L3RleHQ+PC9zdmc+"/>)"), Verdict::refused},
        {"embedded svg, percent-encoded", svg_doc(R"(<image width="10" height="10" xlink:href="data:image/svg+xml,%3Csvg%20xmlns%3D%27http%3A//www.w3.org/2000/svg%27%20width%3D%2710%27%20height%3D%2710%27%3E%3Ctext%20font-size%3D%272e6%27%3EHuge%3C/text%3E%3C/svg%3E"/>)"), Verdict::refused},
        {"embedded svg of a small size", svg_doc(R"(<image width="10" height="10" href="data:image/svg+xml;base64,PHN2ZyB4bWxucz0naHR0cDovL3d3dy53My5vcmcvMjAwMC9zdmcnIHdpZHRoPScxMCcgaGVpZ2h0PScxMCc+PHRleHQgZm9udC1zaXplPScyMCc+SHVnZTwvdGV4dD48L3N2Zz4="/>)"), Verdict::passes},
        {"embedded raster", svg_doc(R"(<image width="10" height="10" href="data:image/png;base64,iVBORw0KGgo="/>)"), Verdict::passes},
        {"imported data sheet", svg_doc(R"(<style>@import url('data:text/css;base64,dGV4dHtmb250LXNpemU6MmU2cHh9');</style><text>Huge</text>)"), Verdict::refused},
        // A style sheet instruction librsvg follows only to a data: URL (the
        // document has no base file), wherever the instruction stands.
        {"sheet of a file beside a data: image", svg_doc(R"(<image width="10" height="10" href="data:image/png;base64,iVBORw0KGgo="/><text>Hi</text>)", R"(<?xml-stylesheet type="text/css" href="style.css"?>)"), Verdict::passes},
        {"data: sheet", svg_doc("<text>Huge</text>", R"(<?xml-stylesheet type="text/css" href="data:text/css,text%7Bfont-size:2e6px%7D"?>)"), Verdict::refused},
        {"data: sheet in the internal subset", svg_doc("<text>Huge</text>", R"(<!DOCTYPE svg [<?xml-stylesheet type="text/css" href="data:text/css,text%7Bfont-size:2e6px%7D"?>]>)"), Verdict::refused},
        {"data: sheet within the root", svg_doc(R"(<?xml-stylesheet type="text/css" href="data:text/css,text%7Bfont-size:2e6px%7D"?><text>Huge</text>)"), Verdict::refused},
        {"data: sheet after the root", svg_doc("<text>Huge</text>") + R"(<?xml-stylesheet type="text/css" href="data:text/css,text%7Bfont-size:2e6px%7D"?>)", Verdict::refused},
    };
}

TEST(SvgFontSizes, TextThatCouldReachAHugeSizeIsRefused) {
    for (const VerdictCase& c : font_size_cases()) EXPECT_EQ(refused(c.doc), c.verdict != Verdict::passes) << c.what;
}

TEST(SvgFontSizes, ReferenceChainsSettle) {
    // 20 levels of doubling references: the scan visits each target once per
    // size it inherits, not once per instance.
    std::string body = R"(<defs><text id="l0">x</text>)";
    for (int i = 1; i <= 20; ++i)
        body += "<g id=\"l" + std::to_string(i) + "\"><use href=\"#l" + std::to_string(i - 1) + "\"/><use href=\"#l" +
                std::to_string(i - 1) + "\"/></g>";
    body += R"(</defs><use href="#l20"/>)";
    EXPECT_FALSE(refused(svg_doc(body)));
    // A cycle that grows the size with every round stops at the limit.
    EXPECT_TRUE(refused(svg_doc(R"(<g id="a" font-size="2em"><text>x</text><use href="#a"/></g>)")));
}

std::string numbers(std::size_t n, std::string_view number = "1", std::string_view separator = " ") {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += (i ? std::string(separator) : "") + std::string(number);
    return out;
}

std::string filtered(std::string_view primitive) {
    return svg_doc(R"(<filter id="f">)" + std::string(primitive) + R"svg(</filter><rect width="9" height="9" filter="url(#f)"/>)svg");
}

std::string convolve(std::string_view order, std::string_view kernel) {
    return filtered(R"(<feConvolveMatrix order=")" + std::string(order) + R"(" kernelMatrix=")" + std::string(kernel) +
                    R"("/>)");
}

// A document as the text of a data: URL inside a double-quoted attribute.
std::string url_text(std::string_view doc) {
    std::string out;
    for (char c : doc) out += c == '"' ? std::string("'") : c == '<' ? std::string("%3C") : c == '>' ? std::string("%3E") : std::string(1, c);
    return out;
}

// Each case that aborts librsvg 2.54 holds a kernel of 400 numbers or more
// that its order does not take; each other refused one would run for minutes
// (octaves in a form the clamp does not rewrite) or cannot be checked. Each
// accepted one draws, or fails inside librsvg without harm. Plain octave
// counts over the bound are lowered, not refused.
std::vector<VerdictCase> filter_cases() {
    return {
        {"order 21, full kernel", convolve("21", numbers(441)), Verdict::aborts},
        {"order 25, full kernel", convolve("25", numbers(625)), Verdict::aborts},
        {"order 20 by 21", convolve("20 21", numbers(420)), Verdict::aborts},
        {"order 1 by 401", convolve("1, 401", numbers(401)), Verdict::aborts},
        {"order 3, 400 numbers", convolve("3", numbers(400)), Verdict::aborts},
        {"no order, 400 numbers", filtered(R"(<feConvolveMatrix kernelMatrix=")" + numbers(400) + R"("/>)"), Verdict::aborts},
        {"kernel before order", filtered(R"(<feConvolveMatrix kernelMatrix=")" + numbers(441) + R"(" order="21"/>)"), Verdict::aborts},
        {"signs between numbers", convolve("3", numbers(200, "1-1")), Verdict::aborts},
        {"numbers run together", convolve("3", numbers(200, ".5.5")), Verdict::aborts},
        {"comma separated", convolve("3", numbers(400, "1", ",")), Verdict::aborts},
        {"exponents", convolve("3", numbers(400, "1e-2")), Verdict::aborts},
        {"upper-case element", svg_doc("<filter><feconvolvematrix order='21' kernelMatrix='" + numbers(441) + "'/></filter>"), Verdict::refused},
        {"entity in the kernel", convolve("21", "&k;"), Verdict::refused},
        {"order 20, full kernel", convolve("20", numbers(400)), Verdict::passes},
        {"order 20, too many numbers", convolve("20", numbers(500, "1.5")), Verdict::passes},
        {"order 100 by 4", convolve("+100 4", numbers(400)), Verdict::passes},
        {"order 3, full kernel", convolve("3", numbers(9)), Verdict::passes},
        {"order 21, short kernel", convolve("21", numbers(399)), Verdict::passes},
        {"order 21, no kernel", filtered(R"(<feConvolveMatrix order="21"/>)"), Verdict::passes},
        {"in an embedded document", svg_doc(R"(<image width="9" height="9" href="data:image/svg+xml,)" +
                                            url_text(convolve("21", numbers(441))) + R"("/>)"), Verdict::refused},
        {"10,000 octaves, lowered", filtered(R"(<feTurbulence baseFrequency="0.05" numOctaves="10000"/>)"), Verdict::passes},
        {"2^31 octaves, lowered", filtered(R"(<feTurbulence baseFrequency="0.05" numOctaves="2147483648"/>)"), Verdict::passes},
        {"a count after a comment", filtered(R"(<feTurbulence numOctaves="/**/3000"/>)"), Verdict::refused},
        {"signed and spaced, lowered", filtered(R"(<feTurbulence numOctaves=" +300 "/>)"), Verdict::passes},
        {"not a plain count", filtered(R"(<feTurbulence numOctaves="300.5"/>)"), Verdict::refused},
        {"octaves at the bound", filtered(R"(<feTurbulence baseFrequency="0.05" numOctaves="48"/>)"), Verdict::passes},
        {"leading zeros", filtered(R"(<feTurbulence numOctaves="00000000000000000004"/>)"), Verdict::passes},
        {"octaves elsewhere", svg_doc(R"(<rect numOctaves="10000" width="9" height="9"/>)"), Verdict::passes},
    };
}

TEST(SvgFilters, PrimitivesThatAbortOrRunWithoutBoundAreRefused) {
    for (const VerdictCase& c : filter_cases()) EXPECT_EQ(refused(c.doc), c.verdict != Verdict::passes) << c.what;
    // A text that is no XML tree cannot be proved safe once it names one.
    EXPECT_TRUE(refused("<svg><feTurbulence numOctaves='3'></svg"));
    EXPECT_FALSE(refused("<svg><rect></svg"));
}

// Plain octave counts over the bound are lowered to it in the document
// librsvg reads; what the pre-scan hands on is checked again like any other.
TEST(SvgFilters, OctaveCountsOverTheBoundAreLowered) {
    const std::string bound = std::to_string(image_detail::kMaxTurbulenceOctaves);
    for (const char* count : {"49", "10000", " +300 ", "2147483647", "99999999999999999999"}) {
        const std::string doc = filtered(std::string(R"(<feTurbulence baseFrequency="0.05" numOctaves=")") + count + R"("/>)");
        image_detail::SvgPrescan scan = image_detail::svg_prescan(as_bytes(doc));
        EXPECT_FALSE(scan.refusal) << count << ": " << *scan.refusal;
        ASSERT_TRUE(scan.clamped) << count;
        const std::string text(scan.clamped->begin(), scan.clamped->end());
        EXPECT_NE(text.find("numOctaves=\"" + bound + "\""), std::string::npos) << text;
        EXPECT_EQ(text.find(count), std::string::npos) << text;
        EXPECT_FALSE(image_detail::svg_prescan(*scan.clamped).clamped) << text;
    }
    // At the bound the text goes as it is.
    EXPECT_FALSE(image_detail::svg_prescan(as_bytes(filtered(R"(<feTurbulence numOctaves="48"/>)"))).clamped);
    // An embedded document cannot be rewritten in place: it is refused.
    const std::string inner = filtered(R"(<feTurbulence numOctaves="10000"/>)");
    EXPECT_TRUE(refused(svg_doc(R"(<image width="9" height="9" href="data:image/svg+xml;base64,)" +
                                test_common::base64(inner) + R"("/>)")));
}

// The documents of the shared table hide their kernel from any reading but
// librsvg's: with the aborting kernel each is refused, with a harmless one
// none is (librsvg draws every one of them).
TEST(SvgPrescan, ReadsTheDocumentLibrsvgReads) {
    for (const test_common::HiddenSvg& c : test_common::hidden_filter_svgs(test_common::aborting_kernel()))
        EXPECT_TRUE(refused(c.bytes)) << c.what;
    for (const test_common::HiddenSvg& c : test_common::hidden_filter_svgs(test_common::harmless_kernel())) {
        auto why = image_detail::svg_prescan_refusal(as_bytes(c.bytes));
        EXPECT_FALSE(why) << c.what << ": " << *why;
    }
    EXPECT_TRUE(refused(test_common::utf7_huge_text()));
    // Entities and text read in the document's own encoding.
    const std::string markup_entity = svg_doc("&t;", R"(<?xml version="1.0" encoding="UTF-16"?><!DOCTYPE svg [<!ENTITY t "<text font-size='2e6'>Huge</text>">]>)");
    EXPECT_TRUE(refused("\xFF\xFE" + test_common::reencode(markup_entity, "UTF-16LE")));
    const std::string huge_utf16 = svg_doc(R"(<text font-size="2e6">Huge</text>)");
    EXPECT_TRUE(refused("\xFE\xFF" + test_common::reencode(huge_utf16, "UTF-16BE")));
    // Text brought in by an XInclude takes the size where it is included.
    EXPECT_TRUE(refused(svg_doc(R"(<text font-size="2e6"><xi:include xmlns:xi="http://www.w3.org/2001/XInclude" parse="text" href="data:,Huge"/></text>)")));
    EXPECT_TRUE(refused(svg_doc(R"(<g font-size="2e5"><xi:include xmlns:xi="http://www.w3.org/2001/XInclude" parse="xml" href="data:,%3Ctext xmlns='http://www.w3.org/2000/svg' font-size='10em'%3EHuge%3C/text%3E"/></g>)")));
    // A CSS escape could spell a url() in a presentation attribute.
    EXPECT_TRUE(refused(svg_doc(R"svg(<rect width="9" height="9" filter="url(d\61ta:image/svg+xml;base64,AAAA#f)"/>)svg")));
    // Documents that name no data: URL and no checked primitive pass in
    // every encoding.
    const std::string plain = svg_doc(R"(<rect width="9" height="9" fill="red"/>)");
    EXPECT_FALSE(refused("\xFF\xFE" + test_common::reencode(plain, "UTF-16LE")));
    // As drawing programs write them: an external DTD (never loaded) and
    // entities for the namespaces.
    EXPECT_FALSE(refused(R"(<?xml version="1.0" encoding="iso-8859-1"?>)"
                         R"(<!DOCTYPE svg PUBLIC "-//W3C//DTD SVG 1.1//EN" "http://www.w3.org/Graphics/SVG/1.1/DTD/svg11.dtd" [)"
                         R"(<!ENTITY ns_svg "http://www.w3.org/2000/svg"><!ENTITY ns_xlink "http://www.w3.org/1999/xlink">]>)"
                         R"(<svg xmlns="&ns_svg;" xmlns:xlink="&ns_xlink;" width="9" height="9"><text font-size="12">Hi</text></svg>)"));
}

// A value of a million "data:" would have each read to its end: the URLs
// read count against one budget, so the check ends soon.
TEST(SvgPrescan, ManyDataUrlsInOneValueStayWithinTheBudget) {
    std::string value;
    for (int i = 0; i < 1'000'000; ++i) value += "data:";
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(refused(svg_doc(R"(<rect width="9" height="9" fill=")" + value + R"("/>)")));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// Processor time this thread has used, in seconds.
double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Far more than any of these takes when read in linear time, far less than
// the quadratic readings they were built against took: not a measure, a
// guard against the blow-up.
constexpr double kCpuCeiling = 4;

std::string repeated(std::string_view piece, std::size_t n) {
    std::string out;
    out.reserve(piece.size() * n);
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
}

// A blue square with `extra` attributes a0="1" a1="1" ... of its own.
std::string square_with_attributes(std::size_t extra, std::string_view prolog = "") {
    std::string attributes;
    for (std::size_t i = 0; i < extra; ++i) attributes += " a" + std::to_string(i) + "=\"1\"";
    // width, height and fill count too.
    return svg_doc(R"(<rect width="100" height="100" fill="blue")" + attributes + "/>", prolog);
}

std::string attlist_defaults(std::size_t n) {
    std::string declarations;
    for (std::size_t i = 0; i < n; ++i) declarations += " a" + std::to_string(i) + " CDATA \"1\"";
    return "<!DOCTYPE svg [<!ATTLIST rect" + declarations + ">]>";
}

struct HostileCase {
    const char* what;
    std::string doc;
    // The start of the refusal, or nothing when the document passes (and
    // draws its blue square, when `draws`).
    std::optional<std::string> refusal;
    bool draws = false;
};

// Large inputs that once took the check (or librsvg behind it) time or
// memory beyond their size, each read within a few seconds of processor
// time, beside a harmless twin that still passes and draws.
std::vector<HostileCase> hostile_cases() {
    const std::string big_entity = R"(<!DOCTYPE svg [<!ENTITY e ")" + std::string(100'000, 'x') + R"(">]>)";
    const std::string square = R"(<rect width="100" height="100" fill="blue"/>)";
    // A document of 2 KB whose one entity expands to 300 KB, embedded n
    // times: each within the floor, all of them past it.
    const std::string expanding =
        "data:image/svg+xml;base64," +
        test_common::base64(svg_doc("<desc>" + repeated("&e;", 300) + "</desc>",
                                    R"(<!DOCTYPE svg [<!ENTITY e ")" + std::string(1000, 'x') + R"(">]>)"));
    auto embedding = [&](std::size_t n) {
        return svg_doc(repeated(R"(<image width="10" height="10" href=")" + expanding + R"("/>)", n) + square);
    };
    auto rects = [](int n) {
        std::string attributes;
        for (std::size_t i = 0; i < 4000; ++i) attributes += " a" + std::to_string(i) + "=\"1\"";
        std::string out;
        for (int i = 0; i < n; ++i) out += R"(<rect width="100" height="100" fill="blue")" + attributes + "/>";
        return svg_doc(out);
    };
    auto sheet_and_elements = [&](std::size_t n) {
        std::string sheet, elements;
        for (std::size_t i = 0; i < n; ++i) {
            sheet += ".c" + std::to_string(i) + "{font-size:" + std::to_string(i % 90 + 10) + "px}";
            elements += "<g class=\"c" + std::to_string(i) + "\"/>";
        }
        return svg_doc("<style>" + sheet + "</style>" + elements + square);
    };
    const std::string utf16_many = "\xFF\xFE" + test_common::reencode(square_with_attributes(50'000), "UTF-16LE");
    std::string utf7_many = square_with_attributes(50'000, R"(<?xml version="1.0" encoding="UTF-7"?>)");
    {
        // The attributes in UTF-7's shifted form, "=" and quotes included.
        const std::size_t from = utf7_many.find(" a0="), to = utf7_many.find("/>", from);
        utf7_many.replace(from, to - from, test_common::utf7_shifted(utf7_many.substr(from, to - from)));
    }
    const std::string attributes_refused = "it has an element of more than 4096 attributes";
    const std::string entities_refused = "its entity references expand to more than";
    return {
        {"an entity of 100,000 characters referenced 20,000 times",
         svg_doc(square + "<desc>" + repeated("&e;", 20'000) + "</desc>", big_entity), entities_refused},
        {"the same entity referenced 5 times", svg_doc(square + "<desc>" + repeated("&e;", 5) + "</desc>", big_entity),
         std::nullopt, true},
        {"an entity referenced 20,000 times in an attribute",
         svg_doc(R"(<rect width="100" height="100" fill="blue" class=")" + repeated("&e;", 20'000) + R"("/>)", big_entity),
         entities_refused},
        {"64 embedded documents of 300 KB of entities each", embedding(64), entities_refused},
        {"one embedded document of 300 KB of entities", embedding(1), std::nullopt, true},
        {"one element of 200,000 attributes", square_with_attributes(200'000), attributes_refused},
        {"one element of 4,097 attributes", square_with_attributes(4'094), attributes_refused},
        {"one element of 4,096 attributes", square_with_attributes(4'093), std::nullopt, true},
        {"200,000 attributes defaulted by the internal subset", svg_doc(square, attlist_defaults(200'000)),
         attributes_refused},
        {"10 attributes defaulted by the internal subset", svg_doc(square, attlist_defaults(10)), std::nullopt, true},
        {"200,000 attributes in UTF-16", "\xFF\xFE" + test_common::reencode(square_with_attributes(200'000), "UTF-16LE"),
         attributes_refused},
        {"50,000 attributes in UTF-16", utf16_many, attributes_refused},
        {"50,000 attributes in UTF-7's shifted form", utf7_many, attributes_refused},
        {"200,000 equals signs in a comment", svg_doc("<!-- " + repeated("a=1 ", 200'000) + "-->" + square), std::nullopt,
         true},
        {"12 elements of 4,000 attributes", rects(12), "its elements have more attributes together than can be compared in time"},
        {"2 elements of 4,000 attributes", rects(2), std::nullopt, true},
        {"a font size of a million digits after a letter",
         svg_doc(R"(<g font-size="x)" + std::string(1'000'000, '1') + R"("/>)" + square), std::nullopt, true},
        {"a font shorthand of a million digits after a letter",
         svg_doc(R"(<g style="font: bold x)" + std::string(1'000'000, '7') + R"( serif"/>)" + square), std::nullopt, true},
        {"the same with text", svg_doc(R"(<text font="x)" + std::string(1'000'000, '1') + R"(">Hi</text>)" + square),
         "its text reaches a font size above"},
        // librsvg matches every rule against every element: it is not drawn here.
        {"100,000 style-sheet sizes over 100,000 elements", sheet_and_elements(100'000), std::nullopt},
        {"10 style-sheet sizes over 10 elements", sheet_and_elements(10), std::nullopt, true},
    };
}

// librsvg's own reading of the document, the pre-scan passed by.
std::shared_ptr<const SvgDocument> parse_directly(const std::string& doc) {
    auto parsed = SvgDocument::parse(std::make_shared<const std::vector<std::uint8_t>>(as_bytes(doc)), std::nullopt);
    return parsed ? *parsed : nullptr;
}

class SvgLibrary : public ::testing::Test {
protected:
    static void SetUpTestSuite() { Resources::init(); }
};

TEST_F(SvgLibrary, LargeHostileInputsAreReadInLinearTime) {
    for (const HostileCase& c : hostile_cases()) {
        const double before = cpu_seconds();
        const image_detail::SvgPrescan scan = image_detail::svg_prescan(as_bytes(c.doc));
        const double spent = cpu_seconds() - before;
        EXPECT_LT(spent, kCpuCeiling) << c.what;
        if (c.refusal) {
            EXPECT_TRUE(scan.refusal && scan.refusal->starts_with(*c.refusal))
                << c.what << ": " << scan.refusal.value_or("passes");
        } else {
            EXPECT_FALSE(scan.refusal) << c.what << ": " << *scan.refusal;
        }
        if (c.draws) {
            auto doc = parse_directly(c.doc);
            ASSERT_NE(doc, nullptr) << c.what;
            SvgRender render(*doc, 100, 100);
            EXPECT_EQ(render.at(50, 50), (Rgba{0, 0, 255, 255})) << c.what;
        }
    }
}

// An entity used but never declared: librsvg fails on the whole document
// wherever the reference stands, so the scan says which entity it is.
TEST_F(SvgLibrary, AnEntityUsedButNeverDeclaredIsNamed) {
    struct Case {
        const char* what;
        std::string doc;
        std::optional<std::string> undeclared;
    };
    const std::string dtd = R"(<!DOCTYPE svg PUBLIC "-//W3C//DTD SVG 1.1//EN" "http://www.w3.org/Graphics/SVG/1.1/DTD/svg11.dtd">)";
    const Case cases[] = {
        {"in text", svg_doc("<text>&nope;</text>"), "&nope;"},
        {"in an attribute", svg_doc(R"(<rect width="9" height="9" fill="&red;"/>)"), "&red;"},
        {"beside a declared one", svg_doc(R"(<rect width="9" height="9" fill="&c;"/><desc>&d;</desc>)",
                                          R"(<!DOCTYPE svg [<!ENTITY c "red">]>)"),
         "&d;"},
        {"under an external DTD", svg_doc("<desc>&nope;</desc>", dtd), "&nope;"},
        {"a parameter entity", svg_doc("", "<!DOCTYPE svg [ %pe; ]>"), "%pe;"},
        // librsvg keeps no parameter entity: to it this one is not declared.
        {"a declared parameter entity", svg_doc("", R"(<!DOCTYPE svg [ <!ENTITY % pe "x"> %pe; ]>)"), "%pe;"},
        {"in an embedded document only",
         svg_doc(R"(<image width="9" height="9" href="data:image/svg+xml;base64,)" +
                 test_common::base64(svg_doc("<desc>&nope;</desc>")) + R"("/>)"),
         std::nullopt},
        {"declared", svg_doc(R"(<rect width="9" height="9" fill="&c;"/>)", R"(<!DOCTYPE svg [<!ENTITY c "red">]>)"),
         std::nullopt},
        {"predefined and character references", svg_doc("<desc>&lt;&amp;&#65;&#x42;</desc>"), std::nullopt},
    };
    for (const Case& c : cases) {
        const image_detail::SvgPrescan scan = image_detail::svg_prescan(as_bytes(c.doc));
        EXPECT_FALSE(scan.refusal) << c.what;
        EXPECT_EQ(scan.undeclared_entity, c.undeclared) << c.what;
        // What is named librsvg fails on; the rest it reads.
        EXPECT_EQ(parse_directly(c.doc) == nullptr, c.undeclared.has_value()) << c.what;
    }
}

class SvgLibraryDeathTest : public SvgLibrary {};

// A panic of librsvg unwinds into its caller: here, as in the program, it
// ends the process.
void draw_directly(const std::string& bytes) noexcept {
    auto doc = parse_directly(bytes);
    if (doc) SvgRender render(*doc, 100, 100);
}

// Each document the pre-scan refuses because librsvg aborts on it still
// aborts librsvg when handed to it directly: a library whose danger has
// moved shows here (the versions checked are named in
// cmake/VerifiedLibraries.cmake).
TEST_F(SvgLibraryDeathTest, WhatIsRefusedAsAbortingStillAbortsLibrsvg) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::vector<test_common::HiddenSvg> cases;
    for (const std::vector<VerdictCase>& table : {font_size_cases(), filter_cases()})
        for (const VerdictCase& c : table)
            if (c.verdict == Verdict::aborts) cases.push_back({c.what, c.doc});
    for (test_common::HiddenSvg& c : test_common::hidden_filter_svgs(test_common::aborting_kernel()))
        cases.push_back({"hidden kernel, " + c.what, std::move(c.bytes)});
    for (const test_common::HiddenSvg& c : cases) {
        EXPECT_TRUE(refused(c.bytes)) << c.what;
        EXPECT_EXIT(draw_directly(c.bytes), ::testing::KilledBySignal(SIGABRT), "") << c.what;
    }
}

// data: URLs as librsvg 2.54 decodes them (each row checked against what it
// draws from an embedded document).
TEST(SvgPrescan, DataUrlsDecodeAsLibrsvgDecodesThem) {
    struct Case {
        const char* url;
        std::optional<std::string> payload;
    };
    const Case cases[] = {
        {"data:image/svg+xml;base64,PHN2Zz4=", "<svg>"},
        {"data:image/svg+xml; base64,PHN2Zz4=", "<svg>"},
        {"data:image/svg+xml;  base64 ,PHN2Zz4=", "<svg>"},
        {"data:image/svg+xml ;BASE64,PHN2Zz4=", "<svg>"},
        {"  DATA:;base64,PHN2Zz4=  ", "<svg>"},
        {"data:image/svg+xml;charset=utf-8;base64,PHN2Zz4=", "<svg>"},
        {"data:image/svg+xml;base64,PHN2 Zz4\n=", "<svg>"},
        {"data:image/svg+xml;base64,PHN2Zz4", "<svg>"},
        {"data:image/svg+xml;base64,%50HN2Zz4=", "<svg>"},
        {"data:image/svg+xml;base64,PHN2Zz4=#frag", "<svg>"},
        // Not marked base64: the body as it is.
        {"data:image/svg+xml;bas e64,PHN2Zz4=", "PHN2Zz4="},
        {"data:image/svg+xml;base64;charset=utf-8,PHN2Zz4=", "PHN2Zz4="},
        {"data:image/svg+xml,%3Csvg%3E#f", "<svg>"},
        {"data:,%3csvg%3e%zz%4", "<svg>%zz%4"},
        // librsvg reads nothing.
        {"data:image/svg+xml;base64,PHN2-Zz4=", std::nullopt},
        {"data:image/svg+xml;base64,PHN2Zz4_", std::nullopt},
        {"data:image/svg+xml;base64,PH==N2Zz4=", std::nullopt},
        {"data:image/svg+xml;base64,PHN2Zz4==", std::nullopt},
        {"data:image/svg+xml;base64,PHN2Z", std::nullopt},
        {"data:image/svg+xml;base64", std::nullopt},
        {"date:,<svg>", std::nullopt},
    };
    for (const Case& c : cases) {
        auto payload = image_detail::data_url_payload(c.url);
        ASSERT_EQ(payload.has_value(), c.payload.has_value()) << c.url;
        if (payload) {
            EXPECT_EQ(std::string(payload->begin(), payload->end()), *c.payload) << c.url;
        }
    }
}

class ImageLimits : public ::testing::Test {
protected:
    static void SetUpTestSuite() { Resources::init(); }
    void SetUp() override { clear_image_cache(); }
    void TearDown() override {
        set_image_cache_budget(image_detail::kDefaultImageCacheBudget);
        clear_image_cache();
    }

    static bool warned(const support::log::ScopedCapture& log, std::string_view text) {
        for (const auto& e : log.events())
            if (e.level == support::log::Level::Warn && e.message.find(text) != std::string::npos) return true;
        return false;
    }

    TempDir dir;
};

Bytes gzip(const std::string& text) {
    Bytes out(compressBound(text.size()) + 64);
    z_stream z{};
    deflateInit2(&z, 9, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

TEST_F(ImageLimits, HugeFontSvgDoesNotLoadAndSaysWhy) {
    const std::string doc = svg_doc(R"(<text font-size="2e6" y="50">Huge</text>)");
    write_text(dir.file("huge.svg"), doc);
    write_bytes(dir.file("huge.svgz"), gzip(doc));
    for (const char* name : {"huge.svg", "huge.svgz"}) {
        support::log::ScopedCapture log;
        EXPECT_EQ(load_image(dir.file(name)), nullptr) << name;
        EXPECT_TRUE(warned(log, "image not loaded: SVG refused")) << name;
        ASSERT_FALSE(log.events().empty());
        EXPECT_EQ(log.events().back().fields.at(0), (std::pair<std::string, std::string>{"path", dir.file(name)}));
    }
    // Looked up again (every frame does), it is refused again, and warns
    // again only after a clear.
    {
        support::log::ScopedCapture log;
        EXPECT_EQ(load_image(dir.file("huge.svg")), nullptr);
        EXPECT_FALSE(warned(log, "image not loaded"));
        clear_image_cache();
        EXPECT_EQ(load_image(dir.file("huge.svg")), nullptr);
        EXPECT_TRUE(warned(log, "image not loaded"));
    }
    // The same text at a size librsvg lays out loads.
    write_text(dir.file("fine.svg"), svg_doc(R"(<text font-size="2e4" y="50">Fine</text>)"));
    EXPECT_NE(svg_of(load_image(dir.file("fine.svg"))), nullptr);
}

// Each load that draws nothing says why, once per path.
TEST_F(ImageLimits, SvgsThatCannotBeReadInTimeOrAtAllSayWhy) {
    const std::string big_entity = R"(<!DOCTYPE svg [<!ENTITY e ")" + std::string(100'000, 'x') + R"(">]>)";
    std::string many;
    for (int i = 0; i < 5000; ++i) many += " a" + std::to_string(i) + "=\"1\"";
    const std::string entities = svg_doc("<desc>" + repeated("&e;", 20'000) + "</desc>", big_entity);
    const struct {
        const char* name;
        std::string doc;
        std::string warning;
    } cases[] = {
        {"entities.svg", entities,
         "image not loaded: SVG refused, its entity references expand to more than " +
             std::to_string(image_detail::kSvgEntityExpansion * entities.size()) + " bytes"},
        {"attributes.svg", svg_doc("<rect" + many + "/>"),
         "image not loaded: SVG refused, it has an element of more than 4096 attributes"},
        {"undeclared.svg", svg_doc(R"(<rect width="9" height="9" fill="&nope;"/>)"),
         "image not loaded: the SVG uses the entity &nope; without declaring it"},
    };
    for (const auto& c : cases) {
        write_text(dir.file(c.name), c.doc);
        support::log::ScopedCapture log;
        EXPECT_EQ(load_image(dir.file(c.name)), nullptr) << c.name;
        ASSERT_EQ(log.events().size(), 1u) << c.name;
        EXPECT_EQ(log.events()[0].level, support::log::Level::Warn);
        EXPECT_EQ(log.events()[0].message, c.warning) << c.name;
        EXPECT_EQ(load_image(dir.file(c.name)), nullptr) << c.name;
        EXPECT_EQ(log.events().size(), 1u) << c.name;
    }
    // Declared, the entity draws.
    write_text(dir.file("declared.svg"), svg_doc(R"(<rect width="9" height="9" fill="&c;"/>)", R"(<!DOCTYPE svg [<!ENTITY c "red">]>)"));
    EXPECT_NE(svg_of(load_image(dir.file("declared.svg"))), nullptr);
}

TEST_F(ImageLimits, SvgFilesThatAreNotMarkupAreRefusedFromTheirFirstBytes) {
    // Sparse files: 255 MiB of holes, and markup followed by holes.
    const std::string holes = dir.file("holes.svg"), markup = dir.file("markup.svg");
    { std::ofstream(holes).flush(); }
    std::filesystem::resize_file(holes, 255u << 20);
    write_text(markup, "<svg xmlns=\"http://www.w3.org/2000/svg\">");
    std::filesystem::resize_file(markup, 255u << 20);
    for (const std::string& path : {holes, markup}) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(load_image(path), nullptr) << path;
        // Refused from the first block, not after reading 255 MiB.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << path;
    }
    // A byte-order mark and white space before the markup are fine.
    write_text(dir.file("bom.svg"), "\xEF\xBB\xBF \n" + svg_doc(""));
    EXPECT_NE(svg_of(load_image(dir.file("bom.svg"))), nullptr);
}

TEST_F(ImageLimits, RasterFilesDeclaringTooManyPixelsAreNotRead) {
    // A PNG header declaring 2^16 × 2^16 pixels and nothing else.
    Bytes png = fixture_bytes("rgba8.png");
    png.resize(33);
    for (int i : {16, 20}) png[i] = 0, png[i + 1] = 1, png[i + 2] = 0, png[i + 3] = 0;
    write_bytes(dir.file("wide.png"), png);
    EXPECT_EQ(load_image(dir.file("wide.png")), nullptr);
}

std::string stack_xml(int layers, std::string_view src = "a.png") {
    std::string xml = "<image w=\"4\" h=\"4\"><stack>";
    for (int i = 0; i < layers; ++i) xml += "<layer name=\"l" + std::to_string(i) + "\" src=\"" + std::string(src) + "\"/>";
    return xml + "</stack></image>";
}

TEST_F(ImageLimits, OpenRasterArchivesAreRefusedFromWhatTheyDeclare) {
    const std::string path = dir.file("x.ora");
    auto write_ora = [&](const std::string& stack, std::vector<ZipEntry> extra = {}) {
        std::vector<ZipEntry> entries{{"mimetype", as_bytes("image/openraster"), true}, {"stack.xml", as_bytes(stack)},
                                      {"a.png", fixture_bytes("rgba8.png")}};
        for (auto& e : extra) entries.push_back(std::move(e));
        write_bytes(path, make_zip(entries));
        clear_image_cache();
    };
    // "stack.xml" inflating past its cap: refused from the declared size.
    std::string padded = stack_xml(1);
    padded.insert(padded.find("<stack>"), std::size_t(17) << 20, ' ');
    write_ora(padded);
    EXPECT_EQ(load_image(path), nullptr);
    // Too many layers.
    write_ora(stack_xml(4097));
    EXPECT_EQ(load_image(path), nullptr);
    write_ora(stack_xml(4096));
    ASSERT_NE(ora_of(load_image(path)), nullptr);
    EXPECT_EQ(ora_of(load_image(path))->layers.size(), 4096u);
    // A layer whose header declares more pixels than all layers may have is
    // left out; the others stay.
    Bytes huge = fixture_bytes("rgba8.png");
    huge.resize(33);
    for (int i : {16, 20}) huge[i] = 0, huge[i + 1] = 1, huge[i + 2] = 0, huge[i + 3] = 0;
    write_ora("<image w=\"4\" h=\"4\"><stack><layer name=\"big\" src=\"big.png\"/><layer name=\"a\" src=\"a.png\"/>"
              "</stack></image>",
              {{"big.png", huge}});
    const OpenRasterContent* ora = ora_of(load_image(path));
    ASSERT_NE(ora, nullptr);
    ASSERT_EQ(ora->layers.size(), 1u);
    EXPECT_EQ(ora->layers[0].name, "a");
}

TEST_F(ImageLimits, AFailedLoadIsTriedAgain) {
    const std::string path = dir.file("later.ora");
    std::string padded = stack_xml(1);
    padded.insert(padded.find("<stack>"), std::size_t(17) << 20, ' ');
    write_bytes(path, make_zip({{"stack.xml", as_bytes(padded)}, {"a.png", fixture_bytes("rgba8.png")}}));
    EXPECT_EQ(load_image(path), nullptr);
    write_bytes(path, make_zip({{"stack.xml", as_bytes(stack_xml(1))}, {"a.png", fixture_bytes("rgba8.png")}}));
    EXPECT_NE(ora_of(load_image(path)), nullptr);
}

TEST_F(ImageLimits, TheBudgetDropsTheLeastRecentlyUsedAndRefusesWhatCannotFit) {
    // 64 × 64 pixels: 16 KiB decoded each.
    for (const char* name : {"a.png", "b.png", "c.png", "d.png"}) {
        write_gray1_png(dir.file(name), 64, 64 + static_cast<std::uint32_t>(name[0] - 'a'));
    }
    const std::uint64_t one = 64 * 64 * 4;
    set_image_cache_budget(3 * one + 3 * 64 * 4 * 3);
    ImageResourcePtr a = load_image(dir.file("a.png"));
    ImageResourcePtr b = load_image(dir.file("b.png"));
    ImageResourcePtr c = load_image(dir.file("c.png"));
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(load_image(dir.file("a.png")), a);  // a is now the most recent
    ImageResourcePtr d = load_image(dir.file("d.png"));
    ASSERT_NE(d, nullptr);
    EXPECT_LE(image_detail::image_cache_bytes(), image_detail::image_cache_budget());
    EXPECT_EQ(load_image(dir.file("a.png")), a);
    // b was dropped; while its caller holds it, a load shares it rather than
    // decoding a second copy.
    EXPECT_EQ(image_detail::image_cache_get({dir.file("b.png"), std::nullopt}).hit, nullptr);
    EXPECT_EQ(load_image(dir.file("b.png")), b);
    EXPECT_LE(image_detail::image_cache_bytes(), image_detail::image_cache_budget());

    // A second name of a cached file shares its decode and its bytes.
    const std::uint64_t before = image_detail::image_cache_bytes();
    EXPECT_EQ(load_image((dir.path() / "." / "d.png").string()), d);
    EXPECT_EQ(image_detail::image_cache_bytes(), before);

    // An image larger than the whole budget does not load, and says why.
    write_gray1_png(dir.file("big.png"), 256, 256);
    support::log::ScopedCapture log;
    EXPECT_EQ(load_image(dir.file("big.png")), nullptr);
    EXPECT_TRUE(warned(log, "image cache budget"));
    set_image_cache_budget(one / 2);
    EXPECT_EQ(image_detail::image_cache_bytes(), 0u);
}

}  // namespace
