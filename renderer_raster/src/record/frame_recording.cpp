/*
 * Records a frame's scene as placed paints instead of drawing it, and replays them band by band.
 * record_nodes walks scene nodes through RecordingCanvas, which culls to the frame and stores
 * fills, strokes, glyphs, images and clip groups in a FrameRecording. Their bytes are charged to a
 * RecordingBudget shared by a frame's chunks, which throws once past its bound. prepare_offscreens
 * then gives translucent images across all chunks shared, deduplicated offscreens, index_bands
 * lists each band's paints, and replay paints one band's list through a BandPainter.
 * take_recording and give_recording keep emptied recordings for reuse.
 */
#include "frame_recording.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <unordered_map>

#include "paint/area_fill.hpp"
#include "memory/kept_memory.hpp"
#include "paint/paint_scratch.hpp"
#include "paint/raster_canvas.hpp"
#include "renderer_draw/paint_reach.hpp"
#include "renderer_draw/scene_walker.hpp"

namespace renderer_raster {

using renderer_draw::DeviceBox;
using renderer_draw::to_cairo_matrix;

namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
// A box that meets every band, for paints recorded without culling or whose reach cannot be
// bounded.
constexpr DeviceBox everywhere{-inf, -inf, inf, inf};

DeviceBox joined(const DeviceBox& a, const DeviceBox& b) {
    return {std::min(a.x0, b.x0), std::min(a.y0, b.y0), std::max(a.x1, b.x1), std::max(a.y1, b.y1)};
}

// The walker's canvas for a frame: it keeps the paints, placed, instead of
// drawing them.
class RecordingCanvas final : public Canvas {
public:
    // The transform stack starts at the frame's scale, so each recorded transform maps node units
    // to device pixels; frame_ spans the whole pixmap.
    RecordingCanvas(FrameRecording& out, float scale, std::uint32_t width, std::uint32_t height, Culling culling,
                    RecordingBudget& budget)
        : out_(out), transforms_(Affine::scale(scale, scale)), frame_{0, 0, double(width), double(height)},
          cull_(culling == Culling::On), budget_(budget) {}

    // Counts what is still uncounted.
    void settle() {
        // Also needed once after recording, as charge leaves up to 1 MiB unreported.
        budget_.count(uncounted_);
        uncounted_ = 0;
    }

    const CanvasRules& rules() const override { return raster_rules(); }
    bool push_transform(const Affine& local) override { return transforms_.push(local); }
    void pop_transform() override { transforms_.pop(); }

    // With culling on, a clip whose pixels miss the frame records nothing and returns false.
    // Otherwise a Clip paint is recorded, its reach the clip's pixels clamped to the frame: (−10,
    // 5, 50, 30) in a 40 × 20 frame gives (0, 5, 40, 20).
    bool push_clip_rect(float left, float top, float right, float bottom) override {
        // What a band's offscreen can cover: the clip's pixels within the frame.
        const DeviceBox pixels = clip_pixels(transforms_.current(), left, top, right, bottom);
        const DeviceBox box{std::max(0.0, pixels.x0), std::max(0.0, pixels.y0), std::min(frame_.x1, pixels.x1),
                            std::min(frame_.y1, pixels.y1)};
        const bool empty = !(box.x0 < box.x1 && box.y0 < box.y1);
        if (cull_ && empty) return false;
        // The index the Clip paint is about to take, so pop_clip can find it.
        open_clips_.push_back(std::uint32_t(out_.paints.size()));
        RecordedPaint& p = add(RecordedPaint::Kind::Clip, cull_ ? box : everywhere);
        p.item = std::uint32_t(out_.clips.size());
        out_.clips.push_back({left, top, right, bottom});
        return true;
    }

    // Stores in the Clip paint the index of its ClipEnd, which replay's skip_group uses to pass
    // the whole group; it assumes a push that returned true.
    void pop_clip() override {
        const std::uint32_t begin = open_clips_.back();
        open_clips_.pop_back();
        out_.paints[begin].end = std::uint32_t(out_.paints.size());
        add(RecordedPaint::Kind::ClipEnd, everywhere);
    }

    // Without culling every paint may reach; otherwise the reach that paint_reach gives in device
    // space is tested against the frame.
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

