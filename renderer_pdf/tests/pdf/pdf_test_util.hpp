#pragma once
// Scene builders and PDF inspection for the PDF renderer's tests. Documents
// are checked with the command-line tools of qpdf and poppler-utils.

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/scene_builders.hpp"
#include "renderer_core/scene.hpp"
#include "renderer_pdf/render_pdf.hpp"
#include "support/temp_dir.hpp"

namespace pdf_test {

using namespace renderer_core;
using namespace test_common;

inline SceneNode image(double x, double y, double w, double h, std::string path, double alpha = 1) {
    ImageNode i;
    i.x = x;
    i.y = y;
    i.width = w;
    i.height = h;
    i.alpha = alpha;
    i.path = SharedString(path);
    return SceneNode{0, i};
}

inline std::vector<std::uint8_t> render_ok(const std::vector<Scene>& scenes) {
    auto pdf = renderer_pdf::render_pdf(scenes);
    if (!pdf) ADD_FAILURE() << "render_pdf failed: " << pdf.error();
    return pdf ? *pdf : std::vector<std::uint8_t>{};
}

// A temporary directory for one test, removed with it.
class WorkDir {
public:
    WorkDir() : dir_(*support::create_temp_dir("quillspar-pdf-test-")) {}
    ~WorkDir() { support::remove_tree_quietly(dir_); }
    WorkDir(const WorkDir&) = delete;
    WorkDir& operator=(const WorkDir&) = delete;
    std::filesystem::path path(const std::string& name) const { return dir_ / name; }
    std::filesystem::path write(const std::string& name, const std::vector<std::uint8_t>& bytes) const {
        const auto p = path(name);
        std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        return p;
    }

private:
    std::filesystem::path dir_;
};

struct CommandResult {
    int status = -1;
    std::string output;  // standard output and standard error
};

// Runs a command line built from our own temporary paths only.
inline CommandResult run(const std::string& command) {
    CommandResult r;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return r;
    std::array<char, 4096> buf{};
    std::size_t n = 0;
    while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) r.output.append(buf.data(), n);
    r.status = pclose(pipe);
    return r;
}

inline std::string quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

// The document with every stream uncompressed and one object per block
// (qpdf's QDF form), as text.
inline std::string qdf_text(const WorkDir& dir, const std::filesystem::path& pdf) {
    const auto out = dir.path("qdf.pdf");
    const CommandResult r =
        run("qpdf --qdf --object-streams=disable " + quoted(pdf) + " " + quoted(out));
    EXPECT_EQ(r.status, 0) << r.output;
    std::ifstream in(out, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The content stream of page `page` (from 1) in QDF text.
inline std::string page_content(const std::string& qdf, int page = 1) {
    const auto marker = qdf.find("%% Contents for page " + std::to_string(page) + "\n");
    if (marker == std::string::npos) return {};
    const auto start = qdf.find("stream\n", marker);
    const auto end = qdf.find("endstream", start);
    if (start == std::string::npos || end == std::string::npos) return {};
    return qdf.substr(start + 7, end - start - 7);
}

// The content of the first page of a document of those scenes.
inline std::string first_page_content(const std::vector<Scene>& scenes) {
    WorkDir dir;
    return page_content(qdf_text(dir, dir.write("doc.pdf", render_ok(scenes))));
}

inline std::size_t count(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
    return n;
}

inline std::size_t count_matches(const std::string& text, const std::string& pattern) {
    const std::regex re(pattern);
    return std::size_t(std::distance(std::sregex_iterator(text.begin(), text.end(), re), std::sregex_iterator()));
}

// Page sizes as pdfinfo reports them ("W x H"), page by page.
inline std::vector<std::string> page_sizes(const std::filesystem::path& pdf) {
    const CommandResult r = run("pdfinfo -f 1 -l 10000 " + quoted(pdf));
    EXPECT_EQ(r.status, 0) << r.output;
    std::vector<std::string> sizes;
    const std::regex re(R"(Page +\d+ size: +([0-9.e+]+ x [0-9.e+]+) pts)");
    for (std::sregex_iterator it(r.output.begin(), r.output.end(), re), end; it != end; ++it) {
        sizes.push_back((*it)[1]);
    }
    return sizes;
}

inline void expect_valid(const std::filesystem::path& pdf) {
    const CommandResult r = run("qpdf --check " + quoted(pdf));
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("No syntax or stream encoding errors"), std::string::npos) << r.output;
}

// An 8-bit RGB raster (PPM P6, or PGM P5 as grey).
struct Raster {
    int width = 0, height = 0, channels = 3;
    std::vector<std::uint8_t> data;
    std::array<int, 3> rgb(int x, int y) const {
        const std::size_t i = (std::size_t(y) * std::size_t(width) + std::size_t(x)) * std::size_t(channels);
        if (channels == 1) return {data[i], data[i], data[i]};
        return {data[i], data[i + 1], data[i + 2]};
    }
};

inline std::optional<Raster> read_pnm(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::string magic;
    int maxval = 0;
    Raster r;
    in >> magic >> r.width >> r.height >> maxval;
    if (!in || (magic != "P6" && magic != "P5") || maxval != 255) return std::nullopt;
    in.get();
    r.channels = magic == "P6" ? 3 : 1;
    r.data.resize(std::size_t(r.width) * std::size_t(r.height) * std::size_t(r.channels));
    in.read(reinterpret_cast<char*>(r.data.data()), std::streamsize(r.data.size()));
    if (!in) return std::nullopt;
    return r;
}

// Page `page` (from 1) rasterised by poppler at 72 dpi: one pixel per point.
inline std::optional<Raster> rasterise(const WorkDir& dir, const std::filesystem::path& pdf, int page = 1) {
    const auto stem = dir.path("page" + std::to_string(page));
    const CommandResult r = run("pdftoppm -r 72 -singlefile -f " + std::to_string(page) + " -l " +
                                std::to_string(page) + " " + quoted(pdf) + " " + quoted(stem));
    EXPECT_EQ(r.status, 0) << r.output;
    return read_pnm(stem.string() + ".ppm");
}

// Image XObjects as pdfimages lists them: (type, object number) per use.
struct ListedImage {
    int page;
    std::string type;  // "image" or "smask"
    int width, height;
    int object;
};

inline std::vector<ListedImage> list_images(const std::filesystem::path& pdf) {
    const CommandResult r = run("pdfimages -list " + quoted(pdf));
    EXPECT_EQ(r.status, 0) << r.output;
    std::vector<ListedImage> images;
    const std::regex re(R"(^\s*(\d+)\s+\d+\s+(image|smask|mask|stencil)\s+(\d+)\s+(\d+)\s+\S+\s+\d+\s+\d+\s+\S+\s+\S+\s+(\d+)\s+\d+)");
    std::istringstream lines(r.output);
    std::string line;
    while (std::getline(lines, line)) {
        std::smatch m;
        if (std::regex_search(line, m, re)) {
            images.push_back({std::stoi(m[1]), m[2], std::stoi(m[3]), std::stoi(m[4]), std::stoi(m[5])});
        }
    }
    return images;
}

}  // namespace pdf_test
