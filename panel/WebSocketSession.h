// A connection's WebSocket phase, from the handshake's answer on: its first message must be a
// token within the token time (the operator's or the viewers': the page's role, which goes with
// each of its commands, and which it is told with its short id); then the page gets the hub's
// events (what it gets on joining, then every event at its own pace from the hub's ring) and sends
// commands, each answered with a `reply`, at most at the server's pace for commands. A page that
// does not read is let go: past its own queue's bound, when a write makes no progress for the write
// time, or when it falls further behind than the hub's ring. A page that answers no ping is let go
// after the idle time. `Stream` is the connection's, as in panel/HttpSession.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "panel/Beast.h"
#include "panel/CommandPace.h"
#include "panel/Controls.h"
#include "panel/EventHub.h"
#include "panel/ServerCore.h"
#include "panel/Session.h"

namespace tarsen::panel {

template <class Stream>
class WebSocketSession final : public Session,
                               public std::enable_shared_from_this<WebSocketSession<Stream>> {
  public:
    using Request = http::request<http::string_body>;

    // `stream` is the HTTP session's, with nothing read past the handshake's request.
    WebSocketSession(ServerCore& server, Stream stream, Admission admission);
    WebSocketSession(const WebSocketSession&) = delete;
    WebSocketSession& operator=(const WebSocketSession&) = delete;

    // Answers the handshake and waits for the token.
    void start(Request request);

    bool hasToken() const noexcept override { return authorized_; }
    // Takes the events that the page has not got yet, once what it was sent before is out: a
    // page that reads slowly takes them from the hub's ring at its own pace, and one that falls
    // further behind than the ring (it does not read) is let go.
    void deliver() override;
    void revoke(Role role) override;
    void finish() override;
    void close() override;
    bool isClosed() const noexcept override { return closed_; }

  private:
    // Where a frame's memory is counted: the hub holds what came from it (its ring and its
    // history, each bounded); the rest, the replies, is the page's own, bounded by
    // maxQueuedBytes.
    enum class Share { Own, Hub };

    using Clock = std::chrono::steady_clock;

    void readFrame();
    void onFrame(const std::string& text);
    void readAfterPause(Clock::duration pause);
    void join();
    void command(const std::string& text);
    void refuseSocket(const std::string& reason);
    void send(Frame frame, Share share = Share::Own);
    void writeNext();
    void closeSocket();
    void pingLater();
    void heard() { lastHeard_ = Clock::now(); }

    ServerCore& server_;
    Admission admission_;
    websocket::stream<Stream> ws_;
    beast::flat_buffer buffer_;
    asio::steady_timer tokenTimer_;
    asio::steady_timer writeTimer_;
    asio::steady_timer paceTimer_;
    asio::steady_timer pingTimer_;
    Clock::time_point lastHeard_;  // the page's last frame, a pong among them
    CommandPace pace_;
    bool authorized_ = false;
    Caller caller_;  // once authorized: the page's short id and role
    bool closed_ = false;
    bool writing_ = false;
    bool pinging_ = false;
    bool closeAfterFlush_ = false;
    websocket::close_code closeCode_ = websocket::close_code::going_away;
    struct Queued {
        Frame frame;
        std::size_t ownBytes;  // counted in queuedBytes_
    };
    std::deque<Queued> outbox_;
    std::size_t queuedBytes_ = 0;
    std::uint64_t next_ = 0;  // the hub's number of the next event to pull
};

}  // namespace tarsen::panel
