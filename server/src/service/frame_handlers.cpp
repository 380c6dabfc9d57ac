// GET /frame/{n} and GET /frames.
#include "server/handlers.hpp"

namespace server {

HandlerResult frame_handler(ServiceContext, HttpRequest) { co_return not_built_reply("GET /frame/{n}"); }
HandlerResult frames_handler(ServiceContext, HttpRequest) { co_return not_built_reply("GET /frames"); }

}  // namespace server
