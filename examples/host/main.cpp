// A minimal operator application: one link object, its two notifications, and a short
// session of a jog and a teach. Without a router at the given address every step reports an
// error text instead; nothing throws.
//
//   tarsen_host [HOST [PORT]]     (default: the local router, 127.0.0.1 48898)
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include <tarsen/ads/TcpRouterClient.h>
#include <tarsen/link/AdsWrapper.h>

int main(int argc, char** argv) {
    const std::string host = argc > 1 ? argv[1] : "127.0.0.1";
    std::uint16_t port = 48898;
    if (argc > 2) {
        const char* end = argv[2] + std::strlen(argv[2]);
        auto [ptr, ec] = std::from_chars(argv[2], end, port);
        if (ec != std::errc() || ptr != end || argc > 3) {
            std::cerr << "usage: tarsen_host [HOST [PORT]]   (PORT a number from 0 to 65535)\n";
            return 2;
        }
    }

    tarsen::ads::TcpRouterClient router(host, port);
    bool failed = false;  // what a subscriber uses, declared before the link: the link goes first
    tarsen::AdsWrapper plc(router);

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
        // Teach at rest: the move of 2.5 takes about 125 ms at the stage's 20 units/s.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        plc.SavePos1();  // teach the current position as Pin 1
    }
    plc.Dispose();  // Close, once: the object's final release will not close again
    return failed ? 1 : 0;
}