    // The device margin a stroke of this width adds around its path, passed on to widen the path's
    // reach.
    void stroke_path(const Path& path, const renderer_core::Color& color, float alpha, float width) override {
        const double margin = renderer_draw::stroke_device_reach(to_cairo_matrix(transforms_.current()), width,
                                                                 rules().miter_limit);
        paint_path(RecordedPaint::Kind::Stroke, path, color, alpha, width, margin);
    }

    // The glyph record notes whether it lies inside a clip. Its layout is kept only when it
    // differs from the last one kept, so a run of glyphs from one layout holds a single reference.
    void draw_glyph(const std::shared_ptr<const renderer_core::LaidOutText>& layout,
                    const renderer_draw::GlyphPaint& g) override {
        DeviceBox reach = everywhere;
        if (cull_) {
            reach = glyph_reach(g);
            if (!reach.meets(frame_)) return;
        }
        RecordedPaint& p = add(RecordedPaint::Kind::Glyph, reach);
        p.item = std::uint32_t(out_.glyphs.size());
        p.color = g.fill.value_or(renderer_core::Color{});
        p.alpha = g.alpha;
        p.width = g.stroke_width;
        out_.glyphs.push_back({g.glyph, g.block_offset, g.fill.has_value(), g.stroke.has_value(), !open_clips_.empty(),
                               g.stroke.value_or(renderer_core::Color{})});
        charge(sizeof(RecordedGlyph));
        if (out_.layouts.empty() || out_.layouts.back() != layout) {
            out_.layouts.push_back(layout);
            charge(sizeof(layout));
        }
    }

    // Its reach covers both the image and the offscreen a translucent one is drawn through;
    // without culling it is recorded with reach everywhere.
    void draw_raster_image(std::string_view, const RasterView& image, const ImageBox& box, float opacity) override {
        const DeviceBox pixels{box.offset_x, box.offset_y, box.offset_x + double(image.image->width) * box.scale_x,
                               box.offset_y + double(image.image->height) * box.scale_y};
        const DeviceBox reach = image_reach(pixels, box);
        if (cull_ && !reach.meets(frame_)) return;
        RecordedPaint& p = add(RecordedPaint::Kind::Raster, cull_ ? reach : everywhere);
        p.item = std::uint32_t(out_.rasters.size());
        out_.rasters.push_back({image, box, opacity});
    }

    // Only SVG content with a tree is recorded, and source_of relies on that.
    void draw_svg_image(const renderer_core::ImageResourcePtr& svg, const ImageBox& box, float opacity) override {
        const auto* content = std::get_if<renderer_core::SvgContent>(&svg->content);
        if (!content || !content->tree) return;  // draws nothing
        const DeviceBox document{box.offset_x, box.offset_y, box.offset_x + double(svg->size.width) * box.scale_x,
                                 box.offset_y + double(svg->size.height) * box.scale_y};
        const DeviceBox reach = image_reach(document, box);
        if (cull_ && !reach.meets(frame_)) return;
        RecordedPaint& p = add(RecordedPaint::Kind::Svg, cull_ ? reach : everywhere);
        p.item = std::uint32_t(out_.svgs.size());
        out_.svgs.push_back({svg, box, opacity});
    }

private:
    // The returned reference holds only until the next paint is added, as paints may then
    // reallocate. Every paint keeps the transform current when it was recorded.
    RecordedPaint& add(RecordedPaint::Kind kind, const DeviceBox& reach) {
        RecordedPaint& p = out_.paints.emplace_back();
        p.kind = kind;
        p.reach = reach;
        p.transform = transforms_.current();
        charge(sizeof(RecordedPaint));
        return p;
    }

    // Counts in batches, so that the chunks of a frame seldom meet on the
    // budget's one counter.
    void charge(std::size_t n) {
        uncounted_ += n;
        if (uncounted_ >= std::size_t{1} << 20) settle();
    }

