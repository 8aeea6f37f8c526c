// A connection's HTTP phase: requests read one at a time within the server's limits, each
// checked by the Gate and answered (the page's files, a refusal, or "not found"); a request to
// /ws that passes the checks hands the socket to a WebSocket session, which takes this session's
// place among the server's connections. `Stream` is the connection's: PlainStream, or TlsStream
// after the TLS handshake (panel/TlsHandshake.h).
#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "panel/Beast.h"
#include "panel/ServerCore.h"
#include "panel/Session.h"

namespace tarsen::panel {

template <class Stream>
class HttpSession final : public Session, public std::enable_shared_from_this<HttpSession<Stream>> {
  public:
    // `firstDeadline`: the end of the first request's header time, counted from the connection.
    HttpSession(ServerCore& server, Stream stream, Admission admission,
                std::chrono::steady_clock::time_point firstDeadline);
    HttpSession(const HttpSession&) = delete;
    HttpSession& operator=(const HttpSession&) = delete;

    void start() { readRequest(true); }

    bool hasToken() const noexcept override { return false; }
    void finish() override { close(); }
    void close() override;
    bool isClosed() const noexcept override { return closed_; }

  private:
    using Request = http::request<http::string_body>;

    void readRequest(bool first);
    void readMessage();
    void onRequest(boost::system::error_code error);
    void handle();
    void serve(std::string_view path, bool asset);
    // Answers a request that could not be read whole, and closes.
    void refuse(http::status status, std::string_view reason);
    void answer(http::status status, std::string_view type, std::string body, bool keepAlive,
                bool headOnly = false);
    void drainAndClose();
    void drainOnce(std::size_t drained);
    void upgrade();

    ServerCore& server_;
    Admission admission_;
    Stream stream_;
    std::chrono::steady_clock::time_point firstDeadline_;
    beast::flat_buffer buffer_;
    std::array<char, 4096> scratch_{};
    std::optional<http::request_parser<http::string_body>> parser_;
    Request request_;
    http::response<http::string_body> response_;
    bool closed_ = false;  // also once the socket went to the WebSocket session
};

}  // namespace tarsen::panel
