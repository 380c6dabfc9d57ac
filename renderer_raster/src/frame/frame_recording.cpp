/*
 * Records a frame's paints once and replays them band by band. RecordingCanvas stands in for the
 * walker's canvas and appends one RecordedPaint per fill, stroke, image, SVG, clip and clip end,
 * each with the transform current at that point and, with culling on, the device box it may touch.
 * Paths, area outlines, images and clip rects go to side lists and are referred to by index.
 * replay then walks that list for one band, skips paints whose box misses the band and whole clip
 * groups whose clip does, and hands the rest to a RasterCanvas. Recordings are taken from and
 * given back to a process-wide pool, so their lists keep their capacity from frame to frame.
 */
#include "frame_recording.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

#include "area_fill.hpp"
#include "kept_memory.hpp"
#include "paint_scratch.hpp"
#include "raster_canvas.hpp"
#include "renderer_draw/paint_reach.hpp"
#include "renderer_draw/scene_walker.hpp"

namespace renderer_raster {

using renderer_draw::DeviceBox;
using renderer_draw::to_cairo_matrix;

namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
// Infinite bounds meet any band, so a paint recorded with culling off is replayed in every band.
constexpr DeviceBox everywhere{-inf, -inf, inf, inf};

// The smallest box that holds both boxes. It merges an image's own pixels with the area of its
// offscreen.
DeviceBox joined(const DeviceBox& a, const DeviceBox& b) {
    return {std::min(a.x0, b.x0), std::min(a.y0, b.y0), std::max(a.x1, b.x1), std::max(a.y1, b.y1)};
}

// The walker's canvas for a frame: it keeps the paints, placed, instead of
// drawing them.
class RecordingCanvas final : public Canvas {
public:
    // The walk starts at `scale` pixels per unit. The frame box spans the whole frame in device
    // pixels, and with culling on, paints wholly outside it are dropped.
    RecordingCanvas(FrameRecording& out, float scale, std::uint32_t width, std::uint32_t height, Culling culling)
        : out_(out), transforms_(Affine::scale(scale, scale)), frame_{0, 0, double(width), double(height)},
          cull_(culling == Culling::On) {}

    const CanvasRules& rules() const override { return raster_rules(); }
    bool push_transform(const Affine& local) override { return transforms_.push(local); }
    void pop_transform() override { transforms_.pop(); }

    // The corners go through the full affine (x' = a·x + c·y + e, y' = b·x + d·y + f), so a
    // rotated clip is bounded by its whole turned rectangle.
    bool push_clip_rect(float left, float top, float right, float bottom) override {
        const Affine& c = transforms_.current();
        double min_x = inf, min_y = inf, max_x = -inf, max_y = -inf;
        for (auto [x, y] : {std::pair{left, top}, {right, top}, {right, bottom}, {left, bottom}}) {
            const double px = double(c.a) * x + double(c.c) * y + c.e;
            const double py = double(c.b) * x + double(c.d) * y + c.f;
            min_x = std::min(min_x, px);
            min_y = std::min(min_y, py);
            max_x = std::max(max_x, px);
            max_y = std::max(max_y, py);
        }
        // What a band's offscreen can cover: the clip's device box within the frame.
        const DeviceBox box{std::max(0.0, std::floor(min_x)), std::max(0.0, std::floor(min_y)),
                            std::min(frame_.x1, std::ceil(max_x)), std::min(frame_.y1, std::ceil(max_y))};
        // Example: at scale 2, a clip from x 1.3 to 5.6 maps to 2.6 to 11.2 and is rounded out to
        // 2 to 12. A clip reaching left of the frame starts at 0, and one reaching past its right
        // edge stops at the frame width.
        const bool empty = !(box.x0 < box.x1 && box.y0 < box.y1);
        // With culling on, a clip that covers no frame pixel is refused and the walker is told so.
        // Without culling it is kept even when empty, with a box that meets every band.
        if (cull_ && empty) return false;
        // The clip's own index in the paint list, so that pop_clip can record where its group
        // ends.
        open_clips_.push_back(std::uint32_t(out_.paints.size()));
        RecordedPaint& p = add(RecordedPaint::Kind::Clip, cull_ ? box : everywhere);
        p.item = std::uint32_t(out_.clips.size());
        out_.clips.push_back({left, top, right, bottom});
        return true;
    }

