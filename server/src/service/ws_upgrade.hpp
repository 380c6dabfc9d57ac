#pragma once
// The hand-over of an upgraded GET /ws request to its WebSocket connection.

#include <utility>  // before Asio: its headers use std::exchange
#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "server/app_state.hpp"
#include "server/http_server.hpp"
#include "server/runtime.hpp"

namespace server {

// Completes the upgrade (101) and serves the connection with handle_socket
// until it ends, within the WebSocket limits. A failed upgrade ends quietly.
boost::asio::awaitable<void> upgrade_and_serve(boost::beast::tcp_stream stream,
                                               boost::beast::http::request<boost::beast::http::string_body> request,
                                               AppState state, Runtime& runtime, const ConnectionLimits& limits);

}  // namespace server
