/*
 * Parses CSS color text into a renderer_core::Color whose four channels lie in 0..1. parse_color
 * trims CSS whitespace, then parse_trimmed picks a path by the first and last character: '#' leads
 * to hex digits, a trailing ')' leads to a functional notation, and anything else is looked up as
 * a name. Functional notations first go through parse_args, which splits the body into exactly
 * three components plus an optional alpha, using either the modern space-and-slash form or the
 * legacy comma form; parse_component reads each token. Per-function converters then produce sRGB.
 * For lab, lch, oklab, oklch and the color() spaces, they pass through linear transforms and
 * transfer curves before encoding and clamping. Any failure yields nullopt, and parse_color turns
 * that into an error that quotes the untrimmed input.
 */
#include "engine/color_parse.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <optional>
#include <string>

#include "support/digits.hpp"
#include "support/utf8.hpp"

namespace engine {
namespace {

using renderer_core::Color;

// One entry of the name table; rgb packs red in bits 16-23, green in 8-15 and blue in 0-7, as
// parse_named unpacks it.
struct NamedColor {
    std::string_view name;
    std::uint32_t rgb;
};

// Sorted by name for binary search.
constexpr NamedColor kNamedColors[] = {
    {"aliceblue", 0xf0f8ff}, {"antiquewhite", 0xfaebd7}, {"aqua", 0x00ffff}, {"aquamarine", 0x7fffd4},
    {"azure", 0xf0ffff}, {"beige", 0xf5f5dc}, {"bisque", 0xffe4c4}, {"black", 0x000000},
    {"blanchedalmond", 0xffebcd}, {"blue", 0x0000ff}, {"blueviolet", 0x8a2be2}, {"brown", 0xa52a2a},
    {"burlywood", 0xdeb887}, {"cadetblue", 0x5f9ea0}, {"chartreuse", 0x7fff00}, {"chocolate", 0xd2691e},
    {"coral", 0xff7f50}, {"cornflowerblue", 0x6495ed}, {"cornsilk", 0xfff8dc}, {"crimson", 0xdc143c},
    {"cyan", 0x00ffff}, {"darkblue", 0x00008b}, {"darkcyan", 0x008b8b}, {"darkgoldenrod", 0xb8860b},
    {"darkgray", 0xa9a9a9}, {"darkgreen", 0x006400}, {"darkgrey", 0xa9a9a9}, {"darkkhaki", 0xbdb76b},
    {"darkmagenta", 0x8b008b}, {"darkolivegreen", 0x556b2f}, {"darkorange", 0xff8c00}, {"darkorchid", 0x9932cc},
    {"darkred", 0x8b0000}, {"darksalmon", 0xe9967a}, {"darkseagreen", 0x8fbc8f}, {"darkslateblue", 0x483d8b},
    {"darkslategray", 0x2f4f4f}, {"darkslategrey", 0x2f4f4f}, {"darkturquoise", 0x00ced1},
    {"darkviolet", 0x9400d3}, {"deeppink", 0xff1493}, {"deepskyblue", 0x00bfff}, {"dimgray", 0x696969},
    {"dimgrey", 0x696969}, {"dodgerblue", 0x1e90ff}, {"firebrick", 0xb22222}, {"floralwhite", 0xfffaf0},
    {"forestgreen", 0x228b22}, {"fuchsia", 0xff00ff}, {"gainsboro", 0xdcdcdc}, {"ghostwhite", 0xf8f8ff},
    {"gold", 0xffd700}, {"goldenrod", 0xdaa520}, {"gray", 0x808080}, {"green", 0x008000},
    {"greenyellow", 0xadff2f}, {"grey", 0x808080}, {"honeydew", 0xf0fff0}, {"hotpink", 0xff69b4},
    {"indianred", 0xcd5c5c}, {"indigo", 0x4b0082}, {"ivory", 0xfffff0}, {"khaki", 0xf0e68c},
    {"lavender", 0xe6e6fa}, {"lavenderblush", 0xfff0f5}, {"lawngreen", 0x7cfc00}, {"lemonchiffon", 0xfffacd},
    {"lightblue", 0xadd8e6}, {"lightcoral", 0xf08080}, {"lightcyan", 0xe0ffff},
    {"lightgoldenrodyellow", 0xfafad2}, {"lightgray", 0xd3d3d3}, {"lightgreen", 0x90ee90},
    {"lightgrey", 0xd3d3d3}, {"lightpink", 0xffb6c1}, {"lightsalmon", 0xffa07a}, {"lightseagreen", 0x20b2aa},
    {"lightskyblue", 0x87cefa}, {"lightslategray", 0x778899}, {"lightslategrey", 0x778899},
    {"lightsteelblue", 0xb0c4de}, {"lightyellow", 0xffffe0}, {"lime", 0x00ff00}, {"limegreen", 0x32cd32},
    {"linen", 0xfaf0e6}, {"magenta", 0xff00ff}, {"maroon", 0x800000}, {"mediumaquamarine", 0x66cdaa},
    {"mediumblue", 0x0000cd}, {"mediumorchid", 0xba55d3}, {"mediumpurple", 0x9370db},
    {"mediumseagreen", 0x3cb371}, {"mediumslateblue", 0x7b68ee}, {"mediumspringgreen", 0x00fa9a},
    {"mediumturquoise", 0x48d1cc}, {"mediumvioletred", 0xc71585}, {"midnightblue", 0x191970},
    {"mintcream", 0xf5fffa}, {"mistyrose", 0xffe4e1}, {"moccasin", 0xffe4b5}, {"navajowhite", 0xffdead},
    {"navy", 0x000080}, {"oldlace", 0xfdf5e6}, {"olive", 0x808000}, {"olivedrab", 0x6b8e23},
    {"orange", 0xffa500}, {"orangered", 0xff4500}, {"orchid", 0xda70d6}, {"palegoldenrod", 0xeee8aa},
    {"palegreen", 0x98fb98}, {"paleturquoise", 0xafeeee}, {"palevioletred", 0xdb7093},
    {"papayawhip", 0xffefd5}, {"peachpuff", 0xffdab9}, {"peru", 0xcd853f}, {"pink", 0xffc0cb},
    {"plum", 0xdda0dd}, {"powderblue", 0xb0e0e6}, {"purple", 0x800080}, {"rebeccapurple", 0x663399},
    {"red", 0xff0000}, {"rosybrown", 0xbc8f8f}, {"royalblue", 0x4169e1}, {"saddlebrown", 0x8b4513},
    {"salmon", 0xfa8072}, {"sandybrown", 0xf4a460}, {"seagreen", 0x2e8b57}, {"seashell", 0xfff5ee},
    {"sienna", 0xa0522d}, {"silver", 0xc0c0c0}, {"skyblue", 0x87ceeb}, {"slateblue", 0x6a5acd},
    {"slategray", 0x708090}, {"slategrey", 0x708090}, {"snow", 0xfffafa}, {"springgreen", 0x00ff7f},
    {"steelblue", 0x4682b4}, {"tan", 0xd2b48c}, {"teal", 0x008080}, {"thistle", 0xd8bfd8},
    {"tomato", 0xff6347}, {"turquoise", 0x40e0d0}, {"violet", 0xee82ee}, {"wheat", 0xf5deb3},
    {"white", 0xffffff}, {"whitesmoke", 0xf5f5f5}, {"yellow", 0xffff00}, {"yellowgreen", 0x9acd32},
};

// Only these five characters count as whitespace, so a vertical tab or any non-ASCII space is kept
// and makes the text fail to parse.
bool is_css_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_css_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_css_space(s.back())) s.remove_suffix(1);
    return s;
}