    // Where a glyph may paint: the box of its shape placed as glyph_path
    // places its points (rounding keeps their order, so the box of the
    // placed points is the placed box), under the transform. Nothing is
    // flattened.
    DeviceBox glyph_reach(const renderer_draw::GlyphPaint& g) const {
        const renderer_core::GlyphShape& shape = *g.glyph->shape;
        // A shape not starting with a move would gain the block's origin as a point.
        if (shape.empty() || !std::holds_alternative<renderer_core::MoveTo>(shape.front())) return everywhere;
        const double ox = g.glyph->origin_x, oy = g.glyph->origin_y;
        const auto px = [&](double v) { return double(static_cast<float>(ox + float(v))); };
        const auto py = [&](double v) { return double(static_cast<float>(oy + float(v)) + g.block_offset); };
        const double x0 = px(g.left), y0 = py(g.top), x1 = px(g.right), y1 = py(g.bottom);
        const cairo_matrix_t m = to_cairo_matrix(transforms_.current());
        // Only a stroked glyph widens its reach, by the stroke's device margin.
        const double margin =
            g.stroke ? renderer_draw::stroke_device_reach(m, g.stroke_width, rules().miter_limit) : 0.0;
        return renderer_draw::widened_reach(renderer_draw::device_box(m, x0, y0, x1 - x0, y1 - y0), margin);
    }

    // The index of the path in the recording: a fill and the stroke after
    // it share the one path.
    std::uint32_t keep_path(const Path& path) {
        // Shared only when this is the very Path object last kept and it still equals it. Kept
        // Path slots up to paths_used are overwritten in place, so their storage outlives reset.
        const bool same = last_path_ == &path && out_.paths_used > 0 && out_.paths[out_.paths_used - 1] == path;
        if (!same) {
            if (out_.paths_used < out_.paths.size()) {
                out_.paths[out_.paths_used] = path;
            } else {
                out_.paths.push_back(path);
            }
            ++out_.paths_used;
            charge(sizeof(renderer_draw::Path) + path.size() * sizeof(path[0]));
        }
        last_path_ = &path;
        return std::uint32_t(out_.paths_used - 1);
    }

    void paint_path(RecordedPaint::Kind kind, const Path& path, const renderer_core::Color& color, float alpha,
                    float width, double margin) {
        // A path whose placed bounds are not finite gets reach everywhere; one whose reach misses
        // the frame records nothing.
        DeviceBox reach = everywhere;
        if (cull_) {
            const FrameBounds b = path_reach(path, to_cairo_matrix(transforms_.current()));
            reach = b.finite ? renderer_draw::widened_reach({b.min_x, b.min_y, b.max_x, b.max_y}, margin) : everywhere;
            if (!reach.meets(frame_)) return;
        }
        RecordedPaint& p = add(kind, reach);
        // Its outline for painting by area coverage, built once for every
        // band; a paint by area needs no path of its own.
        if (open_clips_.empty()) {
            // The slot at areas_used is reused if it exists. When building fails it is not
            // counted, and the next area overwrites it.
            AreaPaint& area =
                out_.areas_used < out_.areas.size() ? out_.areas[out_.areas_used] : out_.areas.emplace_back();
            const bool built = kind == RecordedPaint::Kind::Fill
                                   ? build_area_fill(path, transforms_.current(), area)
                                   : build_area_stroke(path, transforms_.current(), width, area);
            if (built) {
                p.area = std::int32_t(out_.areas_used++);
                charge(sizeof(AreaPaint) + area.outline.points.size() * sizeof(FramePoint) +
                       area.outline.ends.size() * sizeof(std::uint32_t));
            }
        }
        if (p.area < 0) {
            p.item = keep_path(path);
            // What routes it in every band, found once.
            PathFacts& facts = out_.facts.emplace_back();
            // p.area encodes a facts index k as −1 − k: index 0 gives −1 and index 2 gives −3. Any
            // negative value means no area, and facts_of reverses it.
            p.area = -1 - std::int32_t(out_.facts.size() - 1);
            if (kind == RecordedPaint::Kind::Fill) {
                facts = fill_facts(path, transforms_.current());
            } else {
                (void)stroke_facts(path, transforms_.current(), width, facts);
            }
            charge(sizeof(PathFacts));
        }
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
        // The offscreen is whole node units from the node's origin, so its size is rounded up:
        // 10.2 × 3 becomes 11 × 3.
        const DeviceBox b = renderer_draw::device_box(m, 0, 0, std::ceil(double(box.width)), std::ceil(double(box.height)));
        return renderer_draw::widened_reach(joined(a, b), 0);
    }

