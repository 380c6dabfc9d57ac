#pragma once
// SVG documents whose filter primitive is hidden from a reading that is not
// librsvg's: the document in another encoding (UTF-16 with and without a
// byte-order mark, UTF-7 with the element name in its shifted form,
// ISO-8859-1, EBCDIC), or embedded as a data: URL in the spellings and places
// librsvg 2.54 reads. With an aborting kernel each one ends a process that
// hands it to librsvg; with a harmless one each draws a blue square (so
// librsvg reads every one of them).

#include <iconv.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace test_common {

struct HiddenSvg {
    std::string what;
    std::string bytes;
};

// A 21 x 21 kernel of 441 ones: librsvg 2.54 aborts on it.
inline std::string aborting_kernel() {
    std::string numbers;
    for (int i = 0; i < 441; ++i) numbers += i ? " 1" : "1";
    return R"(<feConvolveMatrix order="21" kernelMatrix=")" + numbers + R"(" divisor="441"/>)";
}

// The identity kernel: draws what it filters.
inline std::string harmless_kernel() { return R"(<feConvolveMatrix order="3" kernelMatrix="0 0 0 0 1 0 0 0 0"/>)"; }

inline std::string reencode(const std::string& utf8, const char* to) {
    iconv_t cd = iconv_open(to, "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error(std::string("no iconv for ") + to);
    std::string out(utf8.size() * 4 + 16, '\0');
    char* in = const_cast<char*>(utf8.data());
    std::size_t in_left = utf8.size();
    char* at = out.data();
    std::size_t out_left = out.size();
    const std::size_t r = iconv(cd, &in, &in_left, &at, &out_left);
    iconv_close(cd);
    if (r == static_cast<std::size_t>(-1)) throw std::runtime_error(std::string("cannot encode as ") + to);
    out.resize(out.size() - out_left);
    return out;
}

inline std::string base64(const std::string& bytes, bool pad = true) {
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const std::uint32_t v = std::uint32_t(std::uint8_t(bytes[i])) << 16 | std::uint32_t(std::uint8_t(bytes[i + 1])) << 8 |
                                std::uint8_t(bytes[i + 2]);
        for (int s = 18; s >= 0; s -= 6) out += alphabet[(v >> s) & 63];
    }
    if (i + 1 == bytes.size()) {
        const std::uint32_t v = std::uint32_t(std::uint8_t(bytes[i])) << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        if (pad) out += "==";
    } else if (i + 2 == bytes.size()) {
        const std::uint32_t v = std::uint32_t(std::uint8_t(bytes[i])) << 16 | std::uint32_t(std::uint8_t(bytes[i + 1])) << 8;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        if (pad) out += "=";
    }
    return out;
}

// ASCII text in UTF-7's shifted form: "+", the base64 of its UTF-16, "-".
inline std::string utf7_shifted(const std::string& ascii) {
    std::string utf16;
    for (char c : ascii) utf16 += std::string{'\0', c};
    return "+" + base64(utf16, false) + "-";
}

inline std::string svg_with(const std::string& body, const std::string& head = "") {
    return head +
           R"(<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" width="100" height="100">)" +
           body + "</svg>";
}

