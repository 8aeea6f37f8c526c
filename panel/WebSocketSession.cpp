#include "panel/WebSocketSession.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <vector>

#include "panel/Beast.h"
#include "panel/PageMessage.h"

namespace tarsen::panel {

namespace {

using Json = nlohmann::json;

// What the kernel holds for a page that does not read stays small too.
constexpr int kSocketSendBuffer = 64 * 1024;
// Events taken from the hub at once for one page.
constexpr std::size_t kFramesPerPull = 64;

std::string dump(const Json& json) {
    return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Frame frameOf(const std::string& event, const Json& data) {
    return std::make_shared<const std::string>(EventHub::frame(event, dump(data)));
}

// A page's short id in the record and on the page: 32 random bits, no secret.
std::string shortPageId() {
    return makeToken().substr(0, 8);
}

}  // namespace

template <class Stream>
WebSocketSession<Stream>::WebSocketSession(ServerCore& server, Stream stream, Admission admission)
    : server_(server),
      admission_(std::move(admission)),
      ws_(std::move(stream)),
      tokenTimer_(server.io),
      writeTimer_(server.io),
      paceTimer_(server.io),
      pingTimer_(server.io),
      pace_(server.limits.commandsPerSecond, server.limits.commandBurst, Clock::now()) {
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws_).socket().set_option(
        asio::socket_base::send_buffer_size(kSocketSendBuffer), ignored);
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = server_.limits.headerTime;
    // The idle time and its pings are the session's own (pingLater): Beast's idle ping holds its
    // stream only weakly and would go on writing on a TLS stream that went with the session.
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws_.set_option(timeouts);
    ws_.read_message_max(server_.limits.maxMessageBytes);
    // Called within a read of the session's, which holds the session.
    ws_.control_callback([this](websocket::frame_type, beast::string_view) { heard(); });
    ws_.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
        response.set(http::field::server, "tarsen-panel");
    }));
}

template <class Stream>
void WebSocketSession<Stream>::start(Request request) {
    // The request lives in the handler until the handshake's answer is written.
    auto held = std::make_shared<Request>(std::move(request));
    ws_.async_accept(
        *held, [self = this->shared_from_this(), held](boost::system::error_code error) {
            if (error || self->closed_) return self->close();
            self->tokenTimer_.expires_after(self->server_.limits.tokenTime);
            self->tokenTimer_.async_wait([weak = std::weak_ptr(self)](boost::system::error_code) {
                if (auto me = weak.lock(); me && !me->authorized_) me->close();
            });
            self->heard();
            self->readFrame();
            self->pingLater();
        });
}

template <class Stream>
void WebSocketSession<Stream>::deliver() {
    if (!authorized_ || closed_ || writing_ || closeAfterFlush_) return;
    std::vector<Frame> frames;
    if (!server_.controls.events().pull(next_, frames, kFramesPerPull)) return close();
    for (Frame& frame : frames) send(std::move(frame), Share::Hub);
}

template <class Stream>
void WebSocketSession<Stream>::finish() {
    if (closed_) return;
    if (!authorized_) return close();
    closeAfterFlush_ = true;
    if (!writing_) closeSocket();
}

template <class Stream>
void WebSocketSession<Stream>::close() {
    if (closed_) return;
    closed_ = true;
    tokenTimer_.cancel();
    writeTimer_.cancel();
    paceTimer_.cancel();
    pingTimer_.cancel();
    outbox_.clear();
    boost::system::error_code ignored;
    tcp::socket& socket = beast::get_lowest_layer(ws_).socket();
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
    if (server_.stopping) server_.sessionClosed();
}

template <class Stream>
void WebSocketSession<Stream>::readFrame() {
    ws_.async_read(buffer_,
                   [self = this->shared_from_this()](boost::system::error_code error, std::size_t) {
                       if (error || self->closed_) return self->close();
                       self->heard();
                       const std::string text = beast::buffers_to_string(self->buffer_.data());
                       self->buffer_.consume(self->buffer_.size());
                       self->onFrame(text);
                   });
}

template <class Stream>
void WebSocketSession<Stream>::onFrame(const std::string& text) {
    if (closeAfterFlush_) return;  // told to go (its token was replaced): nothing more is read
    if (authorized_) {
        command(text);
        return readAfterPause(pace_.take(Clock::now()));
    }
    const Json message = Json::parse(text, nullptr, false);
    std::optional<Role> role;
    if (message.is_object() && message.contains("token") && message["token"].is_string())
        role = server_.gate->roleOf(message["token"].get<std::string>());
    if (!role)
        return refuseSocket(
            "no valid token: open the address that the panel printed on its first line");
    caller_ = {shortPageId(), *role};
    join();
    readFrame();
}