// ASCII-only lowering: bytes outside A-Z, including UTF-8 bytes, pass through unchanged and so
// cannot match any table name.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Maps any double into [0, 1]: for example -0.2 gives 0, 1.3 gives 1 and 0.5 gives 0.5f.
float clamp01(double v) {
    if (!(v > 0)) return 0.0f;  // NaN too
    if (v > 1) return 1.0f;
    return static_cast<float>(v);
}

// Each byte value 0..255 is divided by 255, so 255 gives 1.0 and 128 gives about 0.502.
Color from_bytes(std::uint32_t r, std::uint32_t g, std::uint32_t b, std::uint32_t a) {
    return Color{static_cast<float>(r) / 255.0f, static_cast<float>(g) / 255.0f, static_cast<float>(b) / 255.0f,
                 static_cast<float>(a) / 255.0f};
}

// digits is the text after '#'. Only lengths 3 and 4 (one digit per channel) or 6 and 8 (two
// digits per channel) pass. v is filled only after the length check, so eight slots always
// suffice.
std::optional<Color> parse_hex(std::string_view digits) {
    int v[8];
    if (digits.size() != 3 && digits.size() != 4 && digits.size() != 6 && digits.size() != 8) return std::nullopt;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        v[i] = support::hex_value(digits[i]);
        if (v[i] < 0) return std::nullopt;
    }
    auto u = [](int x) { return static_cast<std::uint32_t>(x); };
    switch (digits.size()) {
        // Multiplying a single digit by 17 repeats it: "f" gives 15*17 = 255 and "8" gives 136,
        // the same as "ff" and "88".
        case 3: return from_bytes(u(v[0] * 17), u(v[1] * 17), u(v[2] * 17), 255);
        case 4: return from_bytes(u(v[0] * 17), u(v[1] * 17), u(v[2] * 17), u(v[3] * 17));
        // Two digits combine as high*16 + low, so "80" gives 128. The default case can only be
        // length 8, because the length check admits just four sizes.
        case 6: return from_bytes(u(v[0] * 16 + v[1]), u(v[2] * 16 + v[3]), u(v[4] * 16 + v[5]), 255);
        default:
            return from_bytes(u(v[0] * 16 + v[1]), u(v[2] * 16 + v[3]), u(v[4] * 16 + v[5]), u(v[6] * 16 + v[7]));
    }
}

