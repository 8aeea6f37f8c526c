// A look at the PLC system as a whole, for a runtime that does not answer: the ADS state of its
// system service (AMS port 10000 of the PLC's NetId), which says config mode (15) or RUN (5)
// whatever the runtime does. It goes over the link's connection when that stands; otherwise over
// one that it makes beside the link (the link's own requests still fail at once meanwhile, so no
// stale handle goes out on it), which it leaves open for the next look or the recovery's Close.
#pragma once

#include <optional>

#include "ads/Ams.h"
#include "link/detail/Loss.h"
#include "link/detail/SupervisedClient.h"

namespace tarsen::detail {

// The loss that the system shows: config mode or another state than RUN, no connection to be
// had, or one closed before any reply. Nothing when the system is in RUN or has no service to ask
// (1793, 6, ...): the runtime is then to be opened.
std::optional<Loss> lookAtSystem(SupervisedClient& client, const ads::AmsNetId& plc);

}  // namespace tarsen::detail
