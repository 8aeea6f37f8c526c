// One client connection of the panel's server, in whichever protocol phase it is: an HTTP
// session (panel/HttpSession.h) until a request to /ws upgrades it, then a WebSocket session
// (panel/WebSocketSession.h), which takes the socket over. The server holds each through this
// face, to make room at the cap, to hand it the hub's events and to end it.
#pragma once

#include "panel/Tokens.h"

namespace tarsen::panel {

class Session {
  public:
    virtual ~Session() = default;

    // The page showed the token: at the cap, connections without it make room first.
    virtual bool hasToken() const noexcept = 0;
    // New events wait in the hub; only a WebSocket with the token takes them.
    virtual void deliver() {}
    // The token of `role` was replaced: a page that showed it is told so and closed.
    virtual void revoke(Role /*role*/) {}
    // At the end: what waits for the page is sent (within the server's flush time), then the
    // connection ends.
    virtual void finish() = 0;
    virtual void close() = 0;
    virtual bool isClosed() const noexcept = 0;
};

}  // namespace tarsen::panel
