#include "server/render_job.hpp"

#include "renderer_core/glyph_cache.hpp"
#include "renderer_core/image_cache.hpp"
#include "renderer_raster/render.hpp"

namespace server {

RenderJob::RenderJob(Prune prune) : prune_(prune) { renderer_core::clear_image_cache(); }

RenderJob::~RenderJob() { end(); }

void RenderJob::restart() { renderer_core::clear_image_cache(); }

void RenderJob::end() {
    if (ended_) return;
    ended_ = true;
    if (prune_ == Prune::Always || complete_) renderer_core::prune_glyph_cache();
    // An idle server holds no frame memory: the next job takes its own.
    renderer_raster::release_recycled_frames();
}

void RenderJob::abandon() {
    if (ended_) return;
    ended_ = true;
    renderer_raster::release_recycled_frames();
}

}  // namespace server
