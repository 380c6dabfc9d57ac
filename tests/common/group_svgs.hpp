#pragma once
// Small SVG documents of each kind librsvg 2.54 draws through a surface of
// its own (translucent elements, filters, masks, clip paths, blend modes,
// nested opacity, translucent text and embedded images), plus plain ones.
// Turned, mirrored or skewed, each such document used to abort the process
// (librsvg panics on the surface) or lose the element.

#include <string>
#include <vector>

namespace test_common {

struct GroupSvg {
    std::string what;
    std::string text;
};

// A 2 x 2 opaque PNG (red, green / blue, white), as a data: URL.
inline const char* kTinyPngUrl =
    "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAEklEQVR4nGP4z8DAAMIM/4EAAB/uBfsL2WiLAAAAAElFTkSuQmCC";

// Each document is 100 x 60 units.
inline std::vector<GroupSvg> group_svgs() {
    const std::string head = R"svg(<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" width="100" height="60">)svg";
    const std::string back = R"svg(<rect x="5" y="5" width="90" height="50" fill="#3060c0"/>)svg";
    return {
        {"translucent circle", head + back + R"svg(<circle cx="50" cy="30" r="22" fill="#e03020" opacity="0.6"/></svg>)svg"},
        {"blurred shadow", head + R"svg(<filter id="b"><feGaussianBlur stdDeviation="3"/></filter>)svg" + back +
                               R"svg(<rect x="20" y="15" width="50" height="30" fill="#000" filter="url(#b)"/></svg>)svg"},
        {"mask", head + R"svg(<mask id="m"><rect x="0" y="0" width="60" height="60" fill="#fff"/></mask>)svg" + back +
                     R"svg(<rect x="10" y="10" width="80" height="40" fill="#20a040" mask="url(#m)"/></svg>)svg"},
        {"clip path", head + R"svg(<clipPath id="c" clipPathUnits="objectBoundingBox"><circle cx="0.5" cy="0.5" r="0.5"/></clipPath>)svg" +
                          back + R"svg(<rect x="10" y="10" width="80" height="40" fill="#f0c000" clip-path="url(#c)"/></svg>)svg"},
        {"gradient", head + R"svg(<linearGradient id="g"><stop offset="0" stop-color="#f00"/><stop offset="1" stop-color="#00f" stop-opacity="0.3"/></linearGradient>)svg" +
                         R"svg(<rect x="5" y="5" width="90" height="50" fill="url(#g)"/></svg>)svg"},
        {"nested opacity", head + back + R"svg(<g opacity="0.7"><rect x="15" y="10" width="40" height="40" fill="#fff"/>)svg"
                                         R"svg(<g opacity="0.5" transform="rotate(30 60 30)"><rect x="45" y="15" width="30" height="30" fill="#000"/></g></g></svg>)svg"},
        {"blend mode", head + back + R"svg(<circle cx="50" cy="30" r="20" fill="#ff0" style="mix-blend-mode:multiply"/></svg>)svg"},
        {"translucent text", head + back + R"svg(<text x="10" y="40" font-family="sans-serif" font-size="24" fill="#fff" opacity="0.8">Turn</text></svg>)svg"},
        {"embedded image", head + back + R"svg(<image x="20" y="10" width="60" height="40" opacity="0.5" preserveAspectRatio="none" xlink:href=")svg" +
                               std::string(kTinyPngUrl) + R"svg("/></svg>)svg"},
        {"plain shapes", head + back + R"svg(<circle cx="50" cy="30" r="22" fill="#e03020"/></svg>)svg"},
    };
}

}  // namespace test_common
