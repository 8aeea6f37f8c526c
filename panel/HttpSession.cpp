#include "panel/HttpSession.h"

#include <string>
#include <type_traits>

#include "panel/Assets.h"
#include "panel/Beast.h"
#include "panel/Gate.h"
#include "panel/WebSocketSession.h"

namespace tarsen::panel {

namespace {

constexpr std::string_view kPolicy =
    "default-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
// What a connection that is told no may still send before it is closed: enough for the answer
// to be read rather than lost to a reset, little enough that a flood is cut off.
constexpr std::size_t kDrainBytes = 64 * 1024;
constexpr std::chrono::milliseconds kDrainTime{1000};
// A year; not for the host's subdomains, which may be other machines.
constexpr std::string_view kHsts = "max-age=31536000";

// The page for a request without the token; it names the scheme that this connection is served
// over, as the panel printed its address.
std::string noTokenPageOver(std::string_view scheme) {
    return "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
           "<title>Tarsen panel: no access</title></head><body>\n"
           "<h1>This panel needs its token</h1>\n"
           "<p>Open the address that the panel printed on its first line "
           "(<code>panel at " +
           std::string(scheme) +
           "://&hellip;/?token=&hellip;</code>), or the one on its second line "
           "(<code>viewer at &hellip;</code>) for a page that only looks. A new tab or window "
           "needs that address again; a reload of a page opened with it keeps working.</p>\n"
           "</body></html>\n";
}

template <class Stream>
const std::string& noTokenPage() {
    static const std::string page =
        noTokenPageOver(std::is_same_v<Stream, PlainStream> ? "http" : "https");
    return page;
}

// The value of `name` in a query ("a=1&token=..."), undecoded: a token is hex digits.
std::string_view queryValue(std::string_view query, std::string_view name) {
    while (!query.empty()) {
        const std::size_t end = query.find('&');
        const std::string_view pair = query.substr(0, end);
        if (pair.size() > name.size() && pair.substr(0, name.size()) == name &&
            pair[name.size()] == '=')
            return pair.substr(name.size() + 1);
        if (end == std::string_view::npos) break;
        query.remove_prefix(end + 1);
    }
    return {};
}

std::string_view viewOf(beast::string_view text) {
    return {text.data(), text.size()};
}

}  // namespace

template <class Stream>
HttpSession<Stream>::HttpSession(ServerCore& server, Stream stream, Admission admission,
                                 std::chrono::steady_clock::time_point firstDeadline)
    : server_(server),
      admission_(std::move(admission)),
      stream_(std::move(stream)),
      firstDeadline_(firstDeadline),
      buffer_(server.limits.maxHeaderBytes + server.limits.maxBodyBytes) {}

template <class Stream>
void HttpSession<Stream>::close() {
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ignored;
    beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(stream_).socket().close(ignored);
    if (server_.stopping) server_.sessionClosed();
}

template <class Stream>
void HttpSession<Stream>::readRequest(bool first) {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(server_.limits.maxHeaderBytes));
    parser_->body_limit(server_.limits.maxBodyBytes);
    if (first || buffer_.size() > 0) return readMessage();
    // Between requests: up to the idle time for the next one to begin.
    beast::get_lowest_layer(stream_).expires_after(server_.limits.idleTime);
    stream_.async_read_some(
        buffer_.prepare(std::min<std::size_t>(1024, buffer_.max_size() - buffer_.size())),
        [self = this->shared_from_this()](boost::system::error_code error, std::size_t n) {
            if (error || self->closed_) return self->close();
            self->buffer_.commit(n);
            self->readMessage();
        });
}

template <class Stream>
void HttpSession<Stream>::readMessage() {
    if (firstDeadline_ != std::chrono::steady_clock::time_point{})
        beast::get_lowest_layer(stream_).expires_at(std::exchange(firstDeadline_, {}));
    else
        beast::get_lowest_layer(stream_).expires_after(server_.limits.headerTime);
    http::async_read(stream_, buffer_, *parser_,
                     [self = this->shared_from_this()](boost::system::error_code error,
                                                       std::size_t) { self->onRequest(error); });
}

template <class Stream>
void HttpSession<Stream>::onRequest(boost::system::error_code error) {
    if (closed_) return;
    // The buffer overflows on a line that never ends: in the headers, or a chunk's own line.
    const bool overflow = error == http::error::buffer_overflow;
    if (error == http::error::header_limit || (overflow && !parser_->is_header_done()))
        return refuse(http::status::request_header_fields_too_large,
                      "the request line and headers are too large");
    if (error == http::error::body_limit || overflow)
        return refuse(http::status::payload_too_large, "the body is too large");
    if (error && error.category() == http::make_error_code(http::error::bad_target).category() &&
        error != http::error::end_of_stream && error != http::error::partial_message)
        return refuse(http::status::bad_request, "not an HTTP request");
    if (error) return close();  // the time is up, or the client left
    handle();
}

