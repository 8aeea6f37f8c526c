// The short names of Boost.Asio and Boost.Beast that the panel's HTTP and WebSocket sessions use:
// one place, so that both sessions say the same.
#pragma once

// clang-format off
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
// clang-format on

namespace tarsen::panel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

}  // namespace tarsen::panel
