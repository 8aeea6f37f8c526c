// The supervised link and its stage watch against the virtual PLC, as a host runs them:
//   - NotificationLatency/virtual_plc: from a write that changes a variable in the PLC to the
//     sink of a notification "on change" on it (the PLC looks at it every cycle: 1 ms, and the
//     stage watch's 10 ms); timed from the write's start, so half a round trip is in it.
//   - RequestsAtRest: requests per second that reach the PLC while the supervisor and the stage
//     watch run and nobody commands anything, counted from the PLC's log over a few seconds.
//   - JogToMovement: from a jog's command (target and move flag written through the link) to the
//     first reading of the watch that shows the stage moving, median over the jogs; on loopback
//     and on a line with 10 ms each way (20 ms round trip), with the readings per second that
//     come while the stage moves.
//   - LinkLife/<event>: the PLC goes (killed, config mode, STOP, a silent line, its runtime
//     restarted, its program downloaded again), and the link as a host has it, the real
//     AdsWrapper with its 150 ms pauses (Close and Open: 1.95 s), sees it: when the loss is
//     reported, from the fault's start, and when the link is open again by itself, from the
//     moment the PLC was back and the loss known (the later of the fault's end and the report).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ads/TcpRouterClient.h"
#include "bench/Counters.h"
#include "bench/DelayLine.h"
#include "bench/Link.h"
#include "link/LinkSupervisor.h"
#include "sim/VirtualPlc.h"
#include "tests/support/RecordingLink.h"
#include "tests/support/RequestCounter.h"

namespace tarsen::bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr auto kBound = 5s;  // a wait longer than this is a failure

