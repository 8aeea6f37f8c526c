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
// The PLC program's own description of its symbols.
inline constexpr std::uint32_t ADSIGRP_SYM_VERSION = 0xF008;  // 1 byte, up by one per new program
inline constexpr std::uint32_t ADSIGRP_SYM_INFOBYNAMEEX = 0xF009;  // one symbol entry by name
inline constexpr std::uint32_t ADSIGRP_SYM_UPLOAD = 0xF00B;        // every symbol entry
inline constexpr std::uint32_t ADSIGRP_SYM_UPLOADINFO2 = 0xF00F;   // the table's counts, 24 bytes

// ADS states of a device, as ReadState gives them.
namespace adsstate {
inline constexpr std::uint16_t Invalid = 0;
inline constexpr std::uint16_t Idle = 1;
inline constexpr std::uint16_t Reset = 2;
inline constexpr std::uint16_t Init = 3;
inline constexpr std::uint16_t Start = 4;
inline constexpr std::uint16_t Run = 5;
inline constexpr std::uint16_t Stop = 6;
inline constexpr std::uint16_t Error = 11;
inline constexpr std::uint16_t Shutdown = 12;
inline constexpr std::uint16_t Config = 15;
inline constexpr std::uint16_t Reconfig = 16;
}  // namespace adsstate

// The AMS port of the first PLC runtime system.
inline constexpr std::uint16_t kPlcRuntimePort = 851;
// The AMS port of the PLC's system service: its ReadState tells RUN from config mode.
inline constexpr std::uint16_t kSystemServicePort = 10000;

}  // namespace tarsen::ads
