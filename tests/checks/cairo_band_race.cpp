// Two bands drawn with cairo on two threads into the same rows of one image
// surface, with nothing ordering them: the fault the ThreadSanitizer build
// is there to find. ThreadSanitizer sees no access inside the uninstrumented
// libraries except through the C library calls it intercepts, so each route
// writes the rows with one of them: "fill" fills a curved shape, whose opaque
// spans cairo's own span filler writes into an 8-bit surface with memset;
// "copy" copies an image over the rows, which pixman does with memcpy.
// "recycle" is the control: each band clips and fills on a surface of its
// own, so only cairo's recycled clips pass between the threads, which is no
// race. Exits 0 only when nothing stopped it.

#include <cairo.h>

#include <cstdint>
#include <cstdio>
#include <string_view>
#include <thread>
#include <vector>

namespace {

constexpr int kWidth = 256;
constexpr int kRows = 64;

void fill_band(cairo_surface_t* rows, double shift) {
    cairo_t* cr = cairo_create(rows);
    cairo_set_source_rgba(cr, 0, 0, 0, 1);
    for (int i = 0; i < 50; ++i) {
        cairo_arc(cr, kWidth / 2 + shift, kRows / 2, kRows / 2 - 1.7, 0, 6.2832);
        cairo_fill(cr);
    }
    cairo_destroy(cr);
}

void copy_band(cairo_surface_t* rows, double shade) {
    cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_A8, kWidth, kRows);
    cairo_t* painter = cairo_create(image);
    cairo_set_source_rgba(painter, 0, 0, 0, shade);
    cairo_paint(painter);
    cairo_destroy(painter);
    cairo_t* cr = cairo_create(rows);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_surface(cr, image, 0, 0);
    for (int i = 0; i < 50; ++i) cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_destroy(image);
}

void recycle_clips(cairo_surface_t*, double) {
    cairo_surface_t* own = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kWidth, kRows);
    for (int i = 0; i < 500; ++i) {
        cairo_t* cr = cairo_create(own);
        cairo_rectangle(cr, 0, 8, kWidth, 16);
        cairo_clip(cr);
        cairo_save(cr);
        cairo_rectangle(cr, 1.5, 9.5, 30, 30);
        cairo_fill(cr);
        cairo_restore(cr);
        cairo_destroy(cr);
    }
    cairo_surface_destroy(own);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view route = argc > 1 ? argv[1] : "";
    if (route != "fill" && route != "copy" && route != "recycle") {
        std::fputs("usage: cairo_band_race fill|copy|recycle\n", stderr);
        return 2;
    }
    const int stride = cairo_format_stride_for_width(CAIRO_FORMAT_A8, kWidth);
    std::vector<std::uint8_t> pixels(std::size_t(stride) * kRows, 0x80);
    cairo_surface_t* rows =
        cairo_image_surface_create_for_data(pixels.data(), CAIRO_FORMAT_A8, kWidth, kRows, stride);
    auto band = route == "fill" ? fill_band : route == "copy" ? copy_band : recycle_clips;
    std::thread first(band, rows, 0.25);
    std::thread second(band, rows, 0.75);
    first.join();
    second.join();
    cairo_surface_destroy(rows);
    std::puts("both bands drawn");
    return 0;
}