std::optional<Color> parse_named(std::string_view name) {
    // The longest table name, "lightgoldenrodyellow", has 20 characters, so longer text cannot
    // match; the check also keeps the writes into buf in bounds.
    if (name.size() > 20) return std::nullopt;
    char buf[20];
    for (std::size_t i = 0; i < name.size(); ++i) buf[i] = lower(name[i]);
    std::string_view key(buf, name.size());
    // "transparent" is not in the table and is handled before the search, giving all zeros
    // including alpha. Because the key is already lowered, "Transparent" matches too.
    if (key == "transparent") return Color{0, 0, 0, 0};
    // lower_bound relies on the table staying sorted by name. It returns the first entry not less
    // than the key, so the equality test below rejects near misses such as "ligh".
    auto it = std::lower_bound(std::begin(kNamedColors), std::end(kNamedColors), key,
                               [](const NamedColor& c, std::string_view k) { return c.name < k; });
    if (it == std::end(kNamedColors) || it->name != key) return std::nullopt;
    return from_bytes(it->rgb >> 16, (it->rgb >> 8) & 0xFF, it->rgb & 0xFF, 255);
}

// ---- Functional notations -------------------------------------------------

enum class Unit { Number, Percent, Deg, Rad, Grad, Turn, None };

// Unit::None stands for the keyword "none", which number_or_percent and hue_degrees both read as
// zero.
struct Component {
    Unit unit = Unit::Number;
    double value = 0;
};

// The argument list of a function: components, with the separator style and
// the optional alpha after "/" (modern) or a fourth comma (legacy).
struct Args {
    // The components before any "/"; after a successful parse_args this always holds exactly three
    // entries.
    std::vector<Component> items;
    std::optional<Component> alpha;
    bool legacy = false;  // comma-separated
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A CSS number with an optional unit: "12", "-.5", "1e3", "50%", "0.25turn".
std::optional<Component> parse_component(std::string_view tok) {
    // "none" is matched case-insensitively before any number parsing, so "NONE" also yields a None
    // component.
    if (support::ascii_iequals(tok, "none")) return Component{Unit::None, 0};
    std::size_t i = 0;
    bool negative = false;
    // The sign is consumed here and applied only after from_chars, which does not accept a leading
    // '+'.
    if (i < tok.size() && (tok[i] == '+' || tok[i] == '-')) negative = tok[i++] == '-';
    std::size_t start = i;
    std::size_t digits = 0;
    while (i < tok.size() && is_digit(tok[i])) ++i, ++digits;
    if (i < tok.size() && tok[i] == '.') {
        ++i;
        while (i < tok.size() && is_digit(tok[i])) ++i, ++digits;
    }
    // digits counts integer and fraction digits together, so "." and "-" alone fail while ".5" and
    // "5." pass.
    if (digits == 0) return std::nullopt;
    // The exponent is consumed only when a digit follows the optional sign. Otherwise the 'e'
    // stays part of the unit, so "1e" and "2em" fail as unknown units.
    if (i < tok.size() && (tok[i] == 'e' || tok[i] == 'E')) {
        std::size_t j = i + 1;
        if (j < tok.size() && (tok[j] == '+' || tok[j] == '-')) ++j;
        if (j < tok.size() && is_digit(tok[j])) {
            i = j;
            while (i < tok.size() && is_digit(tok[i])) ++i;
        }
    }
    // A leading "0" does not change the value: "12" becomes "012" and ".5" becomes "0.5".
    std::string number = "0";
    number.append(tok.substr(start, i - start));
    double v = 0;
    auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), v);
    // Rejects out-of-range results such as "1e999", text from_chars does not fully consume, and
    // non-finite values.
    if (ec != std::errc() || ptr != number.data() + number.size() || !std::isfinite(v)) return std::nullopt;
    if (negative) v = -v;
    // The unit is everything after the number. "%" must match exactly, while the angle units
    // ignore case; a space before "%" splits the token and fails.
    std::string_view unit = tok.substr(i);
    if (unit.empty()) return Component{Unit::Number, v};
    if (unit == "%") return Component{Unit::Percent, v};
    if (support::ascii_iequals(unit, "deg")) return Component{Unit::Deg, v};
    if (support::ascii_iequals(unit, "rad")) return Component{Unit::Rad, v};
    if (support::ascii_iequals(unit, "grad")) return Component{Unit::Grad, v};
    if (support::ascii_iequals(unit, "turn")) return Component{Unit::Turn, v};
    return std::nullopt;
}

