// The counters every benchmark of a request reports, read by the summary table:
//   req          round trips on the wire per iteration (the floor's unit of cost)
//   allocs       heap allocations per iteration on the benchmark's own thread (the caller's)
//   allocs_proc  heap allocations per iteration in the whole process (the server's included)
#pragma once

#include <benchmark/benchmark.h>

#include "bench/AllocationCounter.h"

namespace tarsen::bench {

inline void reportCounters(benchmark::State& state, double requestsPerIteration,
                           const AllocationScope& scope) {
    using benchmark::Counter;
    // Read before the counters map allocates its nodes.
    const auto onThisThread = static_cast<double>(scope.onThisThread());
    const auto inProcess = static_cast<double>(scope.inProcess());
    state.counters["req"] = requestsPerIteration;
    state.counters["allocs"] = Counter(onThisThread, Counter::kAvgIterations);
    state.counters["allocs_proc"] = Counter(inProcess, Counter::kAvgIterations);
}

// Requests before the timed loop, so that buffers and caches have reached their steady state.
inline constexpr int kWarmUpRequests = 100;

}  // namespace tarsen::bench
