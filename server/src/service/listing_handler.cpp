// GET /ls.
#include "server/handlers.hpp"

namespace server {

HandlerResult ls_handler(ServiceContext, HttpRequest) { co_return not_built_reply("GET /ls"); }

}  // namespace server
