#pragma once
// The raster back end's one failure: a frame that cannot be drawn or
// encoded. It ends the render job that runs.

#include <stdexcept>

namespace renderer_raster {

class RenderError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace renderer_raster
