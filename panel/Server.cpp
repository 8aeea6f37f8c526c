#include "panel/Server.h"

// Asio's headers use std::exchange without including <utility> in Boost 1.74.
#include <utility>
// clang-format off
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
// clang-format on

#include <atomic>
#include <cfloat>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <limits>
#include <list>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "panel/Assets.h"
#include "panel/Gate.h"

namespace tarsen::panel {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kPolicy =
    "default-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
// What a connection that is told no may still send before it is closed: enough for the answer
// to be read rather than lost to a reset, little enough that a flood is cut off.
constexpr std::size_t kDrainBytes = 64 * 1024;
constexpr std::chrono::milliseconds kDrainTime{1000};
constexpr int kSocketSendBuffer = 64 * 1024;
// Events taken from the hub at once for one page.
constexpr std::size_t kFramesPerPull = 64;
// How long the pages get at the end to receive what waits for them.
constexpr std::chrono::milliseconds kFlushTime{500};

std::string urlHost(const std::string& host) {
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

std::string dump(const Json& json) {
    return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A REAL from JSON: a number within the range of a float, else NaN (which is refused).
float targetOf(const Json& value) {
    if (!value.is_number()) return std::numeric_limits<float>::quiet_NaN();
    const double number = value.get<double>();
    if (!std::isfinite(number) || std::fabs(number) > FLT_MAX)
        return std::numeric_limits<float>::quiet_NaN();
    return static_cast<float>(number);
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

std::string listenFailure(const boost::system::error_code& error) {
    if (error == asio::error::address_in_use) return "address in use";
    if (error == asio::error::access_denied)
        return "permission denied (a port below 1024 needs the right to bind it)";
    if (error == boost::system::errc::address_not_available)
        return "no such address on this machine";
    return error.message();
}

const std::string kNoTokenPage =
    "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
    "<title>Tarsen panel: no access</title></head><body>\n"
    "<h1>This panel needs its token</h1>\n"
    "<p>Open the address that the panel printed on its first line "
    "(<code>panel at http://&hellip;/?token=&hellip;</code>). A new tab or window needs that "
    "address again; a reload of a page opened with it keeps working.</p>\n</body></html>\n";

}  // namespace

class Connection;
struct ServerCore;

// Wakes the server's thread after a publish; outlives the server for as long as a publishing
// thread still holds it, and does nothing once the server has let go of it.
struct Waker {
    std::mutex mutex;
    ServerCore* server = nullptr;  // guarded by mutex
    std::atomic<bool> pending{false};
    static void wake(const std::shared_ptr<void>& target);
};

struct ServerCore {
    ServerCore(Controls& controls_, ServerLimits limits_) : controls(controls_), limits(limits_) {}

    Controls& controls;
    const ServerLimits limits;
    asio::io_context io{1};
    tcp::acceptor acceptor{io};
    asio::steady_timer retry{io};
    asio::steady_timer flushLimit{io};
    std::optional<Gate> gate;
    std::string host;
    std::uint16_t port = 0;
    std::thread thread;
    std::list<std::weak_ptr<Connection>> connections;  // the server's thread only
    std::atomic<std::size_t> openConnections{0};
    bool stopping = false;
    std::shared_ptr<Waker> waker = std::make_shared<Waker>();
    EventHub::Listener listener;
    std::mutex endMutex;
    std::condition_variable ended;
    bool threadEnded = false;

    void accept();
    void admit(tcp::socket socket);
    void deliverEvents();
    void beginStop();
    // While stopping: when the last connection has closed, the flush time need not run out.
    void connectionClosed();
};

void Waker::wake(const std::shared_ptr<void>& target) {
    auto* waker = static_cast<Waker*>(target.get());
    if (waker->pending.exchange(true)) return;  // a pull is on its way already
    std::lock_guard lock(waker->mutex);
    if (waker->server == nullptr) return;
    ServerCore* server = waker->server;
    asio::post(server->io, [server] { server->deliverEvents(); });
}

// One client connection: HTTP requests, one at a time, until it becomes a WebSocket.
class Connection : public std::enable_shared_from_this<Connection> {
  public:
    Connection(ServerCore& server, tcp::socket socket)
        : server_(server),
          stream_(std::move(socket)),
          buffer_(server.limits.maxHeaderBytes + server.limits.maxBodyBytes),
          tokenTimer_(server.io),
          writeTimer_(server.io) {
        ++server_.openConnections;
    }
    ~Connection() { --server_.openConnections; }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    void start() { readRequest(true); }
    bool hasToken() const noexcept { return authorized_; }
    const Clock::time_point opened = Clock::now();

    // Takes the events that the page has not got yet, once what it was sent before is out: a
    // page that reads slowly takes them from the hub's ring at its own pace, and one that falls
    // further behind than the ring (it does not read) is let go.
    void deliver() {
        if (!authorized_ || closed_ || writing_ || closeAfterFlush_) return;
        std::vector<Frame> frames;
        if (!server_.controls.events().pull(next_, frames, kFramesPerPull)) return close();
        for (Frame& frame : frames) send(std::move(frame), Share::Ring);
    }

    // At the end: what waits is sent (within the server's flush time), then the connection ends.
    void finish() {
        if (closed_) return;
        if (!ws_ || !authorized_) return close();
        closeAfterFlush_ = true;
        if (!writing_) closeSocket();
    }

    void close() {
        if (closed_) return;
        closed_ = true;
        tokenTimer_.cancel();
        writeTimer_.cancel();
        outbox_.clear();
        boost::system::error_code ignored;
        socket().shutdown(tcp::socket::shutdown_both, ignored);
        socket().close(ignored);
        if (server_.stopping) server_.connectionClosed();
    }
    bool isClosed() const noexcept { return closed_; }

  private:
    tcp::socket& socket() {
        return ws_ ? beast::get_lowest_layer(*ws_).socket() : stream_.socket();
    }

    // ---- HTTP ----

    void readRequest(bool first) {
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(server_.limits.maxHeaderBytes));
        parser_->body_limit(server_.limits.maxBodyBytes);
        if (first || buffer_.size() > 0) return readMessage();
        // Between requests: up to the idle time for the next one to begin.
        stream_.expires_after(server_.limits.idleTime);
        stream_.async_read_some(
            buffer_.prepare(std::min<std::size_t>(1024, buffer_.max_size() - buffer_.size())),
            [self = shared_from_this()](boost::system::error_code error, std::size_t n) {
                if (error || self->closed_) return self->close();
                self->buffer_.commit(n);
                self->readMessage();
            });
    }

    void readMessage() {
        stream_.expires_after(server_.limits.headerTime);
        http::async_read(stream_, buffer_, *parser_,
                         [self = shared_from_this()](boost::system::error_code error, std::size_t) {
                             self->onRequest(error);
                         });
    }

    void onRequest(boost::system::error_code error) {
        if (closed_) return;
        // The buffer overflows on a line that never ends: in the headers, or a chunk's own line.
        const bool overflow = error == http::error::buffer_overflow;
        if (error == http::error::header_limit || (overflow && !parser_->is_header_done()))
            return refuse(http::status::request_header_fields_too_large,
                          "the request line and headers are too large");
        if (error == http::error::body_limit || overflow)
            return refuse(http::status::payload_too_large, "the body is too large");
        if (error &&
            error.category() == http::make_error_code(http::error::bad_target).category() &&
            error != http::error::end_of_stream && error != http::error::partial_message)
            return refuse(http::status::bad_request, "not an HTTP request");
        if (error) return close();  // the time is up, or the client left
        handle();
    }

    void handle() {
        request_ = parser_->release();
        const http::request<http::string_body>& request = request_;
        if (request.count(http::field::host) > 1 || request.count(http::field::origin) > 1)
            return refuse(http::status::bad_request, "more than one Host or Origin");
        const std::string_view target(request.target().data(), request.target().size());
        const std::size_t question = target.find('?');
        const std::string_view path = target.substr(0, question);
        const std::string_view query =
            question == std::string_view::npos ? std::string_view{} : target.substr(question + 1);
        const Asset* asset = findAsset(path);
        const auto header = [&](http::field field) {
            const auto value = request[field];
            return std::string_view(value.data(), value.size());
        };
        const std::string_view method(request.method_string().data(),
                                      request.method_string().size());
        const Verdict verdict = server_.gate->check({method, path, header(http::field::host),
                                                     header(http::field::origin),
                                                     queryValue(query, "token"), asset != nullptr});
        if (verdict.status == 403 && verdict.reason == "no valid token")
            return answer(http::status::forbidden, "text/html; charset=utf-8", kNoTokenPage, false);
        if (verdict.status != 0)
            return answer(static_cast<http::status>(verdict.status), "text/plain; charset=utf-8",
                          std::string(verdict.reason) + "\n", false);
        if (path == Gate::kSocketPath) {
            if (!websocket::is_upgrade(request))
                return answer(http::status::bad_request, "text/plain; charset=utf-8",
                              "a WebSocket only\n", false);
            // A client waits for the handshake's answer before it sends a frame; what came
            // early would be lost to the WebSocket, so such a client is told no.
            if (buffer_.size() != 0)
                return refuse(http::status::bad_request, "data before the handshake's answer");
            return upgrade();
        }
        if (asset == nullptr)
            return answer(http::status::not_found, "text/plain; charset=utf-8", "not found\n",
                          request.keep_alive());
        answer(http::status::ok, asset->contentType, std::string(asset->body), request.keep_alive(),
               request.method() == http::verb::head);
    }

    // Answers a request that could not be read whole, and closes.
    void refuse(http::status status, std::string_view reason) {
        request_ = {};
        answer(status, "text/plain; charset=utf-8", std::string(reason) + "\n", false);
    }

    void answer(http::status status, std::string_view type, std::string body, bool keepAlive,
                bool headOnly = false) {
        response_ = {};
        response_.version(11);
        response_.result(status);
        response_.set(http::field::content_type, type);
        response_.set("Content-Security-Policy", kPolicy);
        response_.set("X-Content-Type-Options", "nosniff");
        response_.set("X-Frame-Options", "DENY");
        response_.set("Referrer-Policy", "no-referrer");
        response_.set(http::field::cache_control, "no-store");
        if (status == http::status::method_not_allowed)
            response_.set(http::field::allow, "GET, HEAD");
        response_.body() = std::move(body);
        response_.prepare_payload();
        if (headOnly) response_.body().clear();
        response_.keep_alive(keepAlive);
        stream_.expires_after(server_.limits.headerTime);
        http::async_write(
            stream_, response_,
            [self = shared_from_this(), keepAlive](boost::system::error_code error, std::size_t) {
                if (error || self->closed_) return self->close();
                if (keepAlive) return self->readRequest(false);
                self->drainAndClose();
            });
    }

    // Ends our side, then reads what the client still sends for a while, so that the answer is
    // not lost to the reset that closing over unread data would send.
    void drainAndClose() {
        boost::system::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        stream_.expires_after(kDrainTime);
        drainOnce(0);
    }
    void drainOnce(std::size_t drained) {
        if (drained >= kDrainBytes) return close();
        stream_.async_read_some(
            asio::buffer(scratch_),
            [self = shared_from_this(), drained](boost::system::error_code error, std::size_t n) {
                if (error || self->closed_) return self->close();
                self->drainOnce(drained + n);
            });
    }

    // ---- WebSocket ----

    void upgrade() {
        stream_.expires_never();
        // What the kernel holds for a page that does not read stays small too.
        boost::system::error_code ignored;
        stream_.socket().set_option(asio::socket_base::send_buffer_size(kSocketSendBuffer),
                                    ignored);
        ws_.emplace(std::move(stream_));
        websocket::stream_base::timeout timeouts{};
        timeouts.handshake_timeout = server_.limits.headerTime;
        timeouts.idle_timeout = server_.limits.idleTime;
        timeouts.keep_alive_pings = true;  // a page answers the pings; a silent peer is let go
        ws_->set_option(timeouts);
        ws_->read_message_max(server_.limits.maxMessageBytes);
        ws_->set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
            response.set(http::field::server, "tarsen-panel");
        }));
        ws_->async_accept(request_, [self = shared_from_this()](boost::system::error_code error) {
            if (error || self->closed_) return self->close();
            self->request_ = {};
            self->tokenTimer_.expires_after(self->server_.limits.tokenTime);
            self->tokenTimer_.async_wait([weak = std::weak_ptr(self)](boost::system::error_code) {
                if (auto me = weak.lock(); me && !me->authorized_) me->close();
            });
            self->readFrame();
        });
    }

    void readFrame() {
        ws_->async_read(
            wsBuffer_, [self = shared_from_this()](boost::system::error_code error, std::size_t) {
                if (error || self->closed_) return self->close();
                const std::string text = beast::buffers_to_string(self->wsBuffer_.data());
                self->wsBuffer_.consume(self->wsBuffer_.size());
                if (!self->onFrame(text)) return;
                self->readFrame();
            });
    }

    // False when the connection is to end.
    bool onFrame(const std::string& text) {
        const Json message = Json::parse(text, nullptr, false);
        if (!authorized_) {
            const bool good = message.is_object() && message.contains("token") &&
                              message["token"].is_string() &&
                              server_.gate->tokenMatches(message["token"].get<std::string>());
            if (!good) {
                refuseSocket();
                return false;
            }
            authorized_ = true;
            tokenTimer_.cancel();
            EventHub::Joined joined = server_.controls.events().join();
            next_ = joined.next;
            for (Frame& frame : joined.frames) send(std::move(frame));
            return !closed_;
        }
        command(message);
        return !closed_;
    }

    void command(const Json& message) {
        Json reply{{"id", nullptr}};
        if (message.is_object() && message.contains("id") && message["id"].is_number_integer())
            reply["id"] = message["id"];
        const auto answer = [&](bool accepted, const std::string& reason) {
            reply["accepted"] = accepted;
            if (!accepted) reply["reason"] = reason;
            send(std::make_shared<const std::string>(EventHub::frame("reply", dump(reply))));
        };
        if (!message.is_object() || !message.contains("command") || !message["command"].is_string())
            return answer(false, "not a command");
        const std::string name = message["command"].get<std::string>();
        const auto kind = pageCommandOf(name);
        if (!kind) {
            // Shown on every page as it came: the page puts texts in as text, never as markup.
            server_.controls.refuse("Command \"" + name + "\"", "unknown command");
            return answer(false, "unknown command");
        }
        Command command{*kind, std::nullopt};
        if (message.contains("target") && !message["target"].is_null())
            command.target = targetOf(message["target"]);
        const Controls::Outcome outcome = server_.controls.submit(command);
        answer(outcome.accepted, outcome.reason);
    }

    void refuseSocket() {
        const Json data{{"reason",
                         "no valid token: open the address that the panel printed on "
                         "its first line"}};
        send(std::make_shared<const std::string>(EventHub::frame("refused", dump(data))));
        closeCode_ = websocket::close_code::policy_error;
        closeAfterFlush_ = true;
        if (!writing_) closeSocket();
    }

    // Where a frame's memory is counted: the hub's ring holds what it pulled from there (and is
    // bounded itself); the rest is the page's own, bounded by maxQueuedBytes.
    enum class Share { Own, Ring };

    void send(Frame frame, Share share = Share::Own) {
        if (closed_) return;
        const std::size_t own = share == Share::Own ? frame->size() : 0;
        queuedBytes_ += own;
        if (queuedBytes_ > server_.limits.maxQueuedBytes) return close();  // it does not read
        outbox_.push_back({std::move(frame), own});
        if (!writing_) writeNext();
    }

    void writeNext() {
        writing_ = true;
        // A write that the page does not take within the write time: it does not read.
        writeTimer_.expires_after(server_.limits.writeTime);
        writeTimer_.async_wait([weak = weak_from_this()](boost::system::error_code error) {
            if (auto me = weak.lock(); me && !error) me->close();
        });
        ws_->text(true);
        ws_->async_write(asio::buffer(*outbox_.front().frame),
                         [self = shared_from_this()](boost::system::error_code error, std::size_t) {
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

    void closeSocket() {
        ws_->async_close(closeCode_,
                         [self = shared_from_this()](boost::system::error_code) { self->close(); });
    }

    ServerCore& server_;
    beast::tcp_stream stream_;  // until the connection becomes a WebSocket
    std::optional<websocket::stream<beast::tcp_stream>> ws_;
    beast::flat_buffer buffer_;
    beast::flat_buffer wsBuffer_;
    std::array<char, 4096> scratch_{};
    std::optional<http::request_parser<http::string_body>> parser_;
    http::request<http::string_body> request_;
    http::response<http::string_body> response_;
    asio::steady_timer tokenTimer_;
    asio::steady_timer writeTimer_;
    bool authorized_ = false;
    bool closed_ = false;
    bool writing_ = false;
    bool closeAfterFlush_ = false;
    websocket::close_code closeCode_ = websocket::close_code::going_away;
    struct Queued {
        Frame frame;
        std::size_t ownBytes;  // counted in queuedBytes_
    };
    std::deque<Queued> outbox_;
    std::size_t queuedBytes_ = 0;
    std::uint64_t next_ = 0;
};

// ---- the server ---------------------------------------------------------------------------

void ServerCore::accept() {
    acceptor.async_accept([this](boost::system::error_code error, tcp::socket socket) {
        if (stopping) return;
        if (error == asio::error::operation_aborted) return;
        if (error) {
            // Out of descriptors, most likely: wait a little rather than spin, then go on.
            retry.expires_after(std::chrono::milliseconds(50));
            retry.async_wait([this](boost::system::error_code waitError) {
                if (!waitError && !stopping) accept();
            });
            return;
        }
        admit(std::move(socket));
        accept();
    });
}

void ServerCore::admit(tcp::socket socket) {
    connections.remove_if([](const std::weak_ptr<Connection>& c) { return c.expired(); });
    if (connections.size() >= limits.maxConnections) {
        std::shared_ptr<Connection> oldest;
        for (const auto& weak : connections) {
            auto connection = weak.lock();
            if (connection && !connection->hasToken() &&
                (!oldest || connection->opened < oldest->opened))
                oldest = connection;
        }
        if (!oldest) return;  // every place is held by a page with the token: the socket closes
        oldest->close();
        connections.remove_if(
            [&](const std::weak_ptr<Connection>& c) { return c.lock() == oldest; });
    }
    auto connection = std::make_shared<Connection>(*this, std::move(socket));
    connections.push_back(connection);
    connection->start();
}

void ServerCore::deliverEvents() {
    waker->pending = false;
    for (const auto& weak : connections)
        if (auto connection = weak.lock()) connection->deliver();
}

void ServerCore::beginStop() {
    stopping = true;
    boost::system::error_code ignored;
    acceptor.close(ignored);
    retry.cancel();
    deliverEvents();
    for (const auto& weak : connections)
        if (auto connection = weak.lock()) connection->finish();
    flushLimit.expires_after(kFlushTime);
    flushLimit.async_wait([this](boost::system::error_code) {
        for (const auto& weak : connections)
            if (auto connection = weak.lock()) connection->close();
    });
    connectionClosed();
}

void ServerCore::connectionClosed() {
    for (const auto& weak : connections)
        if (auto connection = weak.lock(); connection && !connection->isClosed()) return;
    flushLimit.cancel();
}

Server::Server(Controls& controls, ServerLimits limits)
    : impl_(std::make_unique<ServerCore>(controls, limits)) {}

Server::~Server() {
    stop();
}

Server::Started Server::start(const std::string& host, std::uint16_t port, std::string token) {
    ServerCore& impl = *impl_;
    if (impl.thread.joinable()) return {false, "serving already"};
    boost::system::error_code error;
    asio::ip::address address = asio::ip::make_address(host, error);
    if (error) {
        tcp::resolver resolver(impl.io);
        const auto found = resolver.resolve(host, "", error);
        if (error || found.empty()) return {false, "cannot find the address of " + host};
        address = found.begin()->endpoint().address();
    }
    const tcp::endpoint endpoint(address, port);
    impl.acceptor.open(endpoint.protocol(), error);
    if (error) return {false, listenFailure(error)};
#if defined(_WIN32)
    // Windows lets another socket take over an address unless it is held exclusively.
    impl.acceptor.set_option(
        asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>(true), error);
#else
    // Lets a panel that was just stopped be started again on its port; never SO_REUSEPORT, so a
    // second panel on the same address is refused rather than given half the connections.
    impl.acceptor.set_option(tcp::acceptor::reuse_address(true), error);
#endif
    if (!error) impl.acceptor.bind(endpoint, error);
    if (!error) impl.acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error) {
        boost::system::error_code ignored;
        impl.acceptor.close(ignored);
        return {false, listenFailure(error)};
    }
    impl.host = host;
    impl.port = impl.acceptor.local_endpoint().port();
    impl.gate.emplace(std::move(token), host, impl.port);
    {
        std::lock_guard lock(impl.waker->mutex);
        impl.waker->server = &impl;
    }
    impl.listener = {&Waker::wake, impl.waker};
    impl.controls.events().addListener(impl.listener);
    impl.accept();
    impl.thread = std::thread([&impl] {
        impl.io.run();
        std::lock_guard lock(impl.endMutex);
        impl.threadEnded = true;
        impl.ended.notify_all();
    });
    return {true, {}};
}

void Server::stop() {
    ServerCore& impl = *impl_;
    if (!impl.thread.joinable()) return;
    impl.controls.events().removeListener(impl.listener);
    asio::post(impl.io, [&impl] { impl.beginStop(); });
    {
        std::unique_lock lock(impl.endMutex);
        impl.ended.wait_for(lock, kFlushTime + std::chrono::milliseconds(500),
                            [&] { return impl.threadEnded; });
    }
    impl.io.stop();
    impl.thread.join();
    std::lock_guard lock(impl.waker->mutex);
    impl.waker->server = nullptr;
}

std::uint16_t Server::port() const noexcept {
    return impl_->port;
}

std::string Server::address() const {
    return "http://" + urlHost(impl_->host) + ":" + std::to_string(impl_->port) +
           "/?token=" + impl_->gate->token();
}

std::size_t Server::connectionCount() const noexcept {
    return impl_->openConnections;
}

}  // namespace tarsen::panel