    FrameRecording& out_;
    TransformStack transforms_;
    DeviceBox frame_;
    bool cull_;
    // Indices of Clip paints whose ClipEnd has not been recorded, innermost last.
    std::vector<std::uint32_t> open_clips_;
    const Path* last_path_ = nullptr;
    RecordingBudget& budget_;
    // Bytes charged but not yet reported to the budget.
    std::size_t uncounted_ = 0;
};

// A non-negative area is an index into areas.
const AreaPaint* area_of(const FrameRecording& recording, const RecordedPaint& p) {
    return p.area < 0 ? nullptr : &recording.areas[std::size_t(p.area)];
}

// The facts of a fill or stroke painted without an area paint.
const PathFacts& facts_of(const FrameRecording& recording, const RecordedPaint& p) {
    // For an area paint the shared empty facts are returned, so callers always get a reference.
    static const PathFacts none;
    return p.area < 0 ? recording.facts[std::size_t(-1 - std::int64_t(p.area))] : none;
}

// The path of a fill or stroke; none for one painted by area.
const Path& path_of(const FrameRecording& recording, const RecordedPaint& p) {
    // item is a path index only when area is negative; area paints get an empty path.
    static const Path none;
    return p.area < 0 ? recording.paths[p.item] : none;
}

}  // namespace

// Lists are cleared but keep their capacity. paths and areas are not cleared at all, only marked
// unused, so the storage inside each entry is reused. Band lists are left for index_bands to
// rebuild.
void FrameRecording::reset() {
    paints.clear();
    rasters.clear();
    svgs.clear();
    clips.clear();
    facts.clear();
    glyphs.clear();
    layouts.clear();
    paths_used = areas_used = 0;
    // A rare frame of very many paints leaves no large lists behind.
    constexpr std::size_t most_kept = 1 << 16;
    if (paths.size() > most_kept) paths = {};
    if (areas.size() > most_kept) areas = {};
}

std::size_t FrameRecording::bytes() const {
    // Capacities, not sizes, since what a kept recording holds is its allocated memory; every path
    // and area slot counts, used or not.
    const auto of = [](const auto& v) { return v.capacity() * sizeof(v[0]); };
    std::size_t n = sizeof(FrameRecording) + of(paints) + of(paths) + of(areas) + of(rasters) + of(svgs) + of(clips) +
                    of(facts) + of(glyphs) + of(layouts) +
                    of(band_begin) + of(band_paints) + of(band_runs);
    for (const renderer_draw::Path& p : paths) n += of(p);
    for (const AreaPaint& a : areas) n += of(a.outline.points) + of(a.outline.ends);
    return n;
}

// Each index in order is walked as a one-node span, so nodes are recorded in order's sequence.
// With no budget given, a local one bounds this recording alone. A throw from the budget leaves
// out partly filled.
void record_nodes(std::span<const renderer_core::SceneNode> nodes, std::span<const std::size_t> order, float scale,
                  std::uint32_t width, std::uint32_t height, FrameRecording& out, Culling culling,
                  RecordingBudget* budget) {
    out.reset();
    // Outlines are built in the scratch paints are built in.
    const PaintScratchLease scratch;
    RecordingBudget own;
    RecordingCanvas canvas(out, scale, width, height, culling, budget ? *budget : own);
    for (std::size_t i : order) renderer_draw::draw_nodes(canvas, nodes.subspan(i, 1), 1.0f);
    // Reports the last batch, which may still throw.
    canvas.settle();
}

void RecordingBudget::count(std::size_t n) {
    // Relaxed order suffices, as only the running total is compared. Once over the bound, every
    // later count throws too. With a 256 MiB bound, the shift makes the message read 256 MiB.
    const std::size_t now = bytes_.fetch_add(n, std::memory_order_relaxed) + n;
    if (now > bound_) {
        throw RenderError("frame too complex: its paints take more than " + std::to_string(bound_ >> 20) + " MiB");
    }
}

OffscreenSource source_of(const RecordedRaster& r) { return {r.view.image, nullptr, 0, 0, r.box, r.opacity}; }

// std::get throws unless the content is SvgContent; draw_svg_image records only such images.
OffscreenSource source_of(const RecordedSvg& s) {
    const auto& content = std::get<renderer_core::SvgContent>(s.svg->content);
    return {nullptr, content.tree.get(), s.svg->size.width, s.svg->size.height, s.box, s.opacity};
}

