// Who may use the panel: the checks that every request passes before it is served.
//
// The panel moves a machine, and the browser that shows it also shows other pages. So:
//  - the page's own files (its HTML, script, style and icon) hold no secret and are served to
//    anyone who passes the Host check; everything else needs a token printed at start: the
//    operator's, or the viewers' (a page that only looks; panel/Tokens.h). The page takes the
//    token from the address it was opened with, keeps it in sessionStorage (kept per origin,
//    port included, and never sent by the browser on its own, unlike a cookie) and sends it as
//    the first message of its WebSocket;
//  - the Host header must name the panel itself: its port (which may be left out when it is
//    the default, 80, or 443 over TLS), and as the host an IP address, `localhost` or the name it
//    listens on. A page of another site whose name was made to resolve to this machine (DNS
//    rebinding) sends its own name and is refused;
//  - an Origin header, when there is one (a browser always sends one with a WebSocket), must be
//    the panel's own origin: a page of another origin cannot open the panel's WebSocket;
//  - GET (or HEAD) only: the commands travel over the WebSocket.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "panel/Tokens.h"

namespace tarsen::panel {

// The parts of a request that the checks look at; empty when absent.
struct RequestView {
    std::string_view method;
    std::string_view path;  // without the query
    std::string_view host;  // the Host header
    std::string_view origin;
    std::string_view queryToken;  // the `token` parameter of the query
    bool asset = false;           // the path is one of the page's own files
};

struct Verdict {
    int status = 0;           // 0 to serve, else the HTTP status to answer with (403, 405)
    std::string_view reason;  // for the answer's body
};

class Gate {
  public:
    // `listenHost` is the host the panel was told to listen on; `port` the port it got; `tls`
    // when it is served over TLS (the origin is then https://, the default port 443).
    Gate(PanelTokens tokens, std::string listenHost, std::uint16_t port, bool tls = false);

    Verdict check(const RequestView& request) const;
    // Compared in a time that does not depend on where a wrong token differs.
    // Whose token `candidate` is, if anyone's. Both tokens are compared, each in a time that
    // does not depend on where a wrong token differs.
    std::optional<Role> roleOf(std::string_view candidate) const;
    bool tokenMatches(std::string_view candidate) const { return roleOf(candidate).has_value(); }

    const PanelTokens& tokens() const noexcept { return tokens_; }
    // New tokens: from here on the old ones are refused (the server closes their pages).
    void setTokens(PanelTokens tokens) { tokens_ = std::move(tokens); }

    static constexpr std::string_view kSocketPath = "/ws";

  private:
    bool hostIsOurs(std::string_view host) const;
    bool originIsOurs(std::string_view origin, std::string_view host) const;
    unsigned defaultPort() const noexcept { return tls_ ? 443 : 80; }

    PanelTokens tokens_;
    std::string listenHost_;
    std::uint16_t port_;
    bool tls_;
};

}  // namespace tarsen::panel