// A blue square under the filter `f` holding `primitive`; `title` goes
// before it.
inline std::string filtered_square(const std::string& primitive, const std::string& head = "",
                                   const std::string& title = "") {
    return svg_with(title + R"(<filter id="f" x="0" y="0" width="1" height="1">)" + primitive +
                        R"svg(</filter><rect id="g" width="100" height="100" fill="blue" filter="url(#f)"/>)svg",
                    head);
}

// Hidden documents holding `primitive` (aborting_kernel() or harmless_kernel()).
inline std::vector<HiddenSvg> hidden_filter_svgs(const std::string& primitive) {
    std::vector<HiddenSvg> out;
    const std::string plain = filtered_square(primitive);
    auto declared = [&](const char* encoding) {
        return filtered_square(primitive, std::string(R"(<?xml version="1.0" encoding=")") + encoding + R"("?>)");
    };
    // The documents as files.
    out.push_back({"UTF-16LE with a byte-order mark", "\xFF\xFE" + reencode(plain, "UTF-16LE")});
    out.push_back({"UTF-16BE with a byte-order mark", "\xFE\xFF" + reencode(plain, "UTF-16BE")});
    out.push_back({"UTF-16LE without a byte-order mark", reencode(declared("UTF-16"), "UTF-16LE")});
    out.push_back({"UTF-16BE without a byte-order mark", reencode(declared("UTF-16"), "UTF-16BE")});
    std::string utf7 = declared("UTF-7");
    utf7.replace(utf7.find("<feConvolveMatrix"), 17, "<" + utf7_shifted("feConvolveMatrix"));
    out.push_back({"UTF-7, the element name shifted", utf7});
    out.push_back({"ISO-8859-1", reencode(filtered_square(primitive, R"(<?xml version="1.0" encoding="ISO-8859-1"?>)",
                                                          "<title>caf\xC3\xA9</title>"),
                                          "ISO-8859-1")});
    out.push_back({"EBCDIC (IBM037)", reencode(declared("IBM037"), "IBM037")});
    // The attributes given as the internal subset's defaults.
    std::string attributes = primitive.substr(primitive.find(' ') + 1);
    attributes.resize(attributes.rfind('/'));
    std::string declarations;
    for (std::size_t at = 0; at < attributes.size();) {
        const std::size_t eq = attributes.find('=', at), close = attributes.find('"', eq + 2);
        declarations += " " + attributes.substr(at, eq - at) + " CDATA " + attributes.substr(eq + 1, close - eq);
        at = attributes.find_first_not_of(' ', close + 1);
    }
    out.push_back({"attributes defaulted by the internal subset",
                   filtered_square("<feConvolveMatrix/>", "<!DOCTYPE svg [<!ATTLIST feConvolveMatrix" + declarations + ">]>")});

    // The document embedded as a data: URL under a square that draws it.
    const std::string b64 = base64(plain);
    auto image = [](const std::string& url) {
        return svg_with(R"(<image width="100" height="100" href=")" + url + R"("/>)");
    };
    out.push_back({"data URL, \"; base64\"", image("data:image/svg+xml; base64," + b64)});
    out.push_back({"data URL, \";base64 ,\"", image("data:image/svg+xml;base64 ," + b64)});
    out.push_back({"data URL, \" ;base64\"", image("data:image/svg+xml ;base64," + b64)});
    out.push_back({"data URL, upper case", image("DATA:IMAGE/SVG+XML;BASE64," + b64)});
    out.push_back({"data URL, a tab in the word", image("data:image/svg+xml;bas&#9;e64," + b64)});
    out.push_back({"data URL, a line break in the scheme", image("da&#10;ta:image/svg+xml;base64," + b64)});
    out.push_back({"data URL, no media type", image("data:;base64," + b64)});
    out.push_back({"data URL, a charset first", image("data:image/svg+xml;charset=utf-8;base64," + b64)});
    std::string spaced;
    for (std::size_t i = 0; i < b64.size(); i += 4) spaced += (i ? " " : "") + b64.substr(i, 4);
    out.push_back({"data URL, spaced base64", image("data:image/svg+xml;base64," + spaced)});
    std::string escaped = b64;
    for (std::size_t at = escaped.find('P'); at != std::string::npos; at = escaped.find('P', at)) escaped.replace(at, 1, "%50");
    out.push_back({"data URL, percent-escaped base64", image("data:image/svg+xml;base64," + escaped)});
    out.push_back({"data URL, base64 without padding", image("data:image/svg+xml;base64," + base64(plain, false))});
    // Other places librsvg resolves a data: URL.
    const std::string url = "data:image/svg+xml;base64," + b64;
    out.push_back({"data URL in a filter attribute",
                   svg_with(R"svg(<rect width="100" height="100" fill="blue" filter="url()svg" + url + R"svg(#f)"/>)svg")});
    out.push_back({"data URL in a style attribute",
                   svg_with(R"svg(<rect width="100" height="100" fill="blue" style="filter: url(')svg" + url + R"svg(#f')"/>)svg")});
    out.push_back({"data URL in a style sheet",
                   svg_with("<style>rect { filter: url(\"" + url + "#f\") }</style>" +
                            R"(<rect width="100" height="100" fill="blue"/>)")});
    out.push_back({"data URL in a use", svg_with(R"(<use href=")" + url + R"(#g"/>)")});
    out.push_back({"data URL in an feImage",
                   svg_with(R"(<filter id="i" x="0" y="0" width="1" height="1"><feImage href=")" + url +
                            R"svg("/></filter><rect width="100" height="100" fill="blue" filter="url(#i)"/>)svg")});
    out.push_back({"data URL in an XInclude",
                   svg_with(R"(<xi:include xmlns:xi="http://www.w3.org/2001/XInclude" parse="xml" href=")" + url + R"("/>)")});
    // Embedded documents in other encodings.
    out.push_back({"embedded UTF-16LE without a byte-order mark",
                   image("data:image/svg+xml;base64," + base64(reencode(declared("UTF-16"), "UTF-16LE")))});
    out.push_back({"embedded UTF-7", image("data:image/svg+xml;base64," + base64(utf7))});
    out.push_back({"embedded EBCDIC", image("data:image/svg+xml;base64," + base64(reencode(declared("IBM037"), "IBM037")))});
    return out;
}

// Text at a font size that aborts librsvg, the property name in UTF-7's
// shifted form.
inline std::string utf7_huge_text() {
    return svg_with(R"(<text )" + utf7_shifted("font") + R"(-size="2e6" y="50">Huge</text>)",
                    R"(<?xml version="1.0" encoding="UTF-7"?>)");
}

}  // namespace test_common
