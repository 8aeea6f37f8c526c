// The stage watch's own router client as the supervisor sees it: every call forwarded as it is,
// and every reply and every sample of a notification noted as a sign that the line lives
// (link/detail/LineLife.h). Through a router the watch's connection travels the same line as the
// link's, so its heartbeat tells the supervisor when a silent line speaks again.
#pragma once

#include <cstdint>

#include "link/detail/ForwardingClient.h"
#include "link/detail/LineLife.h"

namespace tarsen::detail {

// Whether a call's code says that a reply came: success, a code of the router or of the device,
// or a reply of ours that did not fit. Our own codes otherwise mean that nothing came back.
bool answered(std::int32_t status) noexcept;

class LifeNotingClient final : public ForwardingClient {
  public:
    // `inner` and `life` must outlive this object.
    LifeNotingClient(ads::RouterClient& inner, LineLife& life)
        : ForwardingClient(inner, life), life_(life) {}

  private:
    std::int32_t request(Request call) override {
        const std::int32_t status = call();
        if (answered(status)) life_.note();
        return status;
    }

    LineLife& life_;
};

}  // namespace tarsen::detail
