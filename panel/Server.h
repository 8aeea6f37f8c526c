// The panel's server: the page over HTTP (plain, or over TLS when given a certificate), and one
// WebSocket per page that carries the events to the page and its commands back, behind the checks
// of Gate.
//
//   GET /, /panel.js, /panel.css, /favicon.svg   the page's files (no secret in them)
//   GET /ws                                     the WebSocket. Its first message is a token,
//       {"token": "..."}; then the page gets the events of panel/Controls.h and sends commands,
//       {"command": "right", "target": 12.5, "id": 7}, each answered with a `reply` event. A
//       page with the viewers' token gets the same events; the desk refuses its every command.
// Anything else needs the token in the query and is not found; without the token, a 403 page
// says where the token comes from. Every answer carries a Content-Security-Policy of the
// panel's own origin only.
//
// Connections are served asynchronously on one thread of the server's own, so a connection costs
// memory, not a thread, and each one is bounded by ServerLimits.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "panel/Controls.h"
#include "panel/TlsIdentity.h"
#include "panel/Tokens.h"

namespace tarsen::panel {

struct ServerCore;

struct ServerLimits {
    std::size_t maxHeaderBytes = 8 * 1024;       // the request line and the headers: else 431
    std::size_t maxBodyBytes = 4 * 1024;         // chunked or not: else 413
    std::chrono::milliseconds headerTime{5000};  // from the connection or the request's first byte
    std::chrono::milliseconds idleTime{30'000};  // between requests, and on a quiet WebSocket
    std::chrono::milliseconds tokenTime{5000};   // for a WebSocket's first message
    // Connections at once; at the cap, the oldest that has not shown the token makes room.
    std::size_t maxConnections = 256;
    std::size_t maxMessageBytes = 4 * 1024;  // one WebSocket message from a page
    // What may wait to be sent to one page beyond what the hub holds (its ring and history,
    // which bound the events a page gets and what it gets on joining): its replies. Past it the
    // page is dropped.
    std::size_t maxQueuedBytes = 512 * 1024;
    // A page that takes no part of a message for this long does not read, and is dropped.
    std::chrono::milliseconds writeTime{10'000};
    // Commands from one page: this many at once, then this many a second. A page that sends
    // faster is read more slowly; the other pages are not.
    double commandBurst = 40;
    double commandsPerSecond = 20;
};

// How the page travels: over TLS with `tls` (TLS 1.2 and 1.3 only), else over plain HTTP.
struct Transport {
    std::optional<TlsIdentity> tls;
    // Over TLS: each answer tells the browser to come to this host over HTTPS only, for a year.
    bool hsts = false;
};

class Server {
  public:
    struct Started {
        bool ok = false;
        std::string reason;  // why the panel cannot listen: "address in use", ...
    };

    // `controls` (and the hub it gives) must outlive the server.
    explicit Server(Controls& controls, ServerLimits limits = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Listens on `host`:`port` (0 takes a free one) and serves on a thread of its own.
    Started start(const std::string& host, std::uint16_t port, PanelTokens tokens,
                  Transport transport = {});
    // With a viewers' token of its own making.
    Started start(const std::string& host, std::uint16_t port, std::string operatorToken,
                  Transport transport = {});
    // From here on only `tokens` are taken; the pages that showed a token that changed are told
    // so and closed. Returns at once: the server's thread does it.
    void replaceTokens(PanelTokens tokens);
    // Sends what waits for the pages (for a short while at most), closes every connection and
    // stops serving; the thread is joined. Safe to call twice.
    void stop();

    std::uint16_t port() const noexcept;
    // http://HOST:PORT/?token=TOKEN (https:// over TLS), with the operator's token or the
    // viewers'.
    std::string address(Role role = Role::Operator) const;
    // Connections open now, of any kind.
    std::size_t connectionCount() const noexcept;

  private:
    std::unique_ptr<ServerCore> impl_;
};

}  // namespace tarsen::panel
