// What must hold in any life of the PLC, judged from what the host saw of one (LifeRun.h):
//   - never open while a command fails, unless a fault began in the 3 s before it;
//   - after the last fault, open again within the recovery bound, and a jog reaches its target
//     (no sooner than the excuse after it, kFaultExcuses);
//   - at most 4 connections in any 5 s and at most 80 requests in any second, at the PLC;
//   - each loss's reason of its fault's kind, and no loss without a fault;
//   - no reading given as live that came by a sample of another width;
//   - the operator's Close leaves the link closed, and nothing undoes it.
#pragma once

#include <string>
#include <vector>

#include "tests/life/LifeRun.h"

namespace tarsen::test::life {

struct Violation {
    std::string rule;  // which of the above, in a few words
    std::string what;  // what the host saw, with its time
};

std::vector<Violation> judge(const Observed& seen);
// What the host saw, in lines: the link's states, the faults, the commands that failed, the
// run's own notes and the peaks of connections and requests.
std::string describe(const Observed& seen);

}  // namespace tarsen::test::life
