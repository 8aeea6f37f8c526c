// Why a supervised link was lost, in the words of LinkState::reason: each with the status code or
// the ADS state behind it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace tarsen::detail {

// `text` followed by " (ErrorID N)".
std::string withCode(std::string text, std::int32_t status);
// A request's code that means a loss: "the PLC did not answer within the time-out (ErrorID
// 1861)", "the connection to the PLC was lost (ErrorID 1862)", ...
std::string reasonOf(std::int32_t status);
// An ADS state other than RUN: "the PLC is in STOP (ADS state 6)", ...
std::string reasonOfState(std::uint16_t adsState);
// No sample of the stage watch for `limit`: "the PLC sent nothing for 2.5 s (ErrorID 1861)".
std::string reasonOfSilence(std::chrono::milliseconds limit);
// "2.5 s", "3 s": to the tenth of a second.
std::string secondsOf(std::chrono::milliseconds span);

}  // namespace tarsen::detail