namespace {

// One offscreen of a frame, and the recorded images it serves.
struct OffscreenJob {
    OffscreenSource source;
    OffscreenPlan plan;
    // The image's owner, passed to the kept offscreens' lookup and store.
    std::shared_ptr<const void> owner;
    // Filled from the kept offscreens or by rendering, then copied to every slot of the job.
    std::shared_ptr<const ImageOffscreen> offscreen;
};

// Mixes the image's identity, its box, opacity and the plan. Equal hashes are confirmed by
// same_offscreen, so a collision only costs a comparison.
std::size_t hash_of(const OffscreenSource& s, const OffscreenPlan& p) {
    std::size_t h = std::hash<const void*>{}(s.raster ? static_cast<const void*>(s.raster) : s.svg);
    const auto mix = [&](auto v) { h = h * 1000003u ^ std::hash<decltype(v)>{}(v); };
    for (float v : {s.box.scale_x, s.box.scale_y, s.box.offset_x, s.box.offset_y, s.box.width, s.box.height, s.opacity})
        mix(v);
    for (std::int64_t v : {p.x, p.y, p.width, p.height, p.step}) mix(v);
    return h;
}

bool same_offscreen(const OffscreenJob& j, const OffscreenSource& s, const OffscreenPlan& p) {
    const OffscreenSource& a = j.source;
    return j.plan == p && a.raster == s.raster && a.svg == s.svg && a.box.scale_x == s.box.scale_x &&
           a.box.scale_y == s.box.scale_y && a.box.offset_x == s.box.offset_x && a.box.offset_y == s.box.offset_y &&
           a.box.width == s.box.width && a.box.height == s.box.height && a.opacity == s.opacity;
}

}  // namespace

// Every chunk must be recorded first, and slots are written through pointers into the chunks'
// lists, so those must not change until this returns. Images are taken in paint order. Opaque ones
// need no offscreen, and one whose plan draws nothing gets the shared empty offscreen. An
// identical source and plan share one job. An image that would take the held bytes past
// kFrameOffscreenBytes gets none here.
void prepare_offscreens(std::span<FrameRecording> chunks, std::uint32_t width, std::uint32_t height,
                        const support::PartRunner& run_parts) {
    // What a band draws for an image none of whose offscreen can be seen.
    static const auto nothing = std::make_shared<const ImageOffscreen>();
    const DeviceBox frame{0, 0, double(width), double(height)};
    std::vector<OffscreenJob> jobs;
    std::unordered_multimap<std::size_t, std::size_t> by_hash;
    // Each recorded image's slot and the job that fills it.
    std::vector<std::pair<std::shared_ptr<const ImageOffscreen>*, std::size_t>> slots;
    std::size_t held = 0;
    // In the frame's paint order, so which images are left to the bands
    // depends on the scene alone.
    const auto consider = [&](const OffscreenSource& source, const Affine& t, std::shared_ptr<const void> owner,
                              std::shared_ptr<const ImageOffscreen>& slot) {
        if (opaque_image(source.opacity)) return;
        const OffscreenPlan plan = plan_offscreen(source, t, frame);
        if (!plan.draws()) {
            slot = nothing;
            return;
        }
        const std::size_t h = hash_of(source, plan);
        // A later image with the same source and plan takes the first one's job, even past the
        // byte bound.
        for (auto [it, end] = by_hash.equal_range(h); it != end; ++it) {
            if (same_offscreen(jobs[it->second], source, plan)) {
                slots.emplace_back(&slot, it->second);
                return;
            }
        }
        // A job that does not fit is skipped, yet a smaller later one may still fit.
        if (held + plan.bytes > kFrameOffscreenBytes) return;
        held += plan.bytes;
        by_hash.emplace(h, jobs.size());
        slots.emplace_back(&slot, jobs.size());
        jobs.push_back({source, plan, std::move(owner), nullptr});
    };
    for (FrameRecording& chunk : chunks) {
        for (const RecordedPaint& p : chunk.paints) {
            if (p.kind == RecordedPaint::Kind::Raster) {
                RecordedRaster& r = chunk.rasters[p.item];
                consider(source_of(r), p.transform, r.view.owner, r.offscreen);
            } else if (p.kind == RecordedPaint::Kind::Svg) {
                RecordedSvg& s = chunk.svgs[p.item];
                consider(source_of(s), p.transform, s.svg, s.offscreen);
            }
        }
    }
    if (jobs.empty()) return;
    std::vector<std::size_t> missing;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        // Offscreens kept from earlier frames are taken first; only the rest are rendered.
        jobs[i].offscreen = find_kept_offscreen(jobs[i].source, jobs[i].plan, jobs[i].owner);
        if (!jobs[i].offscreen) missing.push_back(i);
    }
    const auto render = [&](std::size_t i) {
        OffscreenJob& job = jobs[missing[i]];
        job.offscreen = render_offscreen(job.source, job.plan);
    };
    // Rendering runs in parallel only with a runner and at least two offscreens to render.
    if (run_parts && missing.size() > 1) {
        run_parts(missing.size(), render);
    } else {
        for (std::size_t i = 0; i < missing.size(); ++i) render(i);
    }
    for (std::size_t i : missing) keep_offscreen(jobs[i].source, jobs[i].owner, jobs[i].offscreen);
    // Every slot, whether its job is shared or not, gets its job's offscreen only now that all are
    // ready.
    for (auto [slot, job] : slots) *slot = jobs[job].offscreen;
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
    static KeptRecordings* kept = new KeptRecordings(64, std::size_t{16} << 20);  // used until the process ends
    return *kept;
}

}  // namespace

