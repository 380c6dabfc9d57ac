#include "image_offscreen.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "memory/offscreen_memory.hpp"
#include "raster_canvas.hpp"
#include "renderer_draw/cairo_path.hpp"
#include "renderer_draw/pixel_surface.hpp"
#include "renderer_draw/svg_draw.hpp"
#include "renderer_raster/frame_caps.hpp"
#include "renderer_raster/render_error.hpp"

namespace renderer_raster {

using renderer_draw::DeviceBox;
using renderer_draw::to_cairo_matrix;

namespace {

// The largest side of one part of an offscreen, in pixels.
constexpr std::int64_t kPartSide = 4096;
// The most pixels of one offscreen: a box seen with more node units is
// rendered at fewer pixels than units.
constexpr double kMostPixels = double(std::uint64_t{1} << 24);

// The side of an offscreen of node units for a box side: its ceiling,
// saturated to u32, at least 1; 0 when it passes the row limit.
double offscreen_side(float side) {
    const float c = std::ceil(side);
    if (c > float(max_frame_width)) return 0;
    if (!(c >= 1.0f)) return 1;
    return c >= 4294967296.0f ? 4294967295.0 : double(std::uint32_t(c));
}

// Node units to image pixels of a raster source, or to the document's
// placement of an SVG one (draw_svg stretches its natural size itself).
Affine image_to_node(const OffscreenSource& s) {
    const Affine offset = Affine::translate(s.box.offset_x, s.box.offset_y);
    return s.raster ? offset * Affine::scale(s.box.scale_x, s.box.scale_y) : offset;
}

std::int64_t part_side(const OffscreenPlan& p) { return kPartSide * p.step; }

// Memory an offscreen cannot have fails the frame, as every paint's does
// (raster_memory.hpp): no image drops out of a frame silently.
void check_memory(cairo_status_t status) {
    if (status == CAIRO_STATUS_NO_MEMORY) throw RenderError("offscreen pixmap");
}

}  // namespace

OffscreenPlan plan_offscreen(const OffscreenSource& source, const Affine& t, const DeviceBox& seen) {
    if (!(std::clamp(double(source.opacity), 0.0, 1.0) > 0.0)) return {};  // also not-a-number
    const double ow = offscreen_side(source.box.width), oh = offscreen_side(source.box.height);
    if (ow == 0 || oh == 0 || !image_to_node(source).is_drawable()) return {};
    cairo_matrix_t m = to_cairo_matrix(t);
    if (cairo_matrix_invert(&m) != CAIRO_STATUS_SUCCESS) return {};
    double min_x = INFINITY, min_y = INFINITY, max_x = -INFINITY, max_y = -INFINITY;
    for (auto [x, y] : {std::pair{seen.x0, seen.y0}, {seen.x1, seen.y0}, {seen.x1, seen.y1}, {seen.x0, seen.y1}}) {
        cairo_matrix_transform_point(&m, &x, &y);
        min_x = std::min(min_x, x);
        min_y = std::min(min_y, y);
        max_x = std::max(max_x, x);
        max_y = std::max(max_y, y);
    }
    // One unit of margin keeps every sample the device can take inside.
    const double x0 = std::max(0.0, std::floor(min_x) - 1), y0 = std::max(0.0, std::floor(min_y) - 1);
    const double x1 = std::min(ow, std::ceil(max_x) + 1), y1 = std::min(oh, std::ceil(max_y) + 1);
    if (!(x0 < x1 && y0 < y1)) return {};
    OffscreenPlan p;
    p.x = std::int64_t(x0);
    p.y = std::int64_t(y0);
    p.width = std::int64_t(x1 - x0);
    p.height = std::int64_t(y1 - y0);
    const double units = double(p.width) * double(p.height);
    p.step = units > kMostPixels ? std::int64_t(std::ceil(std::sqrt(units / kMostPixels))) : 1;
    p.box_w = ow;
    p.box_h = oh;
    const std::size_t pw = std::size_t((p.width + p.step - 1) / p.step), ph = std::size_t((p.height + p.step - 1) / p.step);
    p.bytes = pw * ph * 4;
    return p;
}

std::shared_ptr<const ImageOffscreen> render_offscreen(const OffscreenSource& source, const OffscreenPlan& plan) {
    auto out = std::make_shared<ImageOffscreen>();
    out->plan = plan;
    if (!plan.draws()) return out;
    const double op = std::clamp(double(source.opacity), 0.0, 1.0);
    const cairo_matrix_t to_node = to_cairo_matrix(image_to_node(source));
    const std::int64_t side = part_side(plan), step = plan.step;
    const std::int64_t right = plan.x + plan.width, bottom = plan.y + plan.height;
    for (std::int64_t y = plan.y; y < bottom; y += side) {
        for (std::int64_t x = plan.x; x < right; x += side) {
            const std::int64_t w = std::min(side, right - x), h = std::min(side, bottom - y);
            const int pw = int((w + step - 1) / step), ph = int((h + step - 1) / step);
            renderer_draw::CairoSurface surface = take_offscreen(pw, ph);
            if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) throw RenderError("offscreen pixmap");
            {
                renderer_draw::CairoContext ocr(cairo_create(surface.get()));
                check_memory(cairo_status(ocr.get()));
                cairo_matrix_t from_node, om;
                cairo_matrix_init_scale(&from_node, 1.0 / double(step), 1.0 / double(step));
                cairo_matrix_translate(&from_node, -double(x), -double(y));
                cairo_matrix_multiply(&om, &to_node, &from_node);
                cairo_set_matrix(ocr.get(), &om);
                bool drawn = true;
                if (source.raster) {
                    fill_with_image(ocr.get(), *source.raster);
                } else {
                    drawn = renderer_draw::draw_svg(*source.svg, ocr.get(), double(source.svg_width) * source.box.scale_x,
                                                    double(source.svg_height) * source.box.scale_y)
                                .has_value();
                }
                // Out of memory fails the frame; a document that cannot be
                // drawn otherwise draws nothing.
                check_memory(cairo_status(ocr.get()));
                if (!drawn || cairo_status(ocr.get()) != CAIRO_STATUS_SUCCESS) {
                    out->parts.clear();
                    return out;
                }
                // The opacity goes into the offscreen and the box is filled
                // with it: cairo composites a paint with alpha under a clip
                // wrongly next to the far edge of a 32,767-pixel tile.
                if (op < 1.0) {
                    cairo_identity_matrix(ocr.get());
                    cairo_set_operator(ocr.get(), CAIRO_OPERATOR_DEST_IN);
                    cairo_paint_with_alpha(ocr.get(), op);
                    check_memory(cairo_status(ocr.get()));
                }
            }
            cairo_surface_flush(surface.get());
            out->parts.push_back({std::move(surface), x, y, w, h});
        }
    }
    return out;
}