    void pop_clip() override {
        const std::uint32_t begin = open_clips_.back();
        open_clips_.pop_back();
        // The clip's `end` becomes the index of the ClipEnd added next, which lets replay jump
        // over the whole group, its end included. Clips close in reverse order of opening, so the
        // last open clip is the one that ends.
        out_.paints[begin].end = std::uint32_t(out_.paints.size());
        add(RecordedPaint::Kind::ClipEnd, everywhere);
    }

    // Always true without culling. With culling, the box the node's bounds may paint (grown by the
    // stroke width and the miter limit) is tested against the frame.
    bool may_reach(float left, float top, float right, float bottom, std::optional<float> stroke_width) const override {
        if (!cull_) return true;
        const DeviceBox d = renderer_draw::paint_reach(to_cairo_matrix(transforms_.current()),
                                                       DeviceBox{left, top, right, bottom}, stroke_width,
                                                       rules().miter_limit);
        return d.meets(frame_);
    }

    void fill_path(const Path& path, const renderer_core::Color& color, float alpha) override {
        paint_path(RecordedPaint::Kind::Fill, path, color, alpha, 0, 0);
    }

    void stroke_path(const Path& path, const renderer_core::Color& color, float alpha, float width) override {
        // The reach of a stroke is widened by how far the stroke can paint outside its path in
        // device pixels; a fill is widened by 0.
        const double margin = renderer_draw::stroke_device_reach(to_cairo_matrix(transforms_.current()), width,
                                                                 rules().miter_limit);
        paint_path(RecordedPaint::Kind::Stroke, path, color, alpha, width, margin);
    }

    void draw_raster_image(std::string_view, const RasterView& image, const ImageBox& box, float opacity) override {
        const DeviceBox pixels{box.offset_x, box.offset_y, box.offset_x + double(image.image->width) * box.scale_x,
                               box.offset_y + double(image.image->height) * box.scale_y};
        const DeviceBox reach = image_reach(pixels, box);
        if (cull_ && !reach.meets(frame_)) return;
        RecordedPaint& p = add(RecordedPaint::Kind::Raster, cull_ ? reach : everywhere);
        p.item = std::uint32_t(out_.rasters.size());
        out_.rasters.push_back({image, box, opacity});
    }

    void draw_svg_image(const renderer_core::ImageResourcePtr& svg, const ImageBox& box, float opacity) override {
        const DeviceBox document{box.offset_x, box.offset_y, box.offset_x + double(svg->size.width) * box.scale_x,
                                 box.offset_y + double(svg->size.height) * box.scale_y};
        const DeviceBox reach = image_reach(document, box);
        if (cull_ && !reach.meets(frame_)) return;
        RecordedPaint& p = add(RecordedPaint::Kind::Svg, cull_ ? reach : everywhere);
        p.item = std::uint32_t(out_.svgs.size());
        // The document is drawn once here, at the frame's size, under the current transform.
        // Replay lays that drawing over each band when it has pixels, and otherwise draws the SVG
        // again in each band.
        out_.svgs.push_back({svg, box, opacity,
                             draw_svg_once(*svg, box, transforms_.current(), opacity, std::uint32_t(frame_.x1),
                                           std::uint32_t(frame_.y1))});
    }

private:
    // Each paint keeps the transform current at recording time, because replay places every paint
    // on its own instead of replaying pushes and pops. The returned reference stays valid only
    // until the next paint is added.
    RecordedPaint& add(RecordedPaint::Kind kind, const DeviceBox& reach) {
        RecordedPaint& p = out_.paints.emplace_back();
        p.kind = kind;
        p.reach = reach;
        p.transform = transforms_.current();
        return p;
    }

    // The index of the path in the recording: a fill and the stroke after
    // it share the one path.
    std::uint32_t keep_path(const Path& path) {
        // Storing the path once needs both the same Path object as last time and equal contents,
        // so an object refilled with another outline is not mistaken for the previous one.
        // Example: a fill and then a stroke of one path store it once, and both paints get index
        // paths_used − 1.
        const bool same = last_path_ == &path && out_.paths_used > 0 && out_.paths[out_.paths_used - 1] == path;
        if (!same) {
            // Slots at or above paths_used are left over from earlier frames after reset.
            // Assigning into one reuses its memory instead of growing the list.
            if (out_.paths_used < out_.paths.size()) {
                out_.paths[out_.paths_used] = path;
            } else {
                out_.paths.push_back(path);
            }
            ++out_.paths_used;
        }
        last_path_ = &path;
        return std::uint32_t(out_.paths_used - 1);
    }

