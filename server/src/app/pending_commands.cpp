/*
 * Answers render-pdf by printing an error line to stderr and returning exit status 1.
 */
#include <cstdio>

#include "server/batch.hpp"
#include "server/dispatch.hpp"

namespace server {

int run_render_pdf(Runtime&, const command::RenderPdf&) {
    std::fputs("error: render-pdf is not available yet\n", stderr);
    return 1;
}


}  // namespace server
