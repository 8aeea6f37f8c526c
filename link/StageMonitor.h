// A look at the stage that changes nothing: reads the live position of the X/Y stage, and whether
// an axis is moving, through handles of its own. It never writes a PLC variable, so it never
// teaches and never moves the stage (AdsWrapper's SavePos1 and SaveAsOpposite read the position
// too, but they set a teach flag).
//
// What it reads, of the eleven variables of GVL_VISU:
//   - GVL_VISU.grPosPin1X / grPosPin1Y: the live position of the X and Y axes (the same REALs
//     that a teach reports as "Current position");
//   - GVL_VISU.gbMoveY_FW, gbMoveY_BW, gbMoveX_BW, gbMoveX_FW: a move flag stays TRUE until the
//     PLC has finished that move, so any of them TRUE means the stage moves.
// The taught Pin 1 and opposite positions are not among the eleven variables (grPosOpoPin1X/Y
// show the live position as well, and the saved values stay inside the PLC), so the monitor
// cannot report them; a host takes them from the teach texts or from the PLC's own tools.
//
// The connection, chosen at construction:
//   - PortUse::Own: the monitor opens a router port of its own on the given router client and
//     closes it at the end. Use a TcpRouterClient of its own to a local router: the router gives
//     it an AMS port beside the link's, and the monitor reads while the link is closed too.
//   - PortUse::Shared: the monitor uses the port that the link opened on the same router client
//     and never opens or closes one. This is the way for the direct link to a PLC, whose router
//     keeps one connection per sender NetId. It reads only while the link is open; the host
//     calls release() before it closes the link, so that the monitor's handles go first.
//
// One thread at a time per object. TcpRouterClient serializes its requests, so a monitor may share
// a client with an AdsWrapper that runs on another thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "ads/Ams.h"
#include "ads/RouterClient.h"

namespace tarsen {

// One reading of the stage.
struct StageReading {
    std::int32_t status = 0;  // 0, or the status code of the request that failed
    float x = 0.0F;
    float y = 0.0F;
    bool moving = false;  // a move flag is set: an axis moves or is about to

    bool ok() const noexcept { return status == 0; }
};

class StageMonitor {
  public:
    enum class PortUse { Own, Shared };

    // Reads through `router`, which must outlive this object; `adsPort` is the AMS port of the
    // PLC runtime (851 for the first). Makes no call before the first read().
    StageMonitor(ads::RouterClient& router, PortUse use, std::int32_t adsPort = 851);
    // Releases the handles and, with PortUse::Own, closes the port. Never throws.
    ~StageMonitor();

    StageMonitor(const StageMonitor&) = delete;
    StageMonitor& operator=(const StageMonitor&) = delete;

    // Reads the position and the move flags, connecting first when needed (the port with
    // PortUse::Own, the address and the handles). A time-out keeps the handles for the next
    // read; on any other failure they are dropped and the next read starts again, so a lost
    // router or a link opened anew is picked up by itself.
    StageReading read();

    // Releases the monitor's handles (and, with PortUse::Own, closes its port); the next read()
    // connects again. With PortUse::Shared, call it before the link closes the shared port.
    void release();

  private:
    static constexpr std::size_t kVariableCount = 6;

    std::int32_t connect();
    std::int32_t readValues(StageReading& reading);
    void dropHandles() noexcept;

    ads::RouterClient& router_;
    const PortUse use_;
    const std::int32_t adsPort_;
    std::unique_ptr<ads::AmsAddr> addr_;  // held while connected
    bool portOpen_ = false;               // PortUse::Own: this monitor opened the port
    std::array<std::uint32_t, kVariableCount> handles_{};
};

}  // namespace tarsen