// The body is the text between the parentheses. A single comma anywhere switches the whole list to
// legacy mode, where commas must separate items and "/" is refused. Without commas, items are
// separated by whitespace and one "/" introduces the alpha.
std::optional<Args> parse_args(std::string_view body) {
    Args args;
    bool has_comma = body.find(',') != std::string_view::npos;
    args.legacy = has_comma;
    bool after_slash = false;
    std::size_t i = 0;
    bool expect_item = true;  // legacy: an item must follow a comma
    while (true) {
        while (i < body.size() && is_css_space(body[i])) ++i;
        if (i >= body.size()) break;
        char c = body[i];
        if (c == ',') {
            // In legacy mode a comma while an item is still expected means a leading comma or
            // ",,".
            if (!has_comma || expect_item) return std::nullopt;
            expect_item = true;
            ++i;
            continue;
        }
        if (c == '/') {
            // A "/" is allowed only in modern mode, only once, and only after at least one item.
            if (has_comma || after_slash || args.items.empty()) return std::nullopt;
            after_slash = true;
            ++i;
            continue;
        }
        std::size_t start = i;
        while (i < body.size() && !is_css_space(body[i]) && body[i] != ',' && body[i] != '/') ++i;
        auto comp = parse_component(body.substr(start, i - start));
        if (!comp) return std::nullopt;
        if (has_comma && !expect_item) return std::nullopt;  // two items without a comma
        expect_item = false;
        if (after_slash) {
            // Only one component may follow the slash; "1 2 3 / 0.5 0.6" fails here.
            if (args.alpha) return std::nullopt;
            args.alpha = comp;
        } else {
            args.items.push_back(*comp);
        }
    }
    if (has_comma && expect_item) return std::nullopt;  // trailing comma
    // A slash with nothing after it, as in "1 2 3 /", is refused.
    if (after_slash && !args.alpha) return std::nullopt;
    // A fourth legacy item becomes the alpha: "1, 2, 3, 0.5" gives items 1, 2, 3 and alpha 0.5.
    // The modern form "1 2 3 4" keeps four items and fails the next check.
    if (has_comma && args.items.size() == 4) {
        args.alpha = args.items.back();
        args.items.pop_back();
    }
    // Every notation takes exactly three components, so callers index items[0] to items[2] without
    // checking.
    if (args.items.size() != 3) return std::nullopt;
    return args;
}

// A component that is a number or a percentage; `percent_scale` is the value of 100%.
std::optional<double> number_or_percent(const Component& c, double percent_scale) {
    // With percent_scale 255, "50%" gives 127.5. Angle units fall to the default and are refused.
    switch (c.unit) {
        case Unit::Number: return c.value;
        case Unit::Percent: return c.value / 100.0 * percent_scale;
        case Unit::None: return 0.0;
        default: return std::nullopt;
    }
}

