#pragma once
// The route handlers of the project server, one file per group under
// server/src/service/ (frame_handlers.cpp, tree_handlers.cpp,
// file_handlers.cpp, listing_handler.cpp, export_handlers.cpp). Each gets
// the shared state and its request after the token check has passed, reads
// its own arguments with server/extract.hpp and answers with server/http.hpp.
// GET /ws is not among them: the server upgrades it (service/ws_connection.cpp).

#include "server/http.hpp"

namespace server {

using HandlerResult = boost::asio::awaitable<HttpResponse>;

HandlerResult ls_handler(ServiceContext context, HttpRequest request);
HandlerResult get_file_handler(ServiceContext context, HttpRequest request);
HandlerResult put_file_handler(ServiceContext context, HttpRequest request);
// The settings in use and whether quillspar.toml on disk holds them.
HandlerResult config_handler(ServiceContext context, HttpRequest request);
HandlerResult new_file_handler(ServiceContext context, HttpRequest request);
HandlerResult new_dir_handler(ServiceContext context, HttpRequest request);
HandlerResult frame_handler(ServiceContext context, HttpRequest request);
HandlerResult frames_handler(ServiceContext context, HttpRequest request);
HandlerResult tree_handler(ServiceContext context, HttpRequest request);
HandlerResult trees_handler(ServiceContext context, HttpRequest request);
HandlerResult node_bounds_handler(ServiceContext context, HttpRequest request);
HandlerResult export_video_handler(ServiceContext context, HttpRequest request);
HandlerResult export_seq_video_handler(ServiceContext context, HttpRequest request);
HandlerResult export_player_handler(ServiceContext context, HttpRequest request);
HandlerResult export_pdf_handler(ServiceContext context, HttpRequest request);

}  // namespace server