double millis(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

double median(std::vector<double> values) {
    if (values.empty()) return -1;
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// ---- NotificationLatency/virtual_plc --------------------------------------------------------

// The last value a sink saw, and when.
struct LastValue {
    std::mutex mutex;
    std::condition_variable changed;
    float value = 0.0F;
    Clock::time_point at{};

    static void take(void* context, const ads::Notification& n) {
        const Clock::time_point now = Clock::now();
        auto* self = static_cast<LastValue*>(context);
        if (n.data.size() != sizeof(float)) return;
        std::lock_guard lock(self->mutex);
        std::memcpy(&self->value, n.data.data(), sizeof(float));
        self->at = now;
        self->changed.notify_all();
    }

    std::optional<Clock::time_point> waitFor(float wanted) {
        std::unique_lock lock(mutex);
        if (!changed.wait_for(lock, kBound, [&] { return value == wanted; })) return std::nullopt;
        return at;
    }
};

void BM_PlcNotificationLatency(benchmark::State& state) {
    LastValue last;  // outlives the client, whose thread calls it
    sim::VirtualPlc plc;
    if (!plc.start()) {
        state.SkipWithError("the virtual PLC did not start");
        return;
    }
    Link link(plc.port());
    // The writer: the same client, or one of its own, so that the notified client is idle.
    std::optional<Link> other;
    if (state.range(1) != 0) other.emplace(plc.port());
    Link& writer = other ? *other : link;
    std::uint32_t target = 0;
    std::uint32_t writerTarget = 0;
    std::uint32_t notification = 0;
    ads::NotificationSettings settings;
    settings.length = sizeof(float);
    settings.mode = ads::TransmissionMode::ServerOnChange;
    settings.cycleTime = std::chrono::milliseconds(state.range(0));
    if (!link.ready || !writer.ready || !link.handleOf("GVL_VISU.grTargetPosition", target) ||
        !writer.handleOf("GVL_VISU.grTargetPosition", writerTarget) ||
        link.client.AdsSyncAddDeviceNotificationReq(&link.plc, ads::ADSIGRP_SYM_VALBYHND, target,
                                                    settings, {&LastValue::take, &last},
                                                    &notification) != ads::status::NoError) {
        state.SkipWithError("no notification on the target");
        return;
    }
    // Each change comes at a random moment of the PLC's cycle, as a change of the stage does: a
    // write right after the last sample arrived would always wait out a whole cycle.
    std::mt19937 random(5);
    std::uniform_int_distribution<int> offsetUs(0, static_cast<int>(state.range(0)) * 1000 - 1);
    float value = 0.0F;
    const auto once = [&]() -> std::optional<Clock::duration> {
        value = value >= 90.0F ? 0.0F : value + 1.0F;
        std::this_thread::sleep_for(std::chrono::microseconds(offsetUs(random)));
        const Clock::time_point began = Clock::now();
        if (writer.client.AdsSyncWriteReq(&writer.plc, ads::ADSIGRP_SYM_VALBYHND, writerTarget,
                                          sizeof value, &value) != ads::status::NoError)
            return std::nullopt;
        const auto came = last.waitFor(value);
        if (!came) return std::nullopt;
        return *came - began;
    };
    for (int i = 0; i < 10; ++i) once();

    AllocationScope scope;
    for (auto _ : state) {
        const auto took = once();
        if (!took) {
            state.SkipWithError("a change did not reach the sink");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(*took).count());
    }
    reportCounters(state, 0, scope);
    link.client.AdsSyncDelDeviceNotificationReq(&link.plc, notification);
}

BENCHMARK(BM_PlcNotificationLatency)
    ->Name("NotificationLatency/virtual_plc")
    ->ArgNames({"cycle_ms", "other_client"})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({10, 0})
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime();

// ---- the supervised link ---------------------------------------------------------------------

enum class Way { Router, Direct };
constexpr ads::AmsNetId kOurNetId{{10, 1, 2, 3, 1, 1}};

// The readings of a stage watch with the time each came.
struct Readings {
    struct Reading {
        Clock::time_point at;
        StageSample sample;
    };
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Reading> all;

    void take(const StageSample& sample) {
        const Clock::time_point now = Clock::now();
        {
            std::lock_guard lock(mutex);
            all.push_back({now, sample});
        }
        changed.notify_all();
    }
    std::size_t size() {
        std::lock_guard lock(mutex);
        return all.size();
    }
    // The first reading from `from` on that `wanted` accepts.
    template <class Wanted>
    std::optional<Reading> waitFor(std::size_t from, Wanted wanted) {
        std::unique_lock lock(mutex);
        std::optional<Reading> found;
        changed.wait_for(lock, kBound, [&] {
            for (; from < all.size(); ++from) {
                if (wanted(all[from].sample)) {
                    found = all[from];
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    std::vector<Reading> since(std::size_t from) {
        std::lock_guard lock(mutex);
        return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end()};
    }
};

// The phases a supervisor reported, with the time each came.
struct Phases {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<Clock::time_point, LinkPhase>> all;

    void take(const LinkState& state) {
        const Clock::time_point now = Clock::now();
        {
            std::lock_guard lock(mutex);
            all.emplace_back(now, state.phase);
        }
        changed.notify_all();
    }
    std::size_t size() {
        std::lock_guard lock(mutex);
        return all.size();
    }
    // When `phase` came, from index `from` on, waiting up to `limit`.
    std::optional<Clock::time_point> waitFor(std::size_t from, LinkPhase phase,
                                             Clock::duration limit) {
        std::unique_lock lock(mutex);
        std::optional<Clock::time_point> at;
        changed.wait_for(lock, limit, [&] {
            for (; from < all.size(); ++from) {
                if (all[from].second == phase) {
                    at = all[from].first;
                    return true;
                }
            }
            return false;
        });
        return at;
    }
};

// The virtual PLC, a line to it (loopback, or the delay line), and a supervised link with its
// stage watch, opened, as the panel runs it: with its defaults (a state read each second, on
// change every 10 ms, the tools' reply time-out of 5 s); through a router the watch has a client
// of its own, direct it shares the link's.
class Plant {
  public:
    Plant(Way way, std::chrono::milliseconds oneWay, bool recover = false,
          std::chrono::milliseconds timeout = 5s, bool pauses = false) {
        options_.log = requests.logger();
        if (way == Way::Direct) options_.routes = {{kOurNetId, sim::Ipv4Address{127, 0, 0, 1}}};
        if (!startPlc()) return;
        options_.port = plc_->port();  // a PLC started again comes back on the same address
        std::uint16_t port = plc_->port();
        if (oneWay.count() > 0) {
            line_ = std::make_unique<DelayLine>(port, oneWay);
            if (!line_->listening()) return;
            port = line_->port();
        }
        SupervisorOptions supervision;
        supervision.recover = recover;
        if (way == Way::Router) {
            client_ = std::make_unique<ads::TcpRouterClient>("127.0.0.1", port, timeout);
            watchClient_ = std::make_unique<ads::TcpRouterClient>("127.0.0.1", port, timeout);
            supervision.watch = PortUse::Own;
            supervision.watchRouter = watchClient_.get();
        } else {
            ads::TcpRouterClient::Direct direct = directTo(port, sim::kDefaultNetId);
            direct.localNetId = kOurNetId;
            direct.timeout = timeout;
            client_ = std::make_unique<ads::TcpRouterClient>(direct);
            supervision.watch = PortUse::Shared;
        }
        supervisor_ = std::make_unique<LinkSupervisor>(
            *client_,
            [pauses](ads::RouterClient& router) {
                auto link = std::make_unique<test::RecordingLink>(router, pauses);
                link->keepsMessages = false;
                return link;
            },
            supervision);
        supervisor_->subscribe([this](const LinkState& s) { phases.take(s); });
        supervisor_->watch()->subscribe([this](const StageSample& s) { readings.take(s); });
        ready_ = supervisor_->open() &&
                 readings.waitFor(0, [](const StageSample& s) { return s.positionKnown(); });
    }
    ~Plant() {
        if (supervisor_) {
            supervisor_->close();
            supervisor_->stop();
        }
    }
    Plant(const Plant&) = delete;
    Plant& operator=(const Plant&) = delete;

    bool ready() const { return ready_; }
    LinkSupervisor& supervisor() { return *supervisor_; }
    sim::VirtualPlc& plc() { return *plc_; }
    sim::StageView stage() const { return plc_->runtime(); }
    // The PLC process killed, and one started again on its address.
    void kill() { plc_.reset(); }
    bool startPlc() {
        plc_ = std::make_unique<sim::VirtualPlc>(options_);
        return plc_->start();
    }

    test::RequestCounter requests;  // before the PLC, which logs into it
    Readings readings;              // before the supervisor, which raises into them
    Phases phases;

  private:
    sim::ServerOptions options_;
    std::unique_ptr<sim::VirtualPlc> plc_;
    std::unique_ptr<DelayLine> line_;
    std::unique_ptr<ads::TcpRouterClient> client_;
    std::unique_ptr<ads::TcpRouterClient> watchClient_;
    std::unique_ptr<LinkSupervisor> supervisor_;
    bool ready_ = false;
};

// ---- RequestsAtRest ----------------------------------------------------------------------------

constexpr auto kSettle = 1500ms;  // the watch's first reads and the first state reads
constexpr auto kAtRest = 5s;

void BM_RequestsAtRest(benchmark::State& state, Way way) {
    Plant plant(way, 0ms);
    if (!plant.ready()) {
        state.SkipWithError("the supervised link did not open");
        return;
    }
    std::this_thread::sleep_for(kSettle);
    double perSecond = 0;
    for (auto _ : state) {
        const std::size_t before = plant.requests.requests();
        const Clock::time_point began = Clock::now();
        std::this_thread::sleep_for(kAtRest);
        const double took = std::chrono::duration<double>(Clock::now() - began).count();
        perSecond = static_cast<double>(plant.requests.requests() - before) / took;
        state.SetIterationTime(took);
    }
    if (plant.supervisor().state().phase != LinkPhase::Open) {
        state.SkipWithError("the link was lost at rest");
        return;
    }
    state.counters["plc_requests_per_s"] = perSecond;
}

BENCHMARK_CAPTURE(BM_RequestsAtRest, router, Way::Router)
    ->Name("RequestsAtRest/router")
    ->Iterations(1)
    ->Repetitions(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
BENCHMARK_CAPTURE(BM_RequestsAtRest, direct, Way::Direct)
    ->Name("RequestsAtRest/direct")
    ->Iterations(1)
    ->Repetitions(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

// ---- JogToMovement -----------------------------------------------------------------------------

constexpr int kJogs = 30;
constexpr float kStep = 5.0F;  // 250 ms of movement at the stage's 20 units a second

void BM_JogToMovement(benchmark::State& state, std::chrono::milliseconds oneWay) {
    Plant plant(Way::Router, oneWay);
    if (!plant.ready()) {
        state.SkipWithError("the supervised link did not open");
        return;
    }
    AdsWrapper& link = plant.supervisor().link();
    std::vector<double> latencies;
    std::vector<double> rates;
    bool forward = true;
    for (auto _ : state) {
        if (!plant.stage().waitUntilIdle(kBound)) {
            state.SkipWithError("the stage did not come to rest");
            break;
        }
        std::this_thread::sleep_for(30ms);  // the last readings of the move before are in
        const double fromX = plant.stage().position().x;
        forward = fromX < 50.0 ? true : fromX > 80.0 ? false : forward;
        const auto target = static_cast<float>(forward ? fromX + kStep : fromX - kStep);
        const std::size_t from = plant.readings.size();

        const Clock::time_point began = Clock::now();
        link.set_TargetPosition(target);
        if (forward)
            link.ButtonRight();
        else
            link.ButtonLeft();
        const auto moved = plant.readings.waitFor(from, [&](const StageSample& s) {
            return s.positionKnown() && std::abs(s.x - fromX) > 1e-4;
        });
        const auto arrived = plant.readings.waitFor(from, [&](const StageSample& s) {
            return s.positionKnown() && std::abs(s.x - target) < 1e-3F;
        });
        if (!moved || !arrived) {
            state.SkipWithError("the watch did not see the jog");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(moved->at - began).count());
        latencies.push_back(millis(moved->at - began));
        // The readings from the first that showed movement to the one at the target.
        std::size_t count = 0;
        for (const auto& r : plant.readings.since(from)) {
            if (r.at >= moved->at && r.at < arrived->at) ++count;
        }
        const double span = millis(arrived->at - moved->at) / 1000.0;
        if (span > 0) rates.push_back(static_cast<double>(count) / span);
    }
    state.counters["median_ms"] = median(latencies);
    state.counters["readings_per_s"] = median(rates);
}

BENCHMARK_CAPTURE(BM_JogToMovement, loopback, 0ms)
    ->Name("JogToMovement/loopback")
    ->Iterations(kJogs)
    ->Repetitions(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
BENCHMARK_CAPTURE(BM_JogToMovement, line_20ms, 10ms)
    ->Name("JogToMovement/line_20ms")
    ->Iterations(kJogs)
    ->Repetitions(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

// ---- LinkLife -------------------------------------------------------------------------------

// The PLC goes for 3 s (or, for a restart and a download, is back at once), and the supervised
// link with its defaults and recovery on, through a router as `tarsen panel --router` runs it
// (reply time-out 5 s, the tools' default) and with the link's real pauses, sees it: how long
// until it reports the loss (from the fault's start), and until it is open again by itself (from
// the later of the PLC's return and the loss's report: what the recovery itself takes).
enum class LifeEvent { Killed, ConfigMode, Stop, SilentLine, Restart, Download };
constexpr auto kOutage = 3s;

// Starts the fault.
void beginFault(Plant& plant, LifeEvent event) {
    switch (event) {
        case LifeEvent::Killed:
            plant.kill();
            break;
        case LifeEvent::ConfigMode:
            plant.plc().faults().enterConfigMode(kOutage);
            break;
        case LifeEvent::Stop:
            plant.plc().faults().stopRuntime(kOutage);
            break;
        case LifeEvent::SilentLine:
            plant.plc().faults().silenceLine(kOutage);
            break;
        case LifeEvent::Restart:
            plant.plc().faults().restartRuntime();
            break;
        case LifeEvent::Download:
            plant.plc().faults().downloadProgram();
            break;
    }
}

bool instant(LifeEvent event) {
    return event == LifeEvent::Restart || event == LifeEvent::Download;
}

void BM_LinkLife(benchmark::State& state, LifeEvent event, std::chrono::milliseconds timeout) {
    Plant plant(Way::Router, 0ms, /*recover=*/true, timeout, /*pauses=*/true);
    if (!plant.ready()) {
        state.SkipWithError("the supervised link did not open");
        return;
    }
    std::this_thread::sleep_for(kSettle);
    double lostAfter = -1;
    double openAfter = -1;
    for (auto _ : state) {
        const std::size_t from = plant.phases.size();
        const Clock::time_point began = Clock::now();
        beginFault(plant, event);
        const auto lost = plant.phases.waitFor(from, LinkPhase::Lost, 30s);
        const Clock::time_point ended = instant(event) ? began : began + kOutage;
        std::this_thread::sleep_until(ended);
        if (event == LifeEvent::Killed && !plant.startPlc()) {
            state.SkipWithError("the PLC did not start again on its address");
            return;
        }
        const auto open = plant.phases.waitFor(from, LinkPhase::Open, 60s);
        if (!lost || !open) {
            state.SkipWithError("the link was not lost, or did not come back");
            return;
        }
        lostAfter = std::chrono::duration<double>(*lost - began).count();
        openAfter = std::chrono::duration<double>(*open - std::max(ended, *lost)).count();
        state.SetIterationTime(std::chrono::duration<double>(*open - began).count());
    }
    state.counters["lost_after_s"] = lostAfter;
    state.counters["open_after_s"] = openAfter;
}

BENCHMARK_CAPTURE(BM_LinkLife, killed, LifeEvent::Killed, 5s)
    ->Name("LinkLife/killed")
    ->Iterations(1)
    ->Repetitions(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
BENCHMARK_CAPTURE(BM_LinkLife, config_mode, LifeEvent::ConfigMode, 5s)
    ->Name("LinkLife/config_mode")
    ->Iterations(1)
    ->Repetitions(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
BENCHMARK_CAPTURE(BM_LinkLife, stop, LifeEvent::Stop, 5s)
    ->Name("LinkLife/stop")
    ->Iterations(1)
    ->Repetitions(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
BENCHMARK_CAPTURE(BM_LinkLife, silent_line, LifeEvent::SilentLine, 5s)
    ->Name("LinkLife/silent_line")
    ->Iterations(1)
    ->Repetitions(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
// The same with a reply time-out of 3 s: the state read at rest gives up sooner.
BENCHMARK_CAPTURE(BM_LinkLife, silent_line_timeout_3s, LifeEvent::SilentLine, 3s)
    ->Name("LinkLife/silent_line_timeout_3s")
    ->Iterations(1)
    ->Repetitions(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
BENCHMARK_CAPTURE(BM_LinkLife, restart, LifeEvent::Restart, 5s)
    ->Name("LinkLife/restart")
    ->Iterations(1)
    ->Repetitions(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
BENCHMARK_CAPTURE(BM_LinkLife, download, LifeEvent::Download, 5s)
    ->Name("LinkLife/download")
    ->Iterations(1)
    ->Repetitions(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

}  // namespace
}  // namespace tarsen::bench
