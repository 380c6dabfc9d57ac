// POST /export-video, /export-seq-video, /export-player and /export-pdf.
#include "server/handlers.hpp"

namespace server {

HandlerResult export_video_handler(ServiceContext, HttpRequest) { co_return not_built_reply("POST /export-video"); }
HandlerResult export_seq_video_handler(ServiceContext, HttpRequest) {
    co_return not_built_reply("POST /export-seq-video");
}
HandlerResult export_player_handler(ServiceContext, HttpRequest) { co_return not_built_reply("POST /export-player"); }
HandlerResult export_pdf_handler(ServiceContext, HttpRequest) { co_return not_built_reply("POST /export-pdf"); }

}  // namespace server