// Returns degrees; a bare number already counts as degrees. 400grad equals 360deg, hence the 0.9,
// and "0.5turn" gives 180. Percentages fall to the default and are refused.
std::optional<double> hue_degrees(const Component& c) {
    switch (c.unit) {
        case Unit::Number:
        case Unit::Deg: return c.value;
        case Unit::Rad: return c.value * 180.0 / std::numbers::pi;
        case Unit::Grad: return c.value * 0.9;
        case Unit::Turn: return c.value * 360.0;
        case Unit::None: return 0.0;
        default: return std::nullopt;
    }
}

// No alpha means opaque. A percentage scales 100% to 1, so "50%" gives 0.5. The value is not
// clamped here; every caller clamps it.
std::optional<double> alpha_of(const Args& a) {
    if (!a.alpha) return 1.0;
    return number_or_percent(*a.alpha, 1.0);
}

using Vec3 = std::array<double, 3>;
using Mat3 = std::array<Vec3, 3>;

// Row-by-row product of the matrix with a column vector.
Vec3 mul(const Mat3& m, const Vec3& v) {
    return {m[0][0] * v[0] + m[0][1] * v[1] + m[0][2] * v[2], m[1][0] * v[0] + m[1][1] * v[1] + m[1][2] * v[2],
            m[2][0] * v[0] + m[2][1] * v[1] + m[2][2] * v[2]};
}

// kXyzD65ToLinearSrgb turns XYZ into linear sRGB in from_xyz_d65, and kD50ToD65 runs before it in
// from_xyz_d50. The four *ToXyz matrices below take the linearized components of color() spaces
// into XYZ.
constexpr Mat3 kXyzD65ToLinearSrgb = {{{12831.0 / 3959.0, -329.0 / 214.0, -1974.0 / 3959.0},
                                       {-851781.0 / 878810.0, 1648619.0 / 878810.0, 36519.0 / 878810.0},
                                       {705.0 / 12673.0, -2585.0 / 12673.0, 705.0 / 667.0}}};
constexpr Mat3 kD50ToD65 = {{{0.955473421488075, -0.02309845494876471, 0.06325924320057072},
                             {-0.0283697093338637, 1.0099953980813041, 0.021041441191917323},
                             {0.012314014864481998, -0.020507649298898964, 1.330365926242124}}};
constexpr Mat3 kLinearP3ToXyz = {{{608311.0 / 1250200.0, 189793.0 / 714400.0, 198249.0 / 1000160.0},
                                  {35783.0 / 156275.0, 247089.0 / 357200.0, 198249.0 / 2500400.0},
                                  {0.0, 32229.0 / 714400.0, 5220557.0 / 5000800.0}}};
constexpr Mat3 kLinearA98ToXyz = {{{573536.0 / 994567.0, 263643.0 / 1420810.0, 187206.0 / 994567.0},
                                   {591459.0 / 1989134.0, 6239551.0 / 9945670.0, 374412.0 / 4972835.0},
                                   {53769.0 / 1989134.0, 351524.0 / 4972835.0, 4929758.0 / 4972835.0}}};
constexpr Mat3 kLinearProphotoToXyzD50 = {{{0.7977666449006423, 0.13518129740053308, 0.0313477341283922858},
                                           {0.2880748288194013, 0.711835234241873, 0.00008993693872564},
                                           {0.0, 0.0, 0.8251046025104602}}};
constexpr Mat3 kLinearRec2020ToXyz = {
    {{63426534.0 / 99577255.0, 20160776.0 / 139408157.0, 47086771.0 / 278816314.0},
     {26158966.0 / 99577255.0, 472592308.0 / 697040785.0, 8267143.0 / 139408157.0},
     {0.0, 19567812.0 / 697040785.0, 295819943.0 / 278816314.0}}};

// Uses a linear segment below the threshold and a power curve above it. The curve works on the
// magnitude and copysign restores the sign, so negative out-of-gamut values mirror rather than
// yield NaN; 1.0 gives 1.055 - 0.055 = 1.0.
double srgb_encode(double v) {
    double a = std::fabs(v);
    double e = a > 0.0031308 ? 1.055 * std::pow(a, 1.0 / 2.4) - 0.055 : 12.92 * a;
    return std::copysign(e, v);
}

