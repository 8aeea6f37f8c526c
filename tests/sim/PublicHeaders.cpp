// Compiled against the public headers of the virtual PLC alone (see CMakeLists.txt): an include
// of an internal header fails this build.
#include "sim/Faults.h"
#include "sim/Logger.h"
#include "sim/Routes.h"
#include "sim/StageConfig.h"
#include "sim/StageView.h"
#include "sim/Symbols.h"
#include "sim/VirtualPlc.h"

namespace {

// Names the API a host uses, so that each declaration is compiled, not only parsed.
[[maybe_unused]] void useTheApi(tarsen::sim::VirtualPlc& plc) {
    if (!plc.start()) (void)plc.lastError();
    (void)plc.port();
    (void)plc.runtime().position();
    (void)plc.runtime().taughtPin1();
    plc.faults().stallRuntime(false);
    (void)plc.faults().setSymbolType("GVL_VISU.grTargetPosition", tarsen::sim::PlcType::LReal);
    (void)plc.faults().renameSymbol("GVL_VISU.gbMoveY_BW", "GVL_VISU.gbMoveY_Back");
    plc.faults().downloadProgram();
    (void)plc.faults().symbolVersion();
    plc.stop();
}

}  // namespace
