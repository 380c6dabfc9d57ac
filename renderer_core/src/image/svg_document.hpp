#pragma once
// SvgDocument: the parsed form of one SVG source, shared between threads.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "renderer_core/image_cache.hpp"
#include "renderer_core/resources.hpp"
#include "renderer_core/svg_handle.hpp"
#include "support/result.hpp"
#include "svg_layers.hpp"
#include "svg_part.hpp"

typedef struct _RsvgHandle RsvgHandle;

namespace renderer_core {

class SvgDocument {
public:
    // Parses `source` (plain or gzip-compressed SVG) on the calling thread.
    // Fails on a parse error and on a document size that is not finite and
    // above 0. `layers` is the layer map of the source, when it has one.
    // Throws InternalError before Resources::init(). The document draws its
    // text with the font database current at this call.
    static support::Result<std::shared_ptr<const SvgDocument>> parse(SvgSource source,
                                                                     std::optional<SvgLayerMap> layers);

    ~SvgDocument();
    SvgDocument(const SvgDocument&) = delete;
    SvgDocument& operator=(const SvgDocument&) = delete;

    ImageSize size() const { return size_; }
    const SvgSource& source() const { return source_; }
    // The labelled top-level groups of the source; nothing when the source is
    // not an XML text that could be scanned (compressed, for one).
    const std::optional<SvgLayerMap>& layers() const { return layers_; }
    const FontDatabase& font_database() const { return *fonts_; }

    // Whether librsvg may draw some of it through a surface of its own, and
    // filter it there (svg_part.hpp), erring towards yes.
    bool draws_through_groups() const { return surfaces_.groups; }
    bool filters() const { return surfaces_.filters; }

    // This thread's handle, parsed on first use. Only the calling thread may
    // use it, and only until the document is destroyed.
    support::Result<RsvgHandle*> handle_for_this_thread() const;

    // This thread's handle of a document drawing only `part` of this one
    // (svg_part_handle_for_drawing), kept until the thread asks for another.
    support::Result<RsvgHandle*> part_handle_for_this_thread(const SvgPart& part) const;

private:
    struct ThreadHandle {
        std::thread::id thread;
        RsvgHandle* handle;
    };
    struct ThreadPart {
        std::thread::id thread;
        SvgPart part;
        RsvgHandle* handle;
    };
    SvgDocument(SvgSource source, std::optional<SvgLayerMap> layers, FontDatabaseHandle fonts, ImageSize size,
                RsvgHandle* first);

    SvgSource source_;
    std::optional<SvgLayerMap> layers_;
    FontDatabaseHandle fonts_;
    ImageSize size_;
    image_detail::SvgSurfaceUse surfaces_;
    mutable std::mutex mutex_;
    mutable std::vector<ThreadHandle> handles_;
    mutable std::vector<ThreadPart> parts_;
};

}  // namespace renderer_core
