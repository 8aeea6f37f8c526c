// The server under load: N clients, each with its own connection and thread, doing 4-byte reads
// by handle at once. An iteration is a round of kRequestsPerRound requests from every client;
// the figure is the aggregate rate, items_per_second.
#include <benchmark/benchmark.h>

#include <atomic>
#include <barrier>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/Link.h"
#include "bench/Servers.h"

namespace tarsen::bench {
namespace {

constexpr int kRequestsPerRound = 64;

template <class Server>
void BM_Load(benchmark::State& state) {
    const auto clients = static_cast<std::size_t>(state.range(0));
    Server server;
    std::vector<std::unique_ptr<Link>> links;
    for (std::size_t i = 0; i < clients; ++i) {
        links.push_back(std::make_unique<Link>(server.port()));
        if (!links.back()->ready) {
            state.SkipWithError("a client could not connect");
            return;
        }
    }

    // Every round starts when all workers and this thread arrive at `start`, and ends when all
    // arrive at `done`.
    const auto parties = static_cast<std::ptrdiff_t>(clients + 1);
    std::barrier start(parties);
    std::barrier done(parties);
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> workers;
    for (auto& link : links) {
        workers.emplace_back([&, l = link.get()] {
            float value = 0;
            for (;;) {
                start.arrive_and_wait();
                if (stop) return;
                for (int i = 0; i < kRequestsPerRound; ++i) {
                    if (l->readReal(value) != ads::status::NoError) ++failures;
                }
                done.arrive_and_wait();
            }
        });
    }

    for (auto _ : state) {
        start.arrive_and_wait();
        done.arrive_and_wait();
    }
    stop = true;
    start.arrive_and_wait();
    for (auto& w : workers) w.join();

    if (failures != 0) state.SkipWithError("requests failed under load");
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(clients) *
                            kRequestsPerRound);
    state.counters["clients"] = static_cast<double>(clients);
}

template <class Server>
void registerLoadBenchmarks() {
    benchmark::RegisterBenchmark((std::string("Load/") + Server::kName).c_str(), BM_Load<Server>)
        ->ArgName("clients")
        ->Arg(1)
        ->Arg(4)
        ->Arg(16)
        ->Arg(64)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
}

const bool registered = (registerLoadBenchmarks<Virtual>(), registerLoadBenchmarks<Bare>(), true);

}  // namespace
}  // namespace tarsen::bench
