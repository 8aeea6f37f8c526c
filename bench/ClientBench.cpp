// Round trips of the router client's synchronous calls: a 1-byte write and a 4-byte read by
// handle, each one request and one reply, with the heap allocations they make.
#include <benchmark/benchmark.h>

#include "bench/Counters.h"
#include "bench/Link.h"
#include "bench/Servers.h"

namespace tarsen::bench {
namespace {

template <class Server>
void BM_SyncWrite1(benchmark::State& state) {
    Server server;
    Link link(server.port());
    if (!server.running() || !link.ready) {
        state.SkipWithError("no link to the server");
        return;
    }
    for (int i = 0; i < kWarmUpRequests; ++i) link.writeFlag(1);

    AllocationScope scope;
    for (auto _ : state) {
        if (link.writeFlag(1) != ads::status::NoError) {
            state.SkipWithError("write failed");
            break;
        }
    }
    reportCounters(state, 1, scope);
}

template <class Server>
void BM_SyncRead4(benchmark::State& state) {
    Server server;
    Link link(server.port());
    if (!server.running() || !link.ready) {
        state.SkipWithError("no link to the server");
        return;
    }
    float value = 0;
    for (int i = 0; i < kWarmUpRequests; ++i) link.readReal(value);

    AllocationScope scope;
    for (auto _ : state) {
        if (link.readReal(value) != ads::status::NoError) {
            state.SkipWithError("read failed");
            break;
        }
        benchmark::DoNotOptimize(value);
    }
    reportCounters(state, 1, scope);
}

#define TARSEN_CLIENT_BENCH(fn, server, name)         \
    BENCHMARK_TEMPLATE(fn, server)                    \
        ->Name(std::string(name "/") + server::kName) \
        ->Unit(benchmark::kMicrosecond)               \
        ->UseRealTime()

TARSEN_CLIENT_BENCH(BM_SyncWrite1, Bare, "SyncWrite1");
TARSEN_CLIENT_BENCH(BM_SyncRead4, Bare, "SyncRead4");

}  // namespace
}  // namespace tarsen::bench