// Inverse curve of srgb_encode with the same sign mirroring, used to linearize display-p3
// components.
double srgb_decode(double v) {
    double a = std::fabs(v);
    double d = a <= 0.04045 ? a / 12.92 : std::pow((a + 0.055) / 1.055, 2.4);
    return std::copysign(d, v);
}

// Each channel is encoded and then clamped on its own, so out-of-gamut colors clip per channel.
Color from_linear_srgb(const Vec3& lin, double alpha) {
    return Color{clamp01(srgb_encode(lin[0])), clamp01(srgb_encode(lin[1])), clamp01(srgb_encode(lin[2])),
                 clamp01(alpha)};
}

Color from_xyz_d65(const Vec3& xyz, double alpha) { return from_linear_srgb(mul(kXyzD65ToLinearSrgb, xyz), alpha); }

Color from_xyz_d50(const Vec3& xyz, double alpha) { return from_xyz_d65(mul(kD50ToD65, xyz), alpha); }

// L sets f1, a and b offset it into f0 and f2, and each is cubed above epsilon or mapped by the
// linear segment below it. kappa*epsilon works out to 8, the threshold on L for y. For L = 100 and
// a = b = 0, f1 = 1, so x, y and z are all 1 and scale to the white vector.
Color from_lab(double l, double a, double b, double alpha) {
    constexpr double kappa = 24389.0 / 27.0;
    constexpr double epsilon = 216.0 / 24389.0;
    constexpr Vec3 white = {0.3457 / 0.3585, 1.0, (1.0 - 0.3457 - 0.3585) / 0.3585};
    double f1 = (l + 16.0) / 116.0;
    double f0 = a / 500.0 + f1;
    double f2 = f1 - b / 200.0;
    double x = f0 * f0 * f0 > epsilon ? f0 * f0 * f0 : (116.0 * f0 - 16.0) / kappa;
    double y = l > kappa * epsilon ? f1 * f1 * f1 : l / kappa;
    double z = f2 * f2 * f2 > epsilon ? f2 * f2 * f2 : (116.0 * f2 - 16.0) / kappa;
    return from_xyz_d50({x * white[0], y * white[1], z * white[2]}, alpha);
}

// a and b offset L into three values that are cubed and mixed into linear sRGB. For L = 1 and a =
// b = 0 all three cubes are 1, and each row sums to about 1, giving white.
Color from_oklab(double l, double a, double b, double alpha) {
    double l_ = l + 0.3963377774 * a + 0.2158037573 * b;
    double m_ = l - 0.1055613458 * a - 0.0638541728 * b;
    double s_ = l - 0.0894841775 * a - 1.2914855480 * b;
    double L = l_ * l_ * l_, M = m_ * m_ * m_, S = s_ * s_ * s_;
    return from_linear_srgb({4.0767416621 * L - 3.3077115913 * M + 0.2309699292 * S,
                             -1.2684380046 * L + 2.6097574011 * M - 0.3413193965 * S,
                             -0.0041960863 * L - 0.7034186147 * M + 1.7076147010 * S},
                            alpha);
}

// h is brought into [0, 360), so -30 becomes 330. For h = 0, s = 1, l = 0.5 the weight a is 0.5,
// and f(0) = 0.5 + 0.5 = 1 while f(8) and f(4) are 0: pure red.
Vec3 hsl_to_rgb(double h, double s, double l) {
    h = std::fmod(h, 360.0);
    if (h < 0) h += 360.0;
    auto f = [&](double n) {
        double k = std::fmod(n + h / 30.0, 12.0);
        double a = s * std::min(l, 1.0 - l);
        return l - a * std::max(-1.0, std::min({k - 3.0, 9.0 - k, 1.0}));
    };
    return {f(0), f(8), f(4)};
}

// Each channel is a number on 0..255 or a percentage of 255, then divided by 255, so "rgb(255 50%
// 0)" gives 1, 0.5, 0.
std::optional<Color> parse_rgb(const Args& a) {
    Vec3 c{};
    for (int i = 0; i < 3; ++i) {
        auto v = number_or_percent(a.items[i], 255.0);
        if (!v) return std::nullopt;
        c[i] = *v / 255.0;
    }
    auto alpha = alpha_of(a);
    if (!alpha) return std::nullopt;
    return Color{clamp01(c[0]), clamp01(c[1]), clamp01(c[2]), clamp01(*alpha)};
}

