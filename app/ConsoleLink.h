// The console's link: prints each Message as `message: TEXT` and each Error as `error: TEXT`
// (line feeds kept) on standard output, and after an Error the router client's reason of the
// failure on standard error.
#pragma once

#include <bitset>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>

#include "ads/RouterClient.h"
#include "app/ConsoleStreams.h"
#include "tools/OperatorCommands.h"

namespace tarsen::app {

class ConsoleLink : public tools::OperatorLink {
  public:
    ConsoleLink(ads::RouterClient& router, ConsoleStreams& streams);

    // Read it after the supervisor stopped: a recovery counts its texts on its own thread.
    bool errorRaised() const noexcept { return errorCount() > 0; }
    // After an Error text, prints `reason: TEXT` on standard error with what `reason` gives (the
    // router client's account of its last failure), unless that is empty or the same as the one
    // told after an earlier Error of the same command: a failed Open raises three or four texts
    // for one cause. A reason that an option of the console may cure (a route the PLC lacks for
    // our NetId, a wrong PLC NetId) is followed once by a hint that names the option.
    void printReasons(std::function<std::string()> reason);
    // A new command begins: its first reason is told even when the last command's was the same.
    void beginCommand();
    // The hints at the console's options that a reason may be followed by.
    static constexpr std::size_t kHintCount = 3;

  private:
    void tellReason();

    ConsoleStreams& streams_;
    std::function<std::string()> reason_;
    std::mutex reasonLock_;           // the recovery's texts come on the supervisor's thread
    std::bitset<kHintCount> hinted_;  // the hints at the console's options that were given
};

}  // namespace tarsen::app