void draw_offscreen(cairo_t* cr, const ImageOffscreen& o) {
    const OffscreenPlan& plan = o.plan;
    const std::int64_t side = part_side(plan);
    const bool split = plan.width > side || plan.height > side;
    const std::int64_t right = plan.x + plan.width, bottom = plan.y + plan.height;
    // Parts on the region's edge reach beyond it, where only the box clips.
    const double beyond = 64;
    for (const ImageOffscreen::Part& part : o.parts) {
        cairo_matrix_t from_node;
        cairo_matrix_init_scale(&from_node, 1.0 / double(plan.step), 1.0 / double(plan.step));
        cairo_matrix_translate(&from_node, -double(part.x), -double(part.y));
        // A surface of the band's own over the shared pixels: cairo objects
        // are not shared between threads.
        cairo_surface_t* pixels = part.surface.get();
        const renderer_draw::CairoSurface own = renderer_draw::surface_over_pixels(
            {cairo_image_surface_get_data(pixels), std::uint32_t(cairo_image_surface_get_width(pixels)),
             std::uint32_t(cairo_image_surface_get_height(pixels)), false});
        if (!own) throw RenderError("offscreen pixmap");
        renderer_draw::CairoPattern pattern(cairo_pattern_create_for_surface(own.get()));
        cairo_pattern_set_filter(pattern.get(), CAIRO_FILTER_NEAREST);
        cairo_pattern_set_extend(pattern.get(), CAIRO_EXTEND_PAD);
        cairo_pattern_set_matrix(pattern.get(), &from_node);
        cairo_save(cr);
        if (split) {
            // Each device pixel from the one part its centre lies in: parts
            // meet without a seam and paint no pixel twice.
            const double x0 = part.x == plan.x ? double(part.x) - beyond : double(part.x);
            const double y0 = part.y == plan.y ? double(part.y) - beyond : double(part.y);
            const double x1 = part.x + part.width == right ? double(right) + beyond : double(part.x + part.width);
            const double y1 = part.y + part.height == bottom ? double(bottom) + beyond : double(part.y + part.height);
            cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
            cairo_new_path(cr);
            add_rectangle(cr, x0, y0, x1 - x0, y1 - y0);
            cairo_clip(cr);
            cairo_set_antialias(cr, CAIRO_ANTIALIAS_DEFAULT);
        }
        cairo_set_source(cr, pattern.get());
        cairo_new_path(cr);
        add_rectangle(cr, 0, 0, plan.box_w, plan.box_h);
        cairo_fill(cr);
        cairo_restore(cr);
    }
}

