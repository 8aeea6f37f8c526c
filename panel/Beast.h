// Boost.Asio and Boost.Beast for the panel's server, its sessions and their tests: the one place
// that includes them, with their short names and the two kinds of stream a connection is served
// over (plain TCP, and TLS on it in a build that has OpenSSL, where TARSEN_PANEL_TLS is 1).
#pragma once

// Asio's headers use std::exchange without including <utility> in Boost 1.74.
#include <utility>
// clang-format off
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#if TARSEN_PANEL_TLS
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>
#endif
// clang-format on

namespace tarsen::panel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// A connection's stream: plain TCP with Beast's time-outs.
using PlainStream = beast::tcp_stream;
#if TARSEN_PANEL_TLS
namespace ssl = asio::ssl;
// TLS over the same, its time-outs those of the TCP stream beneath.
using TlsStream = beast::ssl_stream<beast::tcp_stream>;
#endif

}  // namespace tarsen::panel