// Saturation and lightness, or for hwb whiteness and blackness, read a percentage of 100, so "50%"
// and a bare 50 both mean 50. They are then divided into 0..1 and clamped.
std::optional<Color> parse_hsl_like(const Args& a, bool hwb) {
    auto h = hue_degrees(a.items[0]);
    auto s = number_or_percent(a.items[1], 100.0);
    auto l = number_or_percent(a.items[2], 100.0);
    auto alpha = alpha_of(a);
    if (!h || !s || !l || !alpha) return std::nullopt;
    double x = std::clamp(*s / 100.0, 0.0, 1.0);
    double y = std::clamp(*l / 100.0, 0.0, 1.0);
    Vec3 rgb;
    if (!hwb) {
        rgb = hsl_to_rgb(*h, x, y);
    } else if (x + y >= 1.0) {
        double gray = x / (x + y);
        rgb = {gray, gray, gray};
    } else {
        // Otherwise the pure hue is scaled by 1 - x - y and raised by x. For red with whiteness
        // 0.2 and blackness 0.3, channels 1 and 0 become 0.7 and 0.2.
        rgb = hsl_to_rgb(*h, 1.0, 0.5);
        for (double& v : rgb) v = v * (1.0 - x - y) + x;
    }
    return Color{clamp01(rgb[0]), clamp01(rgb[1]), clamp01(rgb[2]), clamp01(*alpha)};
}

std::optional<Color> parse_lab_like(const Args& a, bool oklab, bool polar) {
    // Scale of 100%: for lab, L is 100 and a and b are 125, with chroma 150 for lch; for oklab and
    // oklch, L is 1 and a, b and chroma are 0.4. So "oklch(50% 100% 0)" gives L 0.5 and chroma
    // 0.4.
    double l_scale = oklab ? 1.0 : 100.0;
    double ab_scale = oklab ? 0.4 : (polar ? 150.0 : 125.0);
    auto l = number_or_percent(a.items[0], l_scale);
    auto x = number_or_percent(a.items[1], ab_scale);
    auto alpha = alpha_of(a);
    if (!l || !x || !alpha) return std::nullopt;
    double la = 0, lb = 0;
    if (polar) {
        auto h = hue_degrees(a.items[2]);
        if (!h) return std::nullopt;
        // Negative chroma becomes 0. Hue and chroma turn into a and b as polar coordinates: chroma
        // 0.4 at 90 degrees gives a near 0 and b of 0.4.
        double chroma = std::max(0.0, *x);
        double rad = *h * std::numbers::pi / 180.0;
        la = chroma * std::cos(rad);
        lb = chroma * std::sin(rad);
    } else {
        auto y = number_or_percent(a.items[2], ab_scale);
        if (!y) return std::nullopt;
        la = *x;
        lb = *y;
    }
    return oklab ? from_oklab(*l, la, lb, *alpha) : from_lab(*l, la, lb, *alpha);
}

