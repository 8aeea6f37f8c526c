// The PLC system's own service (AMS port 10000) for one connection: what the whole system does,
// apart from its runtime. Its ReadState says run (5), also while the runtime is in STOP, or config
// (15) while the system is in config mode and the runtime's port is not found.
#pragma once

#include "sim/detail/SessionContext.h"
#include "wire/Frame.h"

namespace tarsen::sim {

class SystemService {
  public:
    SystemService(const SessionContext& context, const SessionLog& log)
        : context_(context), log_(log) {}

    // Answers ReadState and ReadDeviceInfo; any other command gets 1793.
    void handle(const ads::frame::AmsHeader& header, ReplyBytes& reply) const;

  private:
    const SessionContext& context_;
    const SessionLog& log_;
};

}  // namespace tarsen::sim
