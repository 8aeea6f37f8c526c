#include "panel/Server.h"

#include <algorithm>

#include "panel/HttpSession.h"
#include "panel/ServerCore.h"
#include "panel/Session.h"
#include "panel/TlsHandshake.h"

namespace tarsen::panel {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// How long the pages get at the end to receive what waits for them.
constexpr std::chrono::milliseconds kFlushTime{500};

std::string urlHost(const std::string& host) {
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

std::string listenFailure(const boost::system::error_code& error) {
    if (error == asio::error::address_in_use) return "address in use";
    if (error == asio::error::access_denied)
        return "permission denied (a port below 1024 needs the right to bind it)";
    if (error == boost::system::errc::address_not_available)
        return "no such address on this machine";
    return error.message();
}

bool isTls([[maybe_unused]] const ServerCore& core) {
#if TARSEN_PANEL_TLS
    return core.tls.has_value();
#else
    return false;
#endif
}

// TLS 1.2 and 1.3 only, forward-secret AEAD ciphers only, no renegotiation; an idle connection
// gives its buffers back, so that a connection costs little more over TLS than without.
std::string useTls([[maybe_unused]] ServerCore& core,
                   [[maybe_unused]] const TlsIdentity& identity) {
#if TARSEN_PANEL_TLS
    auto& context = core.tls.emplace(ssl::context::tls_server);
    SSL_CTX* native = context.native_handle();
    boost::system::error_code error;
    context.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                            ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                            ssl::context::no_tlsv1_1 | ssl::context::single_dh_use,
                        error);
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS);
    SSL_CTX_set_cipher_list(native, "ECDHE+AESGCM:ECDHE+CHACHA20");
    if (!error) context.use_certificate_chain(asio::buffer(identity.certificatePem), error);
    if (!error) context.use_private_key(asio::buffer(identity.keyPem), ssl::context::pem, error);
    if (!error) return {};
    core.tls.reset();
    return "cannot use the certificate: " + error.message();
#else
    return "this build of the panel has no TLS";
#endif
}

}  // namespace

void Waker::wake(const std::shared_ptr<void>& target) {
    auto* waker = static_cast<Waker*>(target.get());
    if (waker->pending.exchange(true)) return;  // a pull is on its way already
    std::lock_guard lock(waker->mutex);
    if (waker->server == nullptr) return;
    ServerCore* server = waker->server;
    asio::post(server->io, [server] { server->deliverEvents(); });
}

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

// At the cap the oldest connection that has not shown the token makes room; when every place
// is held by a page with the token, the new connection is the one that closes.
void ServerCore::admit(tcp::socket socket) {
    sessions.remove_if([](const std::weak_ptr<Session>& s) { return s.expired(); });
    if (sessions.size() >= limits.maxConnections) {
        const auto oldest = std::find_if(sessions.begin(), sessions.end(), [](const auto& weak) {
            const auto session = weak.lock();
            return session && !session->hasToken();
        });
        if (oldest == sessions.end()) return;  // the socket closes
        if (auto session = oldest->lock()) session->close();
        sessions.erase(oldest);
    }
    // The headers' time runs from the connection, the TLS handshake's included.
    const auto deadline = std::chrono::steady_clock::now() + limits.headerTime;
#if TARSEN_PANEL_TLS
    if (tls) {
        auto session = std::make_shared<TlsHandshake>(*this, std::move(socket),
                                                      Admission(openConnections), deadline);
        sessions.push_back(session);
        return session->start();
    }
#endif
    auto session = std::make_shared<HttpSession<PlainStream>>(*this, PlainStream(std::move(socket)),
                                                              Admission(openConnections), deadline);
    sessions.push_back(session);
    session->start();
}

void ServerCore::replace(const Session& previous, const std::shared_ptr<Session>& next) {
    for (auto& weak : sessions) {
        if (weak.lock().get() != &previous) continue;
        weak = next;
        return;
    }
    sessions.push_back(next);
}

void ServerCore::deliverEvents() {
    waker->pending = false;
    for (const auto& weak : sessions)
        if (auto session = weak.lock()) session->deliver();
}

void ServerCore::beginStop() {
    stopping = true;
    boost::system::error_code ignored;
    acceptor.close(ignored);
    retry.cancel();
    deliverEvents();
    for (const auto& weak : sessions)
        if (auto session = weak.lock()) session->finish();
    flushLimit.expires_after(kFlushTime);
    flushLimit.async_wait([this](boost::system::error_code) {
        for (const auto& weak : sessions)
            if (auto session = weak.lock()) session->close();
    });
    sessionClosed();
}

void ServerCore::sessionClosed() {
    for (const auto& weak : sessions)
        if (auto session = weak.lock(); session && !session->isClosed()) return;
    flushLimit.cancel();
}

Server::Server(Controls& controls, ServerLimits limits)
    : impl_(std::make_unique<ServerCore>(controls, limits)) {}

Server::~Server() {
    stop();
}

Server::Started Server::start(const std::string& host, std::uint16_t port,
                              std::string operatorToken, Transport transport) {
    PanelTokens tokens = makeTokens();
    tokens.operatorToken = std::move(operatorToken);
    if (tokens.viewerToken == tokens.operatorToken) tokens.viewerToken = makeToken();
    return start(host, port, std::move(tokens), std::move(transport));
}

Server::Started Server::start(const std::string& host, std::uint16_t port, PanelTokens tokens,
                              Transport transport) {
    ServerCore& impl = *impl_;
    if (impl.thread.joinable()) return {false, "serving already"};
    if (transport.tls) {
        if (std::string why = useTls(impl, *transport.tls); !why.empty()) return {false, why};
        impl.hsts = transport.hsts;
    }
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
    impl.gate.emplace(tokens, host, impl.port, transport.tls.has_value());
    impl.tokens = std::move(tokens);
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

void Server::replaceTokens(PanelTokens tokens) {
    ServerCore& impl = *impl_;
    if (!impl.thread.joinable()) return;
    {
        std::lock_guard lock(impl.tokensMutex);
        impl.tokens = tokens;
    }
    asio::post(impl.io, [&impl, tokens = std::move(tokens)]() mutable {
        const PanelTokens before = impl.gate->tokens();
        impl.gate->setTokens(tokens);
        for (const auto& weak : impl.sessions) {
            const auto session = weak.lock();
            if (!session) continue;
            if (before.operatorToken != tokens.operatorToken) session->revoke(Role::Operator);
            if (before.viewerToken != tokens.viewerToken) session->revoke(Role::Viewer);
        }
    });
}

std::string Server::address(Role role) const {
    std::lock_guard lock(impl_->tokensMutex);
    const PanelTokens& tokens = impl_->tokens;
    return std::string(isTls(*impl_) ? "https://" : "http://") + urlHost(impl_->host) + ":" +
           std::to_string(impl_->port) +
           "/?token=" + (role == Role::Operator ? tokens.operatorToken : tokens.viewerToken);
}

std::size_t Server::connectionCount() const noexcept {
    return impl_->openConnections;
}

}  // namespace tarsen::panel
