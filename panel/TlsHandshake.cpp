/*
 * Takes a fresh socket from silence to a finished TLS handshake, then gives the stream away.
 * start() waits for readable data under a timer, shakeHands() moves the socket into a TLS stream
 * under the same deadline, and handOver() builds the HTTP session with what is left of that time.
 * A handler that finds closed_ set goes no further.
 */
#include "panel/TlsHandshake.h"

#if TARSEN_PANEL_TLS

#include "panel/HttpSession.h"

namespace tarsen::panel {

TlsHandshake::TlsHandshake(ServerCore& server, tcp::socket socket, Admission admission,
                           std::chrono::steady_clock::time_point deadline)
    : server_(server),
      admission_(std::move(admission)),
      socket_(std::move(socket)),
      firstBytes_(server.io),
      deadline_(deadline) {}

void TlsHandshake::start() {
    firstBytes_.expires_at(deadline_);
    // The timer holds a weak pointer, so a pending deadline does not keep the session alive; the
    // read wait and the handshake hold strong ones.
    firstBytes_.async_wait([weak = weak_from_this()](boost::system::error_code error) {
        if (auto me = weak.lock(); me && !error) me->close();
    });
    socket_.async_wait(tcp::socket::wait_read,
                       [self = shared_from_this()](boost::system::error_code error) {
                           self->firstBytes_.cancel();
                           if (error || self->closed_) return self->close();
                           self->shakeHands();
                       });
}

void TlsHandshake::shakeHands() {
    stream_.emplace(PlainStream(std::move(socket_)), *server_.tls);
    beast::get_lowest_layer(*stream_).expires_at(deadline_);
    stream_->async_handshake(ssl::stream_base::server,
                             [self = shared_from_this()](boost::system::error_code error) {
                                 if (error || self->closed_) return self->close();
                                 self->handOver();
                             });
}

void TlsHandshake::close() {
    if (closed_) return;
    closed_ = true;
    firstBytes_.cancel();
    boost::system::error_code ignored;
    // Once stream_ exists, socket_ has been moved from and the live socket is the stream's lowest
    // layer.
    tcp::socket& socket = stream_ ? beast::get_lowest_layer(*stream_).socket() : socket_;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
    if (server_.stopping) server_.sessionClosed();
}

void TlsHandshake::handOver() {
    auto next = std::make_shared<HttpSession<TlsStream>>(server_, std::move(*stream_),
                                                         std::move(admission_), deadline_);
    // Set before the swap, since the stream now belongs to `next` and a later close() here must do
    // nothing.
    closed_ = true;
    server_.replace(*this, next);
    next->start();
}

}  // namespace tarsen::panel

#endif
