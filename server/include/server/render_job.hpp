#pragma once
// Where a render job begins and ends, for every job that evaluates or draws
// frames (the previews and lists, render-png, render-video, render-pdf and
// the exports): one of these lives for the job.
//
// Begun, it empties the image cache, so that image files edited since the
// last job are read again. Ended, it prunes the glyph cache when the job's
// kind says a prune is due: some jobs prune whatever their outcome, others
// only once their work is complete (a frame that did not evaluate, or a
// sequence that failed, leaves the cache as it was). Ended either way, it
// lets go of the raster memory kept between frames.

namespace server {

class RenderJob {
public:
    enum class Prune {
        Always,          // when the job ends, whatever its outcome
        WhenComplete,    // only when complete() was called before the end
    };

    explicit RenderJob(Prune prune);
    // Ends the job if it has not ended yet; an escaping exception ends it too.
    ~RenderJob();
    RenderJob(const RenderJob&) = delete;
    RenderJob& operator=(const RenderJob&) = delete;

    // Empties the image cache again: the job's next part (a sequence's next
    // scene file) reads its images anew.
    void restart();
    // The job's work is done; a WhenComplete prune is due.
    void complete() { complete_ = true; }
    // Ends the job now: the prune, when due. Only the first end counts.
    void end();
    // Ends the job without any prune: its reader has gone, nobody waits
    // for its end.
    void abandon();

    bool ended() const { return ended_; }

private:
    Prune prune_;
    bool complete_ = false;
    bool ended_ = false;
};

}  // namespace server