// A page that sends commands faster than its pace is read more slowly: what it sends waits in
// the kernel's buffers, and then in its own, not in the panel.
template <class Stream>
void WebSocketSession<Stream>::readAfterPause(Clock::duration pause) {
    if (closed_) return;
    if (pause <= Clock::duration::zero()) return readFrame();
    paceTimer_.expires_after(pause);
    paceTimer_.async_wait([self = this->shared_from_this()](boost::system::error_code error) {
        if (error || self->closed_) return;
        self->readFrame();
    });
}

// Every half of the idle time a ping, which a page that reads answers; a page from which nothing
// came, no frame and no answer, for the idle time is let go.
template <class Stream>
void WebSocketSession<Stream>::pingLater() {
    // At the next half of the idle time, or when the page will have been silent for all of it.
    pingTimer_.expires_at(
        std::min(Clock::now() + server_.limits.idleTime / 2, lastHeard_ + server_.limits.idleTime));
    pingTimer_.async_wait([self = this->shared_from_this()](boost::system::error_code error) {
        if (error || self->closed_) return;
        if (Clock::now() - self->lastHeard_ >= self->server_.limits.idleTime) return self->close();
        // One ping at a time: a page that does not read holds the one before.
        if (!self->closeAfterFlush_ && !self->pinging_) {
            self->pinging_ = true;
            self->ws_.async_ping({}, [self](boost::system::error_code) { self->pinging_ = false; });
        }
        self->pingLater();
    });
}

// The token matched: the page gets hello, the latest state and position and the texts so far,
// and every event from here on. What it gets on joining the hub bounds: it never counts against
// the page's own queue, so no page is dropped for the history it was sent.
template <class Stream>
void WebSocketSession<Stream>::join() {
    authorized_ = true;
    tokenTimer_.cancel();
    EventHub::Joined joined = server_.controls.events().join();
    next_ = joined.next;
    // Right after hello, which begins a page anew: whose page it is, before the state it shows.
    for (std::size_t i = 0; i < joined.frames.size(); ++i) {
        send(std::move(joined.frames[i]), Share::Hub);
        if (i == 0)
            send(frameOf("role", {{"role", roleName(caller_.role)}, {"page", caller_.page}}));
    }
}

// Every message after the token is answered with a reply; only the page that sent it hears of
// a refusal.
template <class Stream>
void WebSocketSession<Stream>::command(const std::string& text) {
    const PageMessage message = readPageMessage(text);
    const Controls::Outcome outcome =
        message.command ? server_.controls.submit(*message.command, caller_) : message.refusal;
    send(std::make_shared<const std::string>(
        EventHub::frame("reply", replyJson(message.id, outcome))));
}

template <class Stream>
void WebSocketSession<Stream>::revoke(Role role) {
    if (!authorized_ || closed_ || closeAfterFlush_ || caller_.role != role) return;
    refuseSocket("the token of this page was replaced: open the panel's new address");
}

template <class Stream>
void WebSocketSession<Stream>::refuseSocket(const std::string& reason) {
    send(frameOf("refused", {{"reason", reason}}));
    closeCode_ = websocket::close_code::policy_error;
    closeAfterFlush_ = true;
    if (!writing_) closeSocket();
}

template <class Stream>
void WebSocketSession<Stream>::send(Frame frame, Share share) {
    if (closed_) return;
    const std::size_t own = share == Share::Own ? frame->size() : 0;
    queuedBytes_ += own;
    if (queuedBytes_ > server_.limits.maxQueuedBytes) return close();  // it does not read
    outbox_.push_back({std::move(frame), own});
    if (!writing_) writeNext();
}

template <class Stream>
void WebSocketSession<Stream>::writeNext() {
    writing_ = true;
    // A write that the page does not take within the write time: it does not read.
    writeTimer_.expires_after(server_.limits.writeTime);
    writeTimer_.async_wait([weak = this->weak_from_this()](boost::system::error_code error) {
        if (auto me = weak.lock(); me && !error) me->close();
    });
    ws_.text(true);
    ws_.async_write(
        asio::buffer(*outbox_.front().frame),
        [self = this->shared_from_this()](boost::system::error_code error, std::size_t) {
            if (error || self->closed_) return self->close();
            self->queuedBytes_ -= self->outbox_.front().ownBytes;
            self->outbox_.pop_front();
            self->writeTimer_.cancel();
            if (!self->outbox_.empty()) return self->writeNext();
            self->writing_ = false;
            if (self->closeAfterFlush_) return self->closeSocket();
            self->deliver();
        });
}

template <class Stream>
void WebSocketSession<Stream>::closeSocket() {
    ws_.async_close(closeCode_, [self = this->shared_from_this()](boost::system::error_code) {
        self->close();
    });
}

template class WebSocketSession<PlainStream>;
#if TARSEN_PANEL_TLS
template class WebSocketSession<TlsStream>;
#endif

}  // namespace tarsen::panel