namespace {

bool same_box(const renderer_draw::ImageBox& a, const renderer_draw::ImageBox& b) {
    return a.scale_x == b.scale_x && a.scale_y == b.scale_y && a.offset_x == b.offset_x && a.offset_y == b.offset_y &&
           a.width == b.width && a.height == b.height;
}

bool same_source(const OffscreenSource& a, const OffscreenSource& b) {
    return a.raster == b.raster && a.svg == b.svg && a.svg_width == b.svg_width && a.svg_height == b.svg_height &&
           same_box(a.box, b.box) && a.opacity == b.opacity;
}

class KeptOffscreens {
public:
    KeptOffscreens() { renderer_core::add_image_cache_clear_hook(&release_kept_offscreens); }

    std::shared_ptr<const ImageOffscreen> find(const OffscreenSource& source, const OffscreenPlan& plan,
                                               const std::shared_ptr<const void>& owner) {
        if (!owner) return {};
        std::lock_guard lock(mutex_);
        for (Entry& e : entries_) {
            if (e.offscreen->plan == plan && same_source(e.source, source) && e.owner.lock() == owner) {
                e.used = ++uses_;
                return e.offscreen;
            }
        }
        return {};
    }

    void keep(const OffscreenSource& source, const std::shared_ptr<const void>& owner,
              const std::shared_ptr<const ImageOffscreen>& offscreen) {
        const std::size_t size = offscreen->plan.bytes;
        if (!owner || offscreen->parts.empty() || size > kKeptOffscreenBytes) return;
        std::vector<Entry> dropped;  // let go of outside the lock
        std::lock_guard lock(mutex_);
        for (const Entry& e : entries_)
            if (e.offscreen->plan == offscreen->plan && same_source(e.source, source) && e.owner.lock() == owner) return;
        // Those whose image has gone are never found again: they give back
        // their room in the process's bound at once.
        for (auto it = entries_.begin(); it != entries_.end();) it = it->owner.expired() ? drop(it, dropped) : it + 1;
        // Then the least recently used, until this one fits within this
        // cache's bounds and the process's.
        while (bytes_ + size > kKeptOffscreenBytes || entries_.size() >= kMostEntries || !ledger_.add(size)) {
            if (entries_.empty()) return;
            drop(std::min_element(entries_.begin(), entries_.end(),
                                  [](const Entry& a, const Entry& b) { return a.used < b.used; }),
                 dropped);
        }
        entries_.push_back({source, owner, offscreen, ++uses_});
        bytes_ += size;
    }

    void clear() {
        std::vector<Entry> dropped;
        std::lock_guard lock(mutex_);
        ledger_.remove(bytes_);
        dropped.swap(entries_);
        bytes_ = 0;
    }

private:
    struct Entry {
        OffscreenSource source;
        std::weak_ptr<const void> owner;
        std::shared_ptr<const ImageOffscreen> offscreen;
        std::uint64_t used = 0;
    };
    static constexpr std::size_t kMostEntries = 64;

    // Moves the entry to `dropped`; the one after it.
    std::vector<Entry>::iterator drop(std::vector<Entry>::iterator it, std::vector<Entry>& dropped) {
        bytes_ -= it->offscreen->plan.bytes;
        ledger_.remove(it->offscreen->plan.bytes);
        dropped.push_back(std::move(*it));
        return entries_.erase(it);
    }

    // What is kept here counts in the one bound of kept raster memory.
    KeptLedger& ledger_ = kept_raster_bytes();
    std::mutex mutex_;
    std::vector<Entry> entries_;
    std::size_t bytes_ = 0;
    std::uint64_t uses_ = 0;
};

KeptOffscreens& kept() {
    static KeptOffscreens* k = new KeptOffscreens();  // used until the process ends
    return *k;
}

}  // namespace

std::shared_ptr<const ImageOffscreen> find_kept_offscreen(const OffscreenSource& source, const OffscreenPlan& plan,
                                                          const std::shared_ptr<const void>& owner) {
    return kept().find(source, plan, owner);
}

void keep_offscreen(const OffscreenSource& source, const std::shared_ptr<const void>& owner,
                    const std::shared_ptr<const ImageOffscreen>& offscreen) {
    kept().keep(source, owner, offscreen);
}

void release_kept_offscreens() { kept().clear(); }

}  // namespace renderer_raster
