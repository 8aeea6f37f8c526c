// A connection's TLS handshake, before its HTTP phase: bounded by the time a request's headers get
// from the connection, so that a client that opens TLS and never finishes it is closed as a slow
// HTTP client is, and counted as a connection without the token (at the cap it makes room
// first). The TLS stream and its buffers are made once the client's first bytes are there, so
// that a connection that sends nothing costs no more than it does without TLS. A finished handshake
// hands the TLS stream to an HTTP session, which takes this session's place among the server's
// connections; what is not a handshake is closed.
#pragma once

#include "panel/Beast.h"
#include "panel/ServerCore.h"
#include "panel/Session.h"

#if TARSEN_PANEL_TLS

#include <chrono>
#include <memory>
#include <optional>

namespace tarsen::panel {

class TlsHandshake final : public Session, public std::enable_shared_from_this<TlsHandshake> {
  public:
    // `deadline`: the end of the time for the handshake and the first request's headers.
    TlsHandshake(ServerCore& server, tcp::socket socket, Admission admission,
                 std::chrono::steady_clock::time_point deadline);
    TlsHandshake(const TlsHandshake&) = delete;
    TlsHandshake& operator=(const TlsHandshake&) = delete;

    void start();

    bool hasToken() const noexcept override { return false; }
    void finish() override { close(); }
    void close() override;
    bool isClosed() const noexcept override { return closed_; }

  private:
    void shakeHands();
    void handOver();

    ServerCore& server_;
    Admission admission_;
    tcp::socket socket_;               // until the first bytes came
    std::optional<TlsStream> stream_;  // from then on
    asio::steady_timer firstBytes_;
    std::chrono::steady_clock::time_point deadline_;
    bool closed_ = false;  // also once the stream went to the HTTP session
};

}  // namespace tarsen::panel

#endif
