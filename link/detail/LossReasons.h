// Why a supervised link was lost, in the words of LinkState::reason: each with the status code or
// the ADS state behind it, and the loss that each kind of evidence makes.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "link/detail/Loss.h"

namespace tarsen::detail {

// `text` followed by " (ErrorID N)".
std::string withCode(std::string text, std::int32_t status);
// A request's code that means a loss: "the PLC did not answer within the time-out (ErrorID
// 1861)", "the connection to the PLC was lost (ErrorID 1862)", ...
std::string reasonOf(std::int32_t status);
// An ADS state other than RUN: "the PLC is in STOP (ADS state 6)", "the PLC system is in config
// mode (ADS state 15)", ...
std::string reasonOfState(std::uint16_t adsState);
// No sample of the stage watch for `limit`: "the PLC sent nothing for 2.5 s (ErrorID 1861)".
std::string reasonOfSilence(std::chrono::milliseconds limit);
// "2.5 s", "3 s": to the tenth of a second.
std::string secondsOf(std::chrono::milliseconds span);
// Sentences joined by "; ".
std::string joined(const std::vector<std::string>& sentences);

// A request that failed with `status`, which means a loss.
Loss lossOf(std::int32_t status);
// The runtime (or, `ofSystem`, the PLC system's service) is in `adsState`, not RUN.
Loss lossOfState(std::uint16_t adsState, bool ofSystem);
// A connection that the PLC closed before it gave any reply; `servedBefore`: an earlier one of
// this run was served, so the PLC is restarting or switching to config mode.
Loss lossOfUnansweredClose(bool servedBefore);
// No connection could be made to the PLC's router (nothing listens, or it takes none).
Loss lossOfNoConnection();
// The symbol version went from `before` to `now`: "the PLC program was loaded again (symbol
// version 4 → 5)". Its handles are stale (1809).
Loss lossOfNewProgram(std::uint8_t before, std::uint8_t now);

}  // namespace tarsen::detail