    void paint_path(RecordedPaint::Kind kind, const Path& path, const renderer_core::Color& color, float alpha,
                    float width, double margin) {
        DeviceBox reach = everywhere;
        if (cull_) {
            const FrameBounds b = path_reach(path, to_cairo_matrix(transforms_.current()));
            // A path whose bounds are not finite is kept with a box that meets every band.
            // Otherwise its device bounds, widened by the stroke margin, must meet the frame, or
            // the paint is dropped before anything is added.
            reach = b.finite ? renderer_draw::widened_reach({b.min_x, b.min_y, b.max_x, b.max_y}, margin) : everywhere;
            if (!reach.meets(frame_)) return;
        }
        RecordedPaint& p = add(kind, reach);
        // Its outline for painting by area coverage, built once for every
        // band; a paint by area needs no path of its own.
        if (open_clips_.empty()) {
            // Area coverage is tried only when no clip is open. areas_used advances only when a
            // build succeeds, so a slot left by a failed build, or by an earlier frame, is reused
            // by the next paint.
            AreaPaint& area =
                out_.areas_used < out_.areas.size() ? out_.areas[out_.areas_used] : out_.areas.emplace_back();
            const bool built = kind == RecordedPaint::Kind::Fill
                                   ? build_area_fill(path, transforms_.current(), area)
                                   : build_area_stroke(path, transforms_.current(), width, area);
            if (built) p.area = std::int32_t(out_.areas_used++);
        }
        // A paint without an area outline keeps its path's index and the facts worked out once
        // here, so that no band has to compute them again.
        if (p.area < 0) {
            p.item = keep_path(path);
            // What routes it in every band, found once.
            if (kind == RecordedPaint::Kind::Fill) {
                p.facts = fill_facts(path, transforms_.current());
            } else {
                (void)stroke_facts(path, transforms_.current(), width, p.facts);
            }
        }
        // Colour, alpha and width are set on both routes; the width is 0 for a fill.
        p.color = color;
        p.alpha = alpha;
        p.width = width;
    }

    // Where an image may paint: the image itself (`content`, node units) and
    // the offscreen of whole node units a translucent one is drawn through.
    DeviceBox image_reach(const DeviceBox& content, const ImageBox& box) const {
        const cairo_matrix_t m = to_cairo_matrix(transforms_.current());
        const DeviceBox a = renderer_draw::device_box(m, content.x0, content.y0, content.x1 - content.x0,
                                                      content.y1 - content.y0);
        // The second box covers whole node units from the origin up to the image box's rounded-up
        // size, which is the offscreen a translucent image is drawn through. The reach therefore
        // holds both that area and the image's pixels.
        const DeviceBox b = renderer_draw::device_box(m, 0, 0, std::ceil(double(box.width)), std::ceil(double(box.height)));
        return renderer_draw::widened_reach(joined(a, b), 0);
    }

    FrameRecording& out_;
    TransformStack transforms_;
    DeviceBox frame_;
    bool cull_;
    std::vector<std::uint32_t> open_clips_;
    const Path* last_path_ = nullptr;
};

// Null when the paint has no area outline, which tells the canvas to paint the path instead.
const AreaPaint* area_of(const FrameRecording& recording, const RecordedPaint& p) {
    return p.area < 0 ? nullptr : &recording.areas[std::size_t(p.area)];
}

// The path of a fill or stroke; none for one painted by area.
const Path& path_of(const FrameRecording& recording, const RecordedPaint& p) {
    // Area paints keep no path, so they all share one empty Path, which is built once for the
    // process.
    static const Path none;
    return p.area < 0 ? recording.paths[p.item] : none;
}

}  // namespace

void FrameRecording::reset() {
    paints.clear();
    rasters.clear();
    svgs.clear();
    clips.clear();
    paths_used = areas_used = 0;
    // A rare frame of very many paints leaves no large lists behind.
    constexpr std::size_t most_kept = 1 << 16;
    // The other lists are emptied, but paths and areas keep their entries with only their use
    // counts at zero, so later frames overwrite them in place. Example: a frame of 70 000 paths
    // leaves more than 65 536 entries, so that list is freed outright.
    if (paths.size() > most_kept) paths = {};
    if (areas.size() > most_kept) areas = {};
}

// Counts capacity rather than size, and includes every path and outline entry whether used or not,
// since all of them still hold their buffers.
std::size_t FrameRecording::bytes() const {
    const auto of = [](const auto& v) { return v.capacity() * sizeof(v[0]); };
    std::size_t n = sizeof(FrameRecording) + of(paints) + of(paths) + of(areas) + of(rasters) + of(svgs) + of(clips);
    for (const renderer_draw::Path& p : paths) n += of(p);
    for (const AreaPaint& a : areas) n += of(a.outline.points) + of(a.outline.ends);
    return n;
}

