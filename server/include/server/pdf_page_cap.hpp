#pragma once
// The one page cap of every PDF the program writes (render-pdf and the PDF
// export): every page's scene is held until the document is drawn, so a
// longer list is refused before anything is evaluated rather than met by
// memory running out.

#include <cstddef>
#include <string>

#include <fmt/format.h>

namespace server {

inline constexpr std::size_t kMaxPdfPages = 1'000'000;

// "{} frames are too many for one PDF document (at most {} pages)".
inline std::string too_many_pdf_pages(std::size_t frames) {
    return fmt::format("{} frames are too many for one PDF document (at most {} pages)", frames, kMaxPdfPages);
}

}  // namespace server
