/*
 * Turns a status code, an ADS state or a finding of the supervisor into a Loss: the words for
 * people and the flags that steer recovery. lossOf is the base for codes, taking its words from
 * reasonOf and its first step from recheckOf; the more specific builders call it with a fitting
 * code and then replace the reason. lossOfState fills a Loss from an ADS state instead and leaves
 * the code at 0.
 */
#include "link/detail/LossReasons.h"

#include <string_view>

#include "ads/Ams.h"
#include "ads/Status.h"

namespace tarsen::detail {

std::string withCode(std::string text, std::int32_t status) {
    return text + " (ErrorID " + std::to_string(status) + ")";
}

std::string reasonOf(std::int32_t status) {
    switch (status) {
        case ads::status::Timeout:
            return withCode("the PLC did not answer within the time-out", status);
        case ads::status::SocketError:
            return withCode("the connection to the PLC was lost", status);
        case ads::status::PortNotOpen:
            return withCode("there is no connection to the router", status);
        case ads::status::SymbolVersionInvalid:
            return withCode("the PLC program was changed or restarted: its handles are stale",
                            status);
        case ads::status::InvalidState:
            return withCode("the PLC is not in RUN", status);
        case ads::status::TargetPortNotFound:
            return withCode("no PLC runtime answers at the link's AMS port", status);
        case ads::status::TargetMachineNotFound:
            return withCode("the router does not know the PLC", status);
        // Other codes take the text of ads::describeStatus, and a general sentence when it has
        // none, so the reason is never empty.
        default: {
            const std::string_view known = ads::describeStatus(status);
            return withCode(known.empty() ? "the PLC cannot be reached" : std::string(known),
                            status);
        }
    }
}

// RUN is not tested for and would also be worded as not in RUN, so this is meant for a state
// already found to be another one.
std::string reasonOfState(std::uint16_t adsState) {
    const std::string code = " (ADS state " + std::to_string(adsState) + ")";
    if (adsState == ads::adsstate::Stop) return "the PLC is in STOP" + code;
    if (adsState == ads::adsstate::Config || adsState == ads::adsstate::Reconfig)
        return "the PLC system is in config mode" + code;
    return "the PLC is not in RUN" + code;
}

std::string reasonOfSilence(std::chrono::milliseconds limit) {
    return withCode("the PLC sent nothing for " + secondsOf(limit), ads::status::Timeout);
}

std::string secondsOf(std::chrono::milliseconds span) {
    // Adding 50 before the division rounds to the nearest tenth: 1250 ms gives 13 tenths, "1.3 s",
    // 2000 ms gives "2 s" without a decimal, and 40 ms gives "0 s".
    const auto tenths = (span.count() + 50) / 100;
    std::string text = std::to_string(tenths / 10);
    // Appended, not "." + std::to_string(...): g++ 12 at -O3 takes that for an overlapping copy
    // (a false -Wrestrict).
    if (tenths % 10 != 0) text.append(1, '.').append(std::to_string(tenths % 10));
    return text + " s";
}

std::string joined(const std::vector<std::string>& sentences) {
    std::string text;
    for (const std::string& sentence : sentences) {
        if (!text.empty()) text += "; ";
        text += sentence;
    }
    return text;
}

namespace {

Recheck recheckOf(std::int32_t status) {
    switch (status) {
        case ads::status::Timeout:
            return Recheck::Life;
        case ads::status::SocketError:
        case ads::status::PortNotOpen:
        case ads::status::TargetPortNotFound:
            return Recheck::System;
        // A code not listed above, stale handles among them, leads straight to Close and Open.
        default:
            return Recheck::Reopen;
    }
}

}  // namespace

// Fields not set here keep the defaults of Loss, so checkProgram and silence stay false and no
// program findings are present.
Loss lossOf(std::int32_t status) {
    Loss loss;
    loss.status = status;
    loss.reason = reasonOf(status);
    loss.linkDown = ads::isLinkFailure(status);
    loss.next = recheckOf(status);
    // A connection that went, or stale handles: the PLC may have been restarted meanwhile.
    loss.restart =
        status == ads::status::SymbolVersionInvalid || status == ads::status::SocketError;
    return loss;
}

Loss lossOfState(std::uint16_t adsState, bool ofSystem) {
    Loss loss;
    loss.adsState = adsState;
    const bool config = adsState == ads::adsstate::Config || adsState == ads::adsstate::Reconfig;
    // The config wording of reasonOfState already speaks of the PLC system, so it serves both
    // cases; the other states of the system need their own sentence, or they would read as the
    // runtime's.
    loss.reason = ofSystem && !config
                      ? "the PLC system is not in RUN (ADS state " + std::to_string(adsState) + ")"
                      : reasonOfState(adsState);
    loss.next = ofSystem ? Recheck::System : Recheck::RuntimeState;
    loss.restart = config;  // back in RUN its runtime starts anew
    return loss;
}

Loss lossOfUnansweredClose(bool servedBefore) {
    // Starting from SocketError sets restart and makes the system service the next thing to look
    // at. `servedBefore` changes only the wording.
    Loss loss = lossOf(ads::status::SocketError);
    loss.reason = withCode(servedBefore ? "the PLC closed the connection before any reply: it is "
                                          "restarting or switching to config mode"
                                        : "the PLC closed the connection before any reply",
                           ads::status::SocketError);
    return loss;
}

Loss lossOfNoConnection() {
    // PortNotOpen also leads to the system service, but unlike SocketError it leaves restart
    // false: no connection was made, so nothing hints at a restart.
    Loss loss = lossOf(ads::status::PortNotOpen);
    loss.reason = withCode("no connection to the PLC's router could be made", loss.status);
    return loss;
}

Loss lossOfNewProgram(std::uint8_t before, std::uint8_t now) {
    // The stale-handle code brings restart and an immediate Close and Open; checkProgram then has
    // that Open check the new program.
    Loss loss = lossOf(ads::status::SymbolVersionInvalid);
    // std::to_string takes the versions as integers, so 3 and 4 appear as digits; appended
    // directly, a std::uint8_t would be taken as a character.
    loss.reason = "the PLC program was loaded again (symbol version " + std::to_string(before) +
                  " \u2192 " + std::to_string(now) + ")";
    loss.checkProgram = true;
    return loss;
}

}  // namespace tarsen::detail
