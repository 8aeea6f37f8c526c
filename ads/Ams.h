// Addresses and index groups of the ADS protocol.
#pragma once

#include <cstdint>

namespace tarsen::ads {

// Six bytes that name an ADS device, written a.b.c.d.e.f.
struct AmsNetId {
    std::uint8_t b[6];
};

// A device and one of its AMS ports (851 is the first PLC runtime system).
struct AmsAddr {
    AmsNetId netId;
    std::uint16_t port;
};

static_assert(sizeof(AmsNetId) == 6, "an AmsNetId is six bytes on the wire");
static_assert(sizeof(AmsAddr) == 8, "an AmsAddr is eight bytes on the wire");

// Index groups of the PLC symbol services.
inline constexpr std::uint32_t ADSIGRP_SYM_HNDBYNAME = 0xF003;   // handle by symbol name
inline constexpr std::uint32_t ADSIGRP_SYM_VALBYHND = 0xF005;    // value by handle
inline constexpr std::uint32_t ADSIGRP_SYM_RELEASEHND = 0xF006;  // release a handle

// The AMS port of the first PLC runtime system.
inline constexpr std::uint16_t kPlcRuntimePort = 851;

}  // namespace tarsen::ads
