// A router client connected to an in-process server, with the address of its PLC runtime and
// handles to the variables the benchmarks use.
#pragma once

#include <cstdint>
#include <string_view>

#include "ads/Ams.h"
#include "ads/Capture.h"
#include "ads/Status.h"
#include "ads/TcpRouterClient.h"

namespace tarsen::bench {

inline constexpr std::string_view kFlagSymbol = "GVL_VISU.gbMoveX_FW";  // BOOL, 1 byte
inline constexpr std::string_view kRealSymbol = "GVL_VISU.grPosPin1X";  // REAL, 4 bytes

// How the client reaches the server: through port connect, or direct (no port connect, our
// own NetId as the source; the server's NetId given).
struct Direct {
    ads::AmsNetId serverNetId;
};

inline ads::TcpRouterClient::Direct directTo(std::uint16_t port, const ads::AmsNetId& netId) {
    ads::TcpRouterClient::Direct direct;
    direct.host = "127.0.0.1";
    direct.port = port;
    direct.plcNetId = netId;
    return direct;
}

struct Link {
    explicit Link(std::uint16_t port) : client("127.0.0.1", port) { open(); }
    // With every frame written into `capture`.
    Link(std::uint16_t port, ads::Capture* capture) : client("127.0.0.1", port) {
        client.setCapture(capture);
        open();
    }
    Link(std::uint16_t port, Direct direct) : client(directTo(port, direct.serverNetId)) { open(); }

    void open() {
        if (client.AdsPortOpen() == 0) return;
        if (client.AdsGetLocalAddress(&plc) != ads::status::NoError) return;
        plc.port = ads::kPlcRuntimePort;
        ready = handleOf(kFlagSymbol, flagHandle) && handleOf(kRealSymbol, realHandle);
    }

    bool handleOf(std::string_view symbol, std::uint32_t& handle) {
        return client.AdsSyncReadWriteReq(&plc, ads::ADSIGRP_SYM_HNDBYNAME, 0, sizeof handle,
                                          &handle, static_cast<std::uint32_t>(symbol.size()),
                                          symbol.data()) == ads::status::NoError;
    }

    std::int32_t writeFlag(std::uint8_t value) {
        return client.AdsSyncWriteReq(&plc, ads::ADSIGRP_SYM_VALBYHND, flagHandle, 1, &value);
    }

    std::int32_t readReal(float& value) {
        return client.AdsSyncReadReq(&plc, ads::ADSIGRP_SYM_VALBYHND, realHandle, sizeof value,
                                     &value);
    }

    ads::TcpRouterClient client;
    ads::AmsAddr plc{};
    std::uint32_t flagHandle = 0;
    std::uint32_t realHandle = 0;
    bool ready = false;
};

}  // namespace tarsen::bench