FrameRecording take_recording() {
    // Throws before taking anything when memory_refused says so for recordings; otherwise a kept
    // recording is reused, or a new one made.
    if (memory_refused(MemorySite::Recording)) throw std::bad_alloc();
    if (auto kept = kept_recordings().take(0)) return std::move(*kept);
    return {};
}

void give_recording(FrameRecording&& recording) {
    // Reset first, so oversized path and area lists are dropped before the pool keeps it.
    recording.reset();
    kept_recordings().give(std::move(recording));
}
void release_recordings() { kept_recordings().clear(); }

// Builds a compressed index: band b's paints are band_paints[band_begin[b], band_begin[b + 1]),
// each list in increasing paint order, which replay's skip_group relies on. Counts are taken per
// band, turned into offsets, then filled.
void index_bands(FrameRecording& recording, std::span<const DeviceBox> bands, RecordingBudget& budget) {
    using Kind = RecordedPaint::Kind;
    const std::vector<RecordedPaint>& paints = recording.paints;
    const std::size_t n = bands.size();
    std::vector<std::uint32_t>& begin = recording.band_begin;
    std::vector<std::uint32_t>& list = recording.band_paints;
    begin.assign(n + 1, 0);
    list.clear();
    // Bands in one column, top to bottom (a frame no wider than a tile):
    // each paint's bands are a run of them, found by its rows. Else every
    // band looks at every paint.
    bool column = n > 0;
    for (std::size_t b = 1; b < n && column; ++b)
        column = bands[b].x0 == bands[0].x0 && bands[b].x1 == bands[0].x1 && bands[b].y0 == bands[b - 1].y1;
    using Run = FrameRecording::BandRun;
    std::vector<Run>& runs = recording.band_runs;
    runs.resize(paints.size());
    // The bands whose rows the box may reach, a pixel more either way.
    const auto rows_met = [&](const DeviceBox& r) -> Run {
        // An inverted or NaN reach fails y0 ≤ y1 and goes to every band.
        if (!column || !(r.y0 <= r.y1)) return {0, std::uint32_t(n)};
        // For rows 100–130 over the bands above, lo is band 1, the first whose y1 ≥ 99. hi runs to
        // the end, 3, as band 2 starts at 128 ≤ 131, giving bands 1 and 2.
        const auto lo = std::partition_point(bands.begin(), bands.end(),
                                             [&](const DeviceBox& b) { return b.y1 < r.y0 - 1; });
        const auto hi = std::partition_point(lo, bands.end(), [&](const DeviceBox& b) { return b.y0 <= r.y1 + 1; });
        return {std::uint32_t(lo - bands.begin()), std::uint32_t(hi - bands.begin())};
    };
    // A paint inside clip groups only where each of them is.
    std::vector<Run> open;
    for (std::size_t i = 0; i < paints.size(); ++i) {
        const RecordedPaint& p = paints[i];
        Run run;
        // A ClipEnd takes its group's run, so each band that pushed the clip also pops it.
        if (p.kind == Kind::ClipEnd) {
            run = open.back();
            open.pop_back();
        } else {
            run = rows_met(p.reach);
            // Inside a clip group, a paint is limited to the innermost group's run, which already
            // lies within its outer groups' runs.
            if (!open.empty()) run = {std::max(run.lo, open.back().lo), std::min(run.hi, open.back().hi)};
            // Disjoint runs become empty, not inverted.
            if (run.hi < run.lo) run.hi = run.lo;
            if (p.kind == Kind::Clip) open.push_back(run);
        }
        runs[i] = run;
        for (std::uint32_t b = run.lo; b < run.hi; ++b) ++begin[b + 1];
    }
    // Counts per band become offsets: counts 2, 1, 3 give band_begin 0, 2, 3, 6.
    for (std::size_t b = 0; b < n; ++b) begin[b + 1] += begin[b];
    // Charged to the same budget as recording, so indexing can throw too.
    budget.count((std::size_t(begin[n]) + begin.size() + runs.size() * 2) * sizeof(std::uint32_t));
    list.resize(begin[n]);
    // Each band's next free place in the list, starting at its offset.
    std::vector<std::uint32_t> next(begin.begin(), begin.end() - 1);
    for (std::size_t i = 0; i < paints.size(); ++i)
        for (std::uint32_t b = runs[i].lo; b < runs[i].hi; ++b) list[next[b]++] = std::uint32_t(i);
}

