// GET /tree/{n}, GET /trees and GET /node-bounds.
#include "server/handlers.hpp"

namespace server {

HandlerResult tree_handler(ServiceContext, HttpRequest) { co_return not_built_reply("GET /tree/{n}"); }
HandlerResult trees_handler(ServiceContext, HttpRequest) { co_return not_built_reply("GET /trees"); }
HandlerResult node_bounds_handler(ServiceContext, HttpRequest) { co_return not_built_reply("GET /node-bounds"); }

}  // namespace server