void record_nodes(std::span<const renderer_core::SceneNode> nodes, std::span<const std::size_t> order, float scale,
                  std::uint32_t width, std::uint32_t height, FrameRecording& out, Culling culling) {
    // The recording is reset first, so it holds only this walk.
    out.reset();
    // Outlines are built in the scratch paints are built in.
    const PaintScratchLease scratch;
    RecordingCanvas canvas(out, scale, width, height, culling);
    // Each index in `order` sends that one node through the walker at opacity 1, so the nodes are
    // recorded in the given order, not in the span's order.
    for (std::size_t i : order) renderer_draw::draw_nodes(canvas, nodes.subspan(i, 1), 1.0f);
}

namespace {

// A recording's own memory: what its lists hold, kept for the next frame.
struct RecordingBytes {
    std::size_t operator()(const FrameRecording& r) const { return r.bytes(); }
};

// Frames drawn at once, each walked in up to eight chunks; the recordings of
// a frame of very many paints are not kept.
using KeptRecordings = KeptMemory<FrameRecording, RecordingBytes>;

KeptRecordings& kept_recordings() {
    // At most 64 recordings and 16 MiB together. The pool is never deleted, so no destructor runs
    // on it at exit.
    static KeptRecordings* kept = new KeptRecordings(64, std::size_t{16} << 20);  // used until the process ends
    return *kept;
}

}  // namespace

FrameRecording take_recording() {
    // While memory_refused reports the recording site, bad_alloc is raised before the pool is
    // touched.
    if (memory_refused(MemorySite::Recording)) throw std::bad_alloc();
    // take(0) accepts any size, so it hands back the smallest kept recording. With none kept, a
    // fresh empty recording is returned.
    if (auto kept = kept_recordings().take(0)) return std::move(*kept);
    return {};
}

void give_recording(FrameRecording&& recording) {
    // Reset before it is kept, so every pooled recording is empty and its measured bytes cover
    // only the capacity it brings. The pool drops it when keeping it would pass either bound.
    recording.reset();
    kept_recordings().give(std::move(recording));
}
void release_recordings() { kept_recordings().clear(); }

void replay(const FrameRecording& recording, RasterCanvas& canvas, const DeviceBox& band) {
    using Kind = RecordedPaint::Kind;
    const std::vector<RecordedPaint>& paints = recording.paints;
    // Paints are replayed in recorded order, each under its own transform. A ClipEnd is handled
    // before the band test, so every clip pushed in this band is popped.
    for (std::size_t i = 0; i < paints.size(); ++i) {
        const RecordedPaint& p = paints[i];
        if (p.kind == Kind::ClipEnd) {
            canvas.pop_clip();
            continue;
        }
        if (!p.reach.meets(band)) {
            // Example: for Clip (end 3), Fill, Fill, ClipEnd, Fill, a clip that misses the band
            // sets i to 3 and the loop's step goes on at 4, so neither the group's paints nor its
            // pop are replayed.
            if (p.kind == Kind::Clip) i = p.end;  // the group whole, its end too
            continue;
        }
        canvas.place(p.transform);
        switch (p.kind) {
            case Kind::Fill:
                // An area paint passes the shared empty path and its outline; a path paint passes
                // its path and no outline. The facts are passed in both cases.
                canvas.fill_placed(path_of(recording, p), area_of(recording, p), p.color, p.alpha, &p.facts);
                break;
            case Kind::Stroke:
                canvas.stroke_placed(path_of(recording, p), area_of(recording, p), p.color, p.alpha, p.width,
                                     &p.facts);
                break;
            case Kind::Raster: {
                const RecordedRaster& r = recording.rasters[p.item];
                canvas.draw_raster_image({}, r.view, r.box, r.opacity);
                break;
            }
            case Kind::Svg: {
                const RecordedSvg& s = recording.svgs[p.item];
                if (s.drawn.pixels) {
                    canvas.lay_over(s.drawn);
                } else {
                    canvas.draw_svg_image(s.svg, s.box, s.opacity);
                }
                break;
            }
            case Kind::Clip: {
                const RecordedClip& c = recording.clips[p.item];
                // A clip that the canvas refuses here skips its group the same way, so no pop
                // follows a push that never happened.
                if (!canvas.push_clip_rect(c.left, c.top, c.right, c.bottom)) i = p.end;
                break;
            }
            case Kind::ClipEnd: break;
        }
    }
}

}  // namespace renderer_raster
