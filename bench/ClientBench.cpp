// Round trips of the router client's synchronous calls: a 1-byte write and a 4-byte read by
// handle, each one request and one reply, with the heap allocations they make; also with a
// capture of every frame into a file.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "ads/Capture.h"
#include "bench/Counters.h"
#include "bench/Link.h"
#include "bench/Servers.h"

namespace tarsen::bench {
namespace {

// Through port connect, or direct (Mode::Direct: no port connect, our own NetId as source), or
// through port connect with every frame captured (Mode::Captured).
enum class Mode { Router, Direct, Captured };

// A capture into a file of the benchmark's own, removed when it goes; its limit far above what a
// run writes, so that every frame is written.
struct CaptureFile {
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() /
        ("tarsen-bench-" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + ".pcapng");
    ads::Capture capture{path.string(), {std::uint64_t{1} << 32, {}}};
    ~CaptureFile() {
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
    }
};

// One call per iteration, one round trip each, after the warm-up; `error` is what the benchmark
// stops with when the call fails.
template <class Server, Mode mode, class Call>
void runCall(benchmark::State& state, const char* error, Call call) {
    PlacedServer<Server> server;
    std::optional<CaptureFile> file;
    if (mode == Mode::Captured) file.emplace();
    Link link = mode == Mode::Direct ? Link(server->port(), Direct{Server::kNetId})
                                     : Link(server->port(), file ? &file->capture : nullptr);
    if (!server->running() || !link.ready) {
        state.SkipWithError("no link to the server");
        return;
    }
    for (int i = 0; i < kWarmUpRequests; ++i) call(link);

    AllocationScope scope;
    for (auto _ : state) {
        if (call(link) != ads::status::NoError) {
            state.SkipWithError(error);
            break;
        }
    }
    reportCounters(state, 1, scope);
    if (file && !file->capture.writing()) state.SkipWithError(file->capture.problem().c_str());
}

template <class Server, Mode mode = Mode::Router>
void BM_SyncWrite1(benchmark::State& state) {
    runCall<Server, mode>(state, "write failed", [](Link& link) { return link.writeFlag(1); });
}

template <class Server, Mode mode = Mode::Router>
void BM_SyncRead4(benchmark::State& state) {
    float value = 0;
    runCall<Server, mode>(state, "read failed", [&value](Link& link) {
        const std::int32_t result = link.readReal(value);
        benchmark::DoNotOptimize(value);
        return result;
    });
}

// One write right after 150 ms of quiet, as every request of Open and Close follows a pause:
// what the round trip costs once both threads have slept and their CPUs have gone idle.
template <class Server>
void BM_SyncWrite1AfterPause(benchmark::State& state) {
    PlacedServer<Server> server;
    Link link(server->port());
    if (!server->running() || !link.ready) {
        state.SkipWithError("no link to the server");
        return;
    }
    for (auto _ : state) {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        const auto start = std::chrono::steady_clock::now();
        const std::int32_t result = link.writeFlag(1);
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (result != ads::status::NoError) {
            state.SkipWithError("write failed");
            break;
        }
    }
    state.counters["req"] = 1;
}

#define TARSEN_CLIENT_BENCH(fn, server, name)         \
    BENCHMARK_TEMPLATE(fn, server)                    \
        ->Name(std::string(name "/") + server::kName) \
        ->Unit(benchmark::kMicrosecond)               \
        ->UseRealTime()

TARSEN_CLIENT_BENCH(BM_SyncWrite1, Virtual, "SyncWrite1");
TARSEN_CLIENT_BENCH(BM_SyncRead4, Virtual, "SyncRead4");
TARSEN_CLIENT_BENCH(BM_SyncWrite1, Bare, "SyncWrite1");
BENCHMARK_TEMPLATE(BM_SyncWrite1AfterPause, Virtual)
    ->Name(std::string("SyncWrite1AfterPause/") + Virtual::kName)
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime()
    ->Iterations(20)
    ->Repetitions(1);
TARSEN_CLIENT_BENCH(BM_SyncRead4, Bare, "SyncRead4");
BENCHMARK_TEMPLATE(BM_SyncWrite1, Virtual, Mode::Direct)
    ->Name(std::string("SyncWrite1Direct/") + Virtual::kName)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK_TEMPLATE(BM_SyncRead4, Virtual, Mode::Direct)
    ->Name(std::string("SyncRead4Direct/") + Virtual::kName)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK_TEMPLATE(BM_SyncWrite1, Virtual, Mode::Captured)
    ->Name(std::string("SyncWrite1Captured/") + Virtual::kName)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK_TEMPLATE(BM_SyncRead4, Virtual, Mode::Captured)
    ->Name(std::string("SyncRead4Captured/") + Virtual::kName)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace
}  // namespace tarsen::bench
