// The PLC's target (GVL_VISU.grTargetPosition), read beside the stage monitor through the same
// router client and port, so that a page opened later shows the target the stage was sent to.
// Read only; one thread at a time, the monitor's.
#pragma once

#include <cstdint>
#include <optional>

#include "ads/Ams.h"
#include "ads/RouterClient.h"

namespace tarsen::panel {

class PlcTarget {
  public:
    // `router` must outlive this object and have a port open when read() is called.
    PlcTarget(ads::RouterClient& router, std::int32_t adsPort)
        : router_(router), adsPort_(adsPort) {}
    ~PlcTarget();
    PlcTarget(const PlcTarget&) = delete;
    PlcTarget& operator=(const PlcTarget&) = delete;

    // The target, or none when it could not be read (the handle is then made again next time).
    std::optional<float> read();
    // Releases the handle; call it before the port it was made on closes.
    void release() noexcept;

  private:
    ads::RouterClient& router_;
    const std::int32_t adsPort_;
    ads::AmsAddr addr_{};
    std::uint32_t handle_ = 0;  // 0: none held
};

}  // namespace tarsen::panel
