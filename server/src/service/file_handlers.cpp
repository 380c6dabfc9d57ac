// GET and PUT /file, POST /new-file and POST /new-dir.
#include "server/handlers.hpp"

namespace server {

HandlerResult get_file_handler(ServiceContext, HttpRequest) { co_return not_built_reply("GET /file"); }
HandlerResult put_file_handler(ServiceContext, HttpRequest) { co_return not_built_reply("PUT /file"); }
HandlerResult new_file_handler(ServiceContext, HttpRequest) { co_return not_built_reply("POST /new-file"); }
HandlerResult new_dir_handler(ServiceContext, HttpRequest) { co_return not_built_reply("POST /new-dir"); }

}  // namespace server
