// The panel's HTTP server: the page, its events and its commands, behind the checks of Gate.
//
//   GET  /?token=TOKEN   the page (and the cookie that carries the token from then on)
//   GET  /panel.js, /panel.css
//   GET  /events         server-sent events (see panel/Operator.h and panel/EventHub.h)
//   POST /api/command    {"command": "right", "target": 12.5}: 202 {"accepted": true}, or
//                        409 {"accepted": false, "reason": "..."}, or 400 for a request that is
//                        not a command
// Every answer carries a Content-Security-Policy of the panel's own origin only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "panel/EventHub.h"
#include "panel/Operator.h"

namespace tarsen::panel {

class Server {
  public:
    // `operatorSide` and `hub` must outlive the server.
    Server(Operator& operatorSide, EventHub& hub);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds to `host`:`port` (0 takes a free one) and serves on threads of its own. False when
    // the address cannot be bound.
    bool start(const std::string& host, std::uint16_t port, std::string token);
    // Ends the event streams and stops serving; the threads are joined. Safe to call twice.
    void stop();

    std::uint16_t port() const noexcept;
    // http://HOST:PORT/?token=TOKEN
    std::string address() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tarsen::panel
