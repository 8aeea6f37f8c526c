// A host with no ADS router of its own reaches the PLC's router straight over TCP: the direct
// link. The PLC needs a route for this host (its NetId and its IP address); the addresses below
// stand for a PLC at 192.168.0.20 and this host at 192.168.0.10.
#include <iostream>
#include <string>

#include <tarsen/ads/TcpRouterClient.h>
#include <tarsen/link/AdsWrapper.h>

int main() {
    tarsen::ads::TcpRouterClient::Direct direct;
    direct.host = "192.168.0.20";  // the PLC
    direct.plcNetId = tarsen::ads::AmsNetId{{5, 21, 69, 109, 1, 1}};
    direct.localNetId = tarsen::ads::AmsNetId{{192, 168, 0, 10, 1, 1}};  // this host's, as routed
    tarsen::ads::TcpRouterClient router(direct);
    tarsen::AdsWrapper link(router);  // Open, the commands, Close as usual

    // The codes do not say why a link failed; the client's reason does (no route, a wrong NetId).
    link.add_Error([&router](tarsen::AdsWrapper&, const std::string& text) {
        std::cout << "error: " << text << "\nreason: " << router.lastError() << '\n';
    });
    const bool opened = link.Open();
    link.Dispose();
    return opened ? 0 : 1;
}