// For a body such as "display-p3 1 0 0 / 0.5", the first word names the space and the rest is
// parsed as modern arguments, each a number or a percentage of 1.
std::optional<Color> parse_color_function(std::string_view body) {
    while (!body.empty() && is_css_space(body.front())) body.remove_prefix(1);
    std::size_t n = 0;
    while (n < body.size() && !is_css_space(body[n])) ++n;
    std::string_view space = body.substr(0, n);
    auto args = parse_args(body.substr(n));
    // The comma form is refused for color(); the space name itself has no check until the
    // comparisons below.
    if (!args || args->legacy) return std::nullopt;
    Vec3 c{};
    for (int i = 0; i < 3; ++i) {
        auto v = number_or_percent(args->items[i], 1.0);
        if (!v) return std::nullopt;
        c[i] = *v;
    }
    auto alpha = alpha_of(*args);
    if (!alpha) return std::nullopt;
    auto each = [&](auto f) { return Vec3{f(c[0]), f(c[1]), f(c[2])}; };
    // srgb components are taken as already encoded and are only clamped.
    if (support::ascii_iequals(space, "srgb")) return Color{clamp01(c[0]), clamp01(c[1]), clamp01(c[2]), clamp01(*alpha)};
    if (support::ascii_iequals(space, "srgb-linear")) return from_linear_srgb(c, *alpha);
    // display-p3 is linearized with the sRGB curve, then taken through its matrix into XYZ D65.
    if (support::ascii_iequals(space, "display-p3")) return from_xyz_d65(mul(kLinearP3ToXyz, each(srgb_decode)), *alpha);
    // a98-rgb linearizes with a power of 563/256 on the magnitude, keeping the sign.
    if (support::ascii_iequals(space, "a98-rgb"))
        return from_xyz_d65(
            mul(kLinearA98ToXyz, each([](double v) { return std::copysign(std::pow(std::fabs(v), 563.0 / 256.0), v); })),
            *alpha);
    // prophoto-rgb is linear below 16/512, divided by 16 there, and uses power 1.8 above; its
    // matrix lands in D50, hence from_xyz_d50.
    if (support::ascii_iequals(space, "prophoto-rgb"))
        return from_xyz_d50(mul(kLinearProphotoToXyzD50, each([](double v) {
                                    double x = std::fabs(v);
                                    return x <= 16.0 / 512.0 ? v / 16.0 : std::copysign(std::pow(x, 1.8), v);
                                })),
                            *alpha);
    // rec2020 divides by 4.5 below beta*4.5 and inverts the power curve above it.
    if (support::ascii_iequals(space, "rec2020"))
        return from_xyz_d65(mul(kLinearRec2020ToXyz, each([](double v) {
                                    constexpr double alpha_ = 1.09929682680944, beta = 0.018053968510807;
                                    double x = std::fabs(v);
                                    if (x < beta * 4.5) return v / 4.5;
                                    return std::copysign(std::pow((x + alpha_ - 1.0) / alpha_, 1.0 / 0.45), v);
                                })),
                            *alpha);
    // A plain "xyz" is read as D65.
    if (support::ascii_iequals(space, "xyz") || support::ascii_iequals(space, "xyz-d65")) return from_xyz_d65(c, *alpha);
    if (support::ascii_iequals(space, "xyz-d50")) return from_xyz_d50(c, *alpha);
    return std::nullopt;
}

// s is non-empty and ends in ')' when parse_trimmed calls this. The name is everything before the
// first '(', so "rgb (" leaves a trailing space in the name and no function matches.
std::optional<Color> parse_function(std::string_view s) {
    std::size_t open = s.find('(');
    if (open == std::string_view::npos || s.back() != ')') return std::nullopt;
    std::string_view name = s.substr(0, open);
    std::string_view body = s.substr(open + 1, s.size() - open - 2);
    // The body excludes both outer parentheses; any parenthesis inside it, nested or stray, is
    // refused.
    if (body.find_first_of("()") != std::string_view::npos) return std::nullopt;
    if (support::ascii_iequals(name, "color")) return parse_color_function(body);
    auto args = parse_args(body);
    if (!args) return std::nullopt;
    // rgb and rgba, like hsl and hsla, are aliases; each accepts both the legacy and the modern
    // form, with or without alpha.
    if (support::ascii_iequals(name, "rgb") || support::ascii_iequals(name, "rgba")) return parse_rgb(*args);
    if (support::ascii_iequals(name, "hsl") || support::ascii_iequals(name, "hsla")) return parse_hsl_like(*args, false);
    if (args->legacy) return std::nullopt;  // the newer notations have no comma form
    if (support::ascii_iequals(name, "hwb")) return parse_hsl_like(*args, true);
    if (support::ascii_iequals(name, "lab")) return parse_lab_like(*args, false, false);
    if (support::ascii_iequals(name, "lch")) return parse_lab_like(*args, false, true);
    if (support::ascii_iequals(name, "oklab")) return parse_lab_like(*args, true, false);
    if (support::ascii_iequals(name, "oklch")) return parse_lab_like(*args, true, true);
    return std::nullopt;
}

// Only a '#' prefix leads to hex, and any other text not ending in ')' is tried as a name, so "12"
// or "#" simply fail.
std::optional<Color> parse_trimmed(std::string_view s) {
    if (s.empty()) return std::nullopt;
    if (s.front() == '#') return parse_hex(s.substr(1));
    if (s.back() == ')') return parse_function(s);
    return parse_named(s);
}

}  // namespace

// Trimming happens here, so "  red\n" parses, while the error message quotes the text as given,
// untrimmed.
support::Result<renderer_core::Color> parse_color(std::string_view text) {
    if (auto c = parse_trimmed(trim(text))) return *c;
    std::string msg = "invalid color '";
    msg += text;
    msg += '\'';
    return std::unexpected(std::move(msg));
}

}  // namespace engine
