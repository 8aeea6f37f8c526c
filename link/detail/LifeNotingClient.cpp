/*
 * Tells LifeNotingClient::request() which status codes count as a reply from the line.
 */
#include "link/detail/LifeNotingClient.h"

#include "ads/Status.h"

namespace tarsen::detail {

bool answered(std::int32_t status) noexcept {
    return ads::originOf(status) != ads::StatusOrigin::Client ||
           status == ads::status::InvalidResponse;
}

}  // namespace tarsen::detail
