// The link a panel's supervisor owns: its Message and Error texts go to the pages as `text` events
// as they come (panel/Controls.h). After an Error it tells the router client's reason of the
// failure (`reasonSource`, when given and not empty), once an operation while it stays the same:
// a failed Open would otherwise repeat one reason after each of its error texts. Quiet at its end,
// when the pages are gone and a link that was never opened has nothing to release.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <string_view>

#include "ads/RouterClient.h"
#include "panel/EventHub.h"
#include "tools/OperatorCommands.h"

namespace tarsen::panel {

class PanelLink final : public tools::OperatorLink {
  public:
    // `hub` must outlive this object.
    PanelLink(ads::RouterClient& router, EventHub& hub,
              std::function<std::string()> reasonSource = {});

    // The panel ends: from here on the link's errors and their reasons go out as `shutdown`
    // texts.
    void beginShutdown() noexcept { shuttingDown_ = true; }

  private:
    void tellReason(EventHub& hub, const std::function<std::string()>& reasonSource);

    std::atomic<bool> shuttingDown_{false};
};

// Publishes a `text` event; invalid UTF-8 is replaced, not thrown over.
void publishText(EventHub& hub, std::string_view kind, std::string_view text);

}  // namespace tarsen::panel
