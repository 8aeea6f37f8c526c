// A minimal operator application: one link object, its two notifications, and a short
// session of a jog and a teach. Without a router at the given address every step reports an
// error text instead; nothing throws.
//
//   tarsen_host [HOST [PORT]]     (default: the local router, 127.0.0.1 48898)
#include <cstdint>
#include <iostream>
#include <string>

#include "ads/TcpRouterClient.h"
#include "link/AdsWrapper.h"

int main(int argc, char** argv) {
    const std::string host = argc > 1 ? argv[1] : "127.0.0.1";
    const auto port = static_cast<std::uint16_t>(argc > 2 ? std::stoi(argv[2]) : 48898);

    tarsen::ads::TcpRouterClient router(host, port);
    tarsen::AdsWrapper plc(router);

    bool failed = false;
    plc.add_Error([&failed](tarsen::AdsWrapper&, const std::string& text) {
        failed = true;
        std::cout << "error: " << text << '\n';
    });
    plc.add_Message([](tarsen::AdsWrapper&, const std::string& text) {
        std::cout << "message: " << text << '\n';
    });

    if (plc.Open()) {
        plc.set_TargetPosition(12.5F);
        plc.ButtonRight();  // jog X toward the target
        plc.SavePos1();     // teach the current position as Pin 1
    }
    plc.Dispose();  // Close, once: the object's final release will not close again
    return failed ? 1 : 0;
}
