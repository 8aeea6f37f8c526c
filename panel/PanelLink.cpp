/*
 * Forwards the link's texts to the hub through two handlers that the constructor registers. The
 * error handler picks the kind of each text from the link's state at that moment: recovery first,
 * then shutdown, then a plain error. The reason is asked for only after the error text is out, so
 * it follows the error it explains.
 */
#include "panel/PanelLink.h"

#include <nlohmann/json.hpp>
#include <utility>

namespace tarsen::panel {

void publishText(EventHub& hub, std::string_view kind, std::string_view text) {
    const nlohmann::json event{{"kind", kind}, {"text", text}};
    hub.publish("text", event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                EventHub::Keep::History);
}

PanelLink::PanelLink(ads::RouterClient& router, EventHub& hub,
                     std::function<std::string()> reasonSource)
    : OperatorLink(router) {
    add_Message(MessageDelegate(
        [&hub](AdsWrapper&, const std::string& text) { publishText(hub, "message", text); }));
    add_Error(ErrorDelegate(
        [this, &hub, reasonSource = std::move(reasonSource)](AdsWrapper&, const std::string& text) {
            // The recovery's own Close: shown greyed under the loss, never as the headline.
            if (raisingRecoveryText()) {
                // Recovery wins over shutdown, and no reason is asked for or told after such a
                // text.
                publishText(hub, "recovery", text);
                return;
            }
            publishText(hub, shuttingDown_ ? "shutdown" : "error", text);
            tellReason(hub, reasonSource);
        }));
}

void PanelLink::tellReason(EventHub& hub, const std::function<std::string()>& reasonSource) {
    const std::string reason = reasonToTell(reasonSource);
    if (!reason.empty()) publishText(hub, shuttingDown_ ? "shutdown" : "reason", reason);
}

}  // namespace tarsen::panel
