/*
 * Asks the PLC's system service for its ADS state through the client's beside() path and turns the
 * answer into a loss or nothing, opening a port first when no connection stands.
 */
#include "link/detail/SystemLook.h"

#include "ads/Status.h"
#include "link/detail/LossReasons.h"

namespace tarsen::detail {

std::optional<Loss> lookAtSystem(SupervisedClient& client, const ads::AmsNetId& plc) {
    ads::RouterClient& beside = client.beside();
    bool up = false;
    const bool known = beside.AdsGetConnectionState(&up) == ads::status::NoError;
    // When the connection state cannot be had, the link counts as connected unless it is failing
    // fast.
    const bool connected = known ? up : !client.failingFast();
    bool fresh = false;
    if (!connected) {
        if (beside.AdsPortOpen() == 0) return lossOfNoConnection();
        fresh = true;
    }
    const ads::AmsAddr system{plc, ads::kSystemServicePort};
    std::uint16_t adsState = 0;
    std::uint16_t deviceState = 0;
    const std::int32_t status = beside.AdsSyncReadStateReq(&system, &adsState, &deviceState);
    if (status == ads::status::NoError) {
        if (adsState == ads::adsstate::Run) return std::nullopt;
        return lossOfState(adsState, true);
    }
    // Only a connection opened by this call is known to have had no earlier reply.
    if (status == ads::status::SocketError && fresh)
        return lossOfUnansweredClose(client.servedBefore());
    if (ads::isLinkFailure(status)) return lossOf(status);
    return std::nullopt;
}

}  // namespace tarsen::detail
