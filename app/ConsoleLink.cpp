#include "app/ConsoleLink.h"

#include <iterator>
#include <string_view>
#include <utility>
#include <vector>

namespace tarsen::app {

namespace {

// What the console's options can do about a reason of the router client: its texts name the
// library's means (a route, the direct link), the hint names the console's.
struct OptionHint {
    std::string_view says;  // a part of the reason
    std::string_view hint;
};
constexpr OptionHint kOptionHints[] = {
    {"no route on the PLC for NetId",
     "hint: the PLC serves a direct link only from the NetId of a route it holds for this host: "
     "give that one with --local-netid, or add a route for ours on the PLC"},
    {"the PLC's NetId may be wrong",
     "hint: --plc-netid takes the PLC's own AMS NetId (its system's, as its router shows it)"},
    {"connect to the PLC directly (the direct link",
     "hint: the console's direct link is --plc-netid NETID (with --local-netid NETID for ours)"},
};

}  // namespace

static_assert(std::size(kOptionHints) == ConsoleLink::kHintCount);

ConsoleLink::ConsoleLink(ads::RouterClient& router, ConsoleStreams& streams)
    : OperatorLink(router), streams_(streams) {
    add_Message(MessageDelegate(
        [this](AdsWrapper&, const std::string& text) { streams_.out("message: " + text); }));
    add_Error(ErrorDelegate([this](AdsWrapper&, const std::string& text) {
        // The recovery's own Close: under the loss it belongs to, not as a failure of a command.
        if (raisingRecoveryText()) {
            streams_.err("  by the recovery's close: " + text);
            return;
        }
        streams_.out("error: " + text);
        tellReason();
    }));
}

void ConsoleLink::printReasons(std::function<std::string()> reason) {
    std::lock_guard guard(reasonLock_);
    reason_ = std::move(reason);
}

void ConsoleLink::beginCommand() {
    beginOperation();
}

void ConsoleLink::tellReason() {
    std::function<std::string()> source;
    {
        std::lock_guard guard(reasonLock_);
        source = reason_;
    }
    const std::string why = reasonToTell(source);
    if (why.empty()) return;
    std::vector<std::string_view> hints;
    {
        std::lock_guard guard(reasonLock_);
        for (std::size_t i = 0; i < std::size(kOptionHints); ++i) {
            if (hinted_.test(i) || why.find(kOptionHints[i].says) == std::string::npos) continue;
            hinted_.set(i);  // once a console: the reason that follows each Error still says it
            hints.push_back(kOptionHints[i].hint);
        }
    }
    streams_.err("reason: " + why);
    for (std::string_view hint : hints) streams_.err(hint);
}

}  // namespace tarsen::app