// A ClipEnd always pops, as the index gives it to every band that pushed its clip. A paint or clip
// whose reach misses this band is passed over; the band's columns and the row run's extra pixel
// are checked only here. A missed or refused clip skips its whole group, inner groups included,
// since all their indices lie at or below its end.
void replay(const FrameRecording& recording, BandPainter& painter, std::size_t band_index, const DeviceBox& band) {
    using Kind = RecordedPaint::Kind;
    const std::vector<RecordedPaint>& paints = recording.paints;
    const std::uint32_t* it = recording.band_paints.data() + recording.band_begin[band_index];
    const std::uint32_t* const end = recording.band_paints.data() + recording.band_begin[band_index + 1];
    // Past a clip group whole, its end too.
    const auto skip_group = [&](const RecordedPaint& clip) {
        while (it != end && *it <= clip.end) ++it;
    };
    while (it != end) {
        const RecordedPaint& p = paints[*it++];
        if (p.kind == Kind::ClipEnd) {
            painter.pop_clip();
            continue;
        }
        if (!p.reach.meets(band)) {
            if (p.kind == Kind::Clip) skip_group(p);
            continue;
        }
        painter.place(p.transform);
        switch (p.kind) {
            case Kind::Fill:
                painter.fill(path_of(recording, p), area_of(recording, p), p.color, p.alpha, facts_of(recording, p));
                break;
            case Kind::Stroke:
                painter.stroke(path_of(recording, p), area_of(recording, p), p.color, p.alpha, p.width,
                               facts_of(recording, p));
                break;
            case Kind::Glyph: {
                const RecordedGlyph& g = recording.glyphs[p.item];
                // Fill and stroke colors are passed only when the glyph has them; the fill color
                // lives in the paint, the stroke color in the glyph record.
                painter.glyph(*g.glyph, g.block_offset, g.in_clip, g.fill ? &p.color : nullptr,
                              g.stroke ? &g.stroke_color : nullptr, p.alpha, p.width);
                break;
            }
            case Kind::Raster: {
                const RecordedRaster& r = recording.rasters[p.item];
                painter.image(source_of(r), r.offscreen.get());
                break;
            }
            case Kind::Svg: {
                const RecordedSvg& s = recording.svgs[p.item];
                painter.image(source_of(s), s.offscreen.get());
                break;
            }
            case Kind::Clip: {
                const RecordedClip& c = recording.clips[p.item];
                if (!painter.push_clip(c.left, c.top, c.right, c.bottom)) skip_group(p);
                break;
            }
            case Kind::ClipEnd: break;
        }
    }
}

}  // namespace renderer_raster
