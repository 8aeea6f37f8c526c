// The link object end to end over TCP: a jog command (two requests), a teach command (three
// requests), Open (a connect, port connect and eleven handle requests) and Close (eleven
// releases and port close).
//
// The 150 ms pause after every Message is left out by the tests' recording link where a figure
// is to show the work around it (it keeps its Error texts only, so that the figures count no
// allocation of its own); Open and Close are also measured with their pauses, less the pauses'
// nominal length (12 x 150 ms and 150 ms), which also counts how far each pause overran.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <thread>

#include "ads/TcpRouterClient.h"
#include "bench/Counters.h"
#include "bench/Servers.h"
#include "tests/support/RecordingLink.h"

namespace tarsen::bench {
namespace {

using Clock = std::chrono::steady_clock;
using test::RecordingLink;
constexpr auto kPause = std::chrono::milliseconds(150);
constexpr int kOpenPauses = 12;
constexpr int kClosePauses = 1;

// One command of the link object per iteration, `requests` round trips each, after `prepare`
// and the warm-up; `error` is what the benchmark stops with when the command raises Error.
template <class Server, class Prepare, class Command>
void runCommand(benchmark::State& state, double requests, const char* error, Prepare prepare,
                Command command) {
    PlacedServer<Server> server;
    ads::TcpRouterClient client("127.0.0.1", server->port());
    RecordingLink wrapper(client);
    wrapper.keepsMessages = false;
    if (!server->running() || !wrapper.Open()) {
        state.SkipWithError("Open failed");
        return;
    }
    prepare(wrapper);
    for (int i = 0; i < kWarmUpRequests; ++i) command(wrapper);

    AllocationScope scope;
    for (auto _ : state) {
        command(wrapper);
        if (!wrapper.errors().empty()) {
            state.SkipWithError(error);
            break;
        }
    }
    reportCounters(state, requests, scope);
}

template <class Server>
void BM_Jog(benchmark::State& state) {
    runCommand<Server>(
        state, 2, "the jog command raised Error",
        [](RecordingLink& w) { w.set_TargetPosition(0.0F); },
        [](RecordingLink& w) { w.ButtonRight(); });
}

template <class Server>
void BM_TeachNoPause(benchmark::State& state) {
    runCommand<Server>(
        state, 3, "the teach command raised Error", [](RecordingLink&) {},
        [](RecordingLink& w) { w.SavePos1(); });
}

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// Times Open (or Close) alone; the other runs untimed, without pauses. With `withPauses`, the
// timed call pauses and the reported time is what it took beyond its pauses' nominal length.
template <class Server, bool timeOpen, bool withPauses>
void BM_OpenClose(benchmark::State& state) {
    PlacedServer<Server> server;
    ads::TcpRouterClient client("127.0.0.1", server->port());
    RecordingLink wrapper(client);
    wrapper.keepsMessages = false;
    if (!server->running()) {
        state.SkipWithError("no server");
        return;
    }
    const int pauses = timeOpen ? kOpenPauses : kClosePauses;
    const auto nominal = withPauses ? pauses * kPause : Clock::duration::zero();
    bool opened = true;
    for (auto _ : state) {
        Clock::time_point start;
        Clock::duration took{};
        if (timeOpen) {
            wrapper.pauses = withPauses;
            start = Clock::now();
            opened = wrapper.Open();
            took = Clock::now() - start;
            wrapper.pauses = false;
            wrapper.Close();
        } else {
            wrapper.pauses = false;
            opened = wrapper.Open();
            wrapper.pauses = withPauses;
            start = Clock::now();
            wrapper.Close();
            took = Clock::now() - start;
        }
        state.SetIterationTime(seconds(took - nominal));
        if (!opened || !wrapper.errors().empty()) {
            state.SkipWithError("Open or Close raised Error");
            break;
        }
    }
    state.counters["req"] = 12;
}

// How far a plain 150 ms sleep of this machine overruns, beside how far the link's own pause (a
// Message whose one subscriber keeps nothing) overruns: the pause sleeps to just before its end and
// yields the rest, so that Open does not pay twelve sleep overruns.
void BM_PauseOverrun(benchmark::State& state) {
    for (auto _ : state) {
        const auto start = Clock::now();
        std::this_thread::sleep_for(kPause);
        state.SetIterationTime(seconds(Clock::now() - start - kPause));
    }
}

void BM_MessagePauseOverrun(benchmark::State& state) {
    ads::TcpRouterClient unconnected;  // never asked: only the pause is measured
    RecordingLink link(unconnected, /*withPauses=*/true);
    link.keepsMessages = false;
    for (auto _ : state) {
        const auto start = Clock::now();
        link.raiseMessage("pause");
        state.SetIterationTime(seconds(Clock::now() - start - kPause));
    }
}

BENCHMARK(BM_PauseOverrun)
    ->Name("PauseOverrun")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(10)
    ->Repetitions(1);

BENCHMARK(BM_MessagePauseOverrun)
    ->Name("MessagePauseOverrun")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(10)
    ->Repetitions(1);

template <class Server>
void registerWrapperBenchmarks() {
    const std::string at = std::string("/") + Server::kName;
    benchmark::RegisterBenchmark(("Jog" + at).c_str(), BM_Jog<Server>)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("TeachNoPause" + at).c_str(), BM_TeachNoPause<Server>)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("OpenNoPause" + at).c_str(), BM_OpenClose<Server, true, false>)
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime();
    benchmark::RegisterBenchmark(("CloseNoPause" + at).c_str(), BM_OpenClose<Server, false, false>)
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime();
    // Each iteration sleeps 1.8 s (Open) or 0.15 s (Close): few iterations, one repetition.
    benchmark::RegisterBenchmark(("OpenBeyondPauses" + at).c_str(),
                                 BM_OpenClose<Server, true, true>)
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime()
        ->Iterations(5)
        ->Repetitions(1);
    benchmark::RegisterBenchmark(("CloseBeyondPause" + at).c_str(),
                                 BM_OpenClose<Server, false, true>)
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime()
        ->Iterations(20)
        ->Repetitions(1);
}

const bool registered =
    (registerWrapperBenchmarks<Virtual>(), registerWrapperBenchmarks<Bare>(), true);

}  // namespace
}  // namespace tarsen::bench
