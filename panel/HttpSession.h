// A connection's HTTP phase: requests read one at a time within the server's limits, each
// checked by the Gate and answered (the page's files, a refusal, or "not found"); a request to
// /ws that passes the checks hands the socket to a WebSocket session, which takes this session's
// place among the server's connections.
#pragma once

// Asio's headers use std::exchange without including <utility> in Boost 1.74.
#include <utility>
// clang-format off
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
// clang-format on

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "panel/ServerCore.h"
#include "panel/Session.h"

namespace tarsen::panel {

class HttpSession final : public Session, public std::enable_shared_from_this<HttpSession> {
  public:
    HttpSession(ServerCore& server, boost::asio::ip::tcp::socket socket, Admission admission);
    HttpSession(const HttpSession&) = delete;
    HttpSession& operator=(const HttpSession&) = delete;

    void start() { readRequest(true); }

    bool hasToken() const noexcept override { return false; }
    void finish() override { close(); }
    void close() override;
    bool isClosed() const noexcept override { return closed_; }

  private:
    using Request = boost::beast::http::request<boost::beast::http::string_body>;

    void readRequest(bool first);
    void readMessage();
    void onRequest(boost::system::error_code error);
    void handle();
    void serve(std::string_view path, bool asset);
    // Answers a request that could not be read whole, and closes.
    void refuse(boost::beast::http::status status, std::string_view reason);
    void answer(boost::beast::http::status status, std::string_view type, std::string body,
                bool keepAlive, bool headOnly = false);
    void drainAndClose();
    void drainOnce(std::size_t drained);
    void upgrade();

    ServerCore& server_;
    Admission admission_;
    boost::beast::tcp_stream stream_;
    boost::beast::flat_buffer buffer_;
    std::array<char, 4096> scratch_{};
    std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
    Request request_;
    boost::beast::http::response<boost::beast::http::string_body> response_;
    bool closed_ = false;  // also once the socket went to the WebSocket session
};

}  // namespace tarsen::panel
