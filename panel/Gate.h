// Who may use the panel: the checks that every request passes before it is served.
//
// The panel moves a machine, and the browser that shows it also shows other pages. So:
//  - every request carries the token printed at start, as the `token` query parameter (the
//    address that is opened first) or as the cookie that the panel then sets (HttpOnly,
//    SameSite=Strict, named after the port, since cookies do not tell ports apart);
//  - the Host header must name the panel itself: its port, and as the host an IP address,
//    `localhost` or the name it listens on. A page of another site whose name was made to
//    resolve to this machine (DNS rebinding) sends its own name and is refused;
//  - an Origin header, when there is one, must be the panel's own origin. A page of another
//    origin that posts to the panel (its port differs, so its cookie would go along) is refused;
//  - commands are POST only, everything else GET (or HEAD).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarsen::panel {

// The parts of a request that the checks look at; empty when absent.
struct RequestView {
    std::string_view method;
    std::string_view path;
    std::string_view host;    // the Host header
    std::string_view origin;  // the Origin header
    std::string_view cookie;  // the Cookie header
    std::string_view queryToken;
};

struct Verdict {
    int status = 0;           // 0 to serve, else the HTTP status to answer with (403, 405)
    std::string_view reason;  // for the answer's body
    bool setCookie = false;   // the token came in the query: give the page its cookie
};

class Gate {
  public:
    // `listenHost` is the host the panel was told to listen on; `port` the port it got.
    Gate(std::string token, std::string listenHost, std::uint16_t port);

    Verdict check(const RequestView& request) const;

    const std::string& token() const noexcept { return token_; }
    std::string cookieName() const;
    // The Set-Cookie value that gives a page the token.
    std::string cookieHeader() const;

    static constexpr std::string_view kCommandPath = "/api/command";

  private:
    bool hostIsOurs(std::string_view host) const;
    bool originIsOurs(std::string_view origin, std::string_view host) const;
    bool tokenMatches(std::string_view candidate) const;
    std::string_view cookieToken(std::string_view cookie) const;

    std::string token_;
    std::string listenHost_;
    std::uint16_t port_;
};

// 128 random bits as 32 hex digits, from the OS's random source.
std::string makeToken();

}  // namespace tarsen::panel