template <class Stream>
void HttpSession<Stream>::handle() {
    request_ = parser_->release();
    if (request_.count(http::field::host) > 1 || request_.count(http::field::origin) > 1)
        return refuse(http::status::bad_request, "more than one Host or Origin");
    const std::string_view target = viewOf(request_.target());
    const std::size_t question = target.find('?');
    const std::string_view path = target.substr(0, question);
    const std::string_view query =
        question == std::string_view::npos ? std::string_view{} : target.substr(question + 1);
    const bool asset = findAsset(path) != nullptr;
    const Verdict verdict = server_.gate->check(
        {viewOf(request_.method_string()), path, viewOf(request_[http::field::host]),
         viewOf(request_[http::field::origin]), queryValue(query, "token"), asset});
    if (verdict.status == 403 && verdict.reason == "no valid token")
        return answer(http::status::forbidden, "text/html; charset=utf-8", noTokenPage<Stream>(),
                      false);
    if (verdict.status != 0)
        return answer(static_cast<http::status>(verdict.status), "text/plain; charset=utf-8",
                      std::string(verdict.reason) + "\n", false);
    serve(path, asset);
}

// A request that passed the Gate: the WebSocket, one of the page's files, or nothing.
template <class Stream>
void HttpSession<Stream>::serve(std::string_view path, bool asset) {
    if (path == Gate::kSocketPath) {
        if (!websocket::is_upgrade(request_))
            return answer(http::status::bad_request, "text/plain; charset=utf-8",
                          "a WebSocket only\n", false);
        // A client waits for the handshake's answer before it sends a frame; what came early
        // would be lost to the WebSocket, so such a client is told no.
        if (buffer_.size() != 0)
            return refuse(http::status::bad_request, "data before the handshake's answer");
        return upgrade();
    }
    if (!asset)
        return answer(http::status::not_found, "text/plain; charset=utf-8", "not found\n",
                      request_.keep_alive());
    const Asset& file = *findAsset(path);
    answer(http::status::ok, file.contentType, std::string(file.body), request_.keep_alive(),
           request_.method() == http::verb::head);
}

template <class Stream>
void HttpSession<Stream>::refuse(http::status status, std::string_view reason) {
    request_ = {};
    answer(status, "text/plain; charset=utf-8", std::string(reason) + "\n", false);
}

template <class Stream>
void HttpSession<Stream>::answer(http::status status, std::string_view type, std::string body,
                                 bool keepAlive, bool headOnly) {
    response_ = {};
    response_.version(11);
    response_.result(status);
    response_.set(http::field::content_type, type);
    response_.set("Content-Security-Policy", kPolicy);
    response_.set("X-Content-Type-Options", "nosniff");
    response_.set("X-Frame-Options", "DENY");
    response_.set("Referrer-Policy", "no-referrer");
    response_.set(http::field::cache_control, "no-store");
    if (server_.hsts) response_.set(http::field::strict_transport_security, kHsts);
    if (status == http::status::method_not_allowed) response_.set(http::field::allow, "GET, HEAD");
    response_.body() = std::move(body);
    response_.prepare_payload();
    if (headOnly) response_.body().clear();
    response_.keep_alive(keepAlive);
    beast::get_lowest_layer(stream_).expires_after(server_.limits.headerTime);
    http::async_write(
        stream_, response_,
        [self = this->shared_from_this(), keepAlive](boost::system::error_code error, std::size_t) {
            if (error || self->closed_) return self->close();
            if (keepAlive) return self->readRequest(false);
            self->drainAndClose();
        });
}

// Ends our side, then reads what the client still sends for a while, so that the answer is not
// lost to the reset that closing over unread data would send.
template <class Stream>
void HttpSession<Stream>::drainAndClose() {
    boost::system::error_code ignored;
    beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_send, ignored);
    beast::get_lowest_layer(stream_).expires_after(kDrainTime);
    drainOnce(0);
}

template <class Stream>
void HttpSession<Stream>::drainOnce(std::size_t drained) {
    if (drained >= kDrainBytes) return close();
    // Read beneath TLS: what is drained is thrown away unread.
    beast::get_lowest_layer(stream_).async_read_some(
        asio::buffer(scratch_),
        [self = this->shared_from_this(), drained](boost::system::error_code error, std::size_t n) {
            if (error || self->closed_) return self->close();
            self->drainOnce(drained + n);
        });
}

// The socket, the handshake's request and this connection's place go to a WebSocket session;
// this session has nothing left to do.
template <class Stream>
void HttpSession<Stream>::upgrade() {
    beast::get_lowest_layer(stream_).expires_never();
    auto next = std::make_shared<WebSocketSession<Stream>>(server_, std::move(stream_),
                                                           std::move(admission_));
    closed_ = true;
    server_.replace(*this, next);
    next->start(std::move(request_));
}

template class HttpSession<PlainStream>;
#if TARSEN_PANEL_TLS
template class HttpSession<TlsStream>;
#endif

}  // namespace tarsen::panel
