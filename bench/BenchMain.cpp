// Runs the benchmarks and prints one summary table (Markdown) on standard output, with each
// figure's ratio to the loopback floor and whether the goals are met. Progress goes to standard
// error; the raw figures can be had with --benchmark_out=FILE as usual.
//
// With --benchmark_repetitions=N, every figure is the median over the repetitions.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "bench/Placement.h"

namespace {

using Run = benchmark::BenchmarkReporter::Run;

// The benchmarks run were chosen by --benchmark_filter.
bool filtered = false;

constexpr const char* kFloor = "Floor/loopback";
constexpr const char* kGoalServer = "virtual_plc";

struct Figure {
    double micros = 0;  // real time per iteration
    benchmark::TimeUnit unit = benchmark::kMicrosecond;
    std::map<std::string, double> counters;
    std::string error;
    std::pair<std::int64_t, std::int64_t> registered{};  // family, instance: the table's order

    double counter(const std::string& name, double fallback = -1) const {
        auto it = counters.find(name);
        return it == counters.end() ? fallback : it->second;
    }
};

std::string keyOf(const Run& run) {
    std::string key = run.run_name.function_name;
    if (!run.run_name.args.empty()) key += "/" + run.run_name.args;
    return key;
}

class SummaryReporter : public benchmark::BenchmarkReporter {
  public:
    bool ReportContext(const Context& context) override {
        std::fprintf(stderr, "running on %d CPUs at %.0f MHz, placement %s\n",
                     context.cpu_info.num_cpus, context.cpu_info.cycles_per_second / 1e6,
                     tarsen::bench::placementName(tarsen::bench::placementMode()));
        return true;
    }

    void ReportRuns(const std::vector<Run>& runs) override {
        // Repetitions come first, then their aggregates: the median replaces them.
        std::vector<std::string> touched;
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
            const std::string key = keyOf(run);
            if (figures_.count(key) == 0) order_.push_back(key);
            Figure& f = figures_[key];
            f.unit = run.time_unit;
            f.registered = {run.family_index, run.per_family_instance_index};
            f.micros =
                run.GetAdjustedRealTime() * 1e6 / benchmark::GetTimeUnitMultiplier(run.time_unit);
            f.error = run.error_occurred ? run.error_message : "";
            f.counters.clear();
            for (const auto& [name, c] : run.counters) f.counters[name] = c.value;
            const bool final = run.run_type == Run::RT_Aggregate || run.repetitions <= 1;
            if (final && std::find(touched.begin(), touched.end(), key) == touched.end()) {
                touched.push_back(key);
            }
        }
        for (const std::string& key : touched) {
            const Figure& f = figures_.at(key);
            std::fprintf(stderr, "  %-44s %s%s\n", key.c_str(), formatTime(f).c_str(),
                         f.error.empty() ? "" : ("  error: " + f.error).c_str());
        }
    }

    void Finalize() override {
        // Repetitions may come interleaved (--benchmark_enable_random_interleaving): the table
        // follows the order the benchmarks were registered in.
        std::stable_sort(order_.begin(), order_.end(), [this](const auto& a, const auto& b) {
            return figures_.at(a).registered < figures_.at(b).registered;
        });
        printTable();
        printGoals();
    }

  private:
    const Figure* find(const std::string& key) const {
        auto it = figures_.find(key);
        return it == figures_.end() || !it->second.error.empty() ? nullptr : &it->second;
    }

    void printTable() const {
        const Figure* floor = find(kFloor);
        std::printf("Placement of the two ends of each round trip: %s.\n\n",
                    tarsen::bench::placementText(tarsen::bench::placementMode()));
        std::printf(
            "| benchmark | median | ratio to floor | round trips | allocs/op (caller) | "
            "allocs/op (process) | requests/s |\n");
        std::printf("|---|---:|---:|---:|---:|---:|---:|\n");
        for (const std::string& key : order_) {
            const Figure& f = figures_.at(key);
            if (!f.error.empty()) {
                std::printf("| %s | error: %s | | | | | |\n", key.c_str(), f.error.c_str());
                continue;
            }
            std::printf("| %s | %s | ", key.c_str(), formatTime(f).c_str());
            const double req = f.counter("req");
            if (floor != nullptr && req > 0) {
                std::printf("%.2f", f.micros / (req * floor->micros));
            }
            std::printf(" | %s | %s | %s | %s |\n", number(req, "%.0f").c_str(),
                        number(f.counter("allocs"), "%.3g").c_str(),
                        number(f.counter("allocs_proc"), "%.3g").c_str(),
                        number(f.counter("items_per_second"), "%.0f").c_str());
        }
    }

    void printGoals() const {
        std::printf(
            "\n| goal | where the figure comes from | measured | limit | verdict |\n"
            "|---|---|---:|---:|---|\n");
        const std::string at = std::string("/") + kGoalServer;
        const Figure* floor = find(kFloor);
        // The floor is the physical limit of a round trip on this machine: one small write and
        // one small read over loopback with no ADS code (FloorBench.cpp). A request may cost
        // at most a tenth more, through a router and direct alike.
        for (const char* name :
             {"SyncWrite1", "SyncRead4", "SyncWrite1Direct", "SyncRead4Direct"}) {
            const Figure* f = find(name + at);
            goal(std::string(name) + " round trip / loopback floor",
                 std::string(name) + at + " / " + kFloor +
                     " (the floor: the physical limit of a round trip)",
                 f != nullptr && floor != nullptr ? std::optional(f->micros / floor->micros)
                                                  : std::nullopt,
                 1.1, "%.2f", std::less_equal<>());
        }
        // With every frame written into a capture file on a local disk, as much.
        for (const char* name : {"SyncWrite1Captured", "SyncRead4Captured"}) {
            const Figure* f = find(name + at);
            goal(std::string(name) + " round trip / loopback floor",
                 std::string(name) + at + " / " + kFloor +
                     " (every frame into a capture file on a local disk)",
                 f != nullptr && floor != nullptr ? std::optional(f->micros / floor->micros)
                                                  : std::nullopt,
                 1.1, "%.2f", std::less_equal<>());
        }
        // No allocation in the steady state: the client's buffers are sized at the start.
        for (const char* name :
             {"SyncWrite1", "SyncRead4", "Jog", "SyncWrite1Captured", "SyncRead4Captured"}) {
            const Figure* f = find(name + at);
            goal(std::string(name) + " heap allocations per op (caller)",
                 "allocs/op (caller) of " + std::string(name) + at +
                     ", counted by the replaced operator new",
                 f != nullptr ? std::optional(f->counter("allocs")) : std::nullopt, 0, "%.3g",
                 std::less_equal<>());
        }
        // Nor per notification delivered, over every thread of the process: the server's send,
        // the client's reading, queueing and delivering threads.
        const Figure* notified = find("NotificationLatency/bare");
        goal(
            "NotificationLatency heap allocations per notification (process)",
            "allocs/op (process) of NotificationLatency/bare, counted by the replaced operator new",
            notified != nullptr ? std::optional(notified->counter("allocs_proc")) : std::nullopt, 0,
            "%.3g", std::less_equal<>());
        printAtRestGoals();
        printLinkLifeGoals();
        const Figure* open = find("OpenBeyondPauses" + at);
        goal("Open beyond its pauses (ms)",
             "OpenBeyondPauses" + at + ": Open less its 12 pauses of 150 ms",
             open != nullptr ? std::optional(open->micros / 1000) : std::nullopt, 5, "%.3f",
             std::less_equal<>());
        const Figure* close = find("CloseBeyondPause" + at);
        goal("Close beyond its pause (ms)",
             "CloseBeyondPause" + at + ": Close less its pause of 150 ms",
             close != nullptr ? std::optional(close->micros / 1000) : std::nullopt, 2, "%.3f",
             std::less_equal<>());
        const Figure* one = find("Load" + at + "/clients:1");
        const Figure* sixteen = find("Load" + at + "/clients:16");
        goal("requests/s with 16 clients / with 1",
             "Load" + at + "/clients:16 / Load" + at + "/clients:1",
             one != nullptr && sixteen != nullptr
                 ? std::optional(sixteen->counter("items_per_second") /
                                 one->counter("items_per_second"))
                 : std::nullopt,
             1, "%.2f", std::greater_equal<>());
        printOpenBreakdown(open);
        printAtRestWakeUps();
        printPanelGoals();
    }

    // The panel over HTTPS beside plain HTTP (PanelBench.cpp): at rest, and a jog's click to the
    // readout.
    void printPanelGoals() const {
        const auto counter = [this](const std::string& key, const char* name) {
            const Figure* f = find(key);
            return f != nullptr && f->counter(name) >= 0 ? std::optional(f->counter(name))
                                                         : std::nullopt;
        };
        const auto beside = [&](const char* key, const char* name, const char* format) {
            const auto plain = counter(std::string(key) + "/http", name);
            return plain ? " (over HTTP: " + number(*plain, format) + ")" : std::string();
        };
        goal("requests/s to the PLC at rest, panel over HTTPS",
             "PanelAtRest/https: the virtual PLC's requests over 5 s, a page connected, nothing "
             "commanded" +
                 beside("PanelAtRest", "plc_requests_per_s", "%.2f"),
             counter("PanelAtRest/https", "plc_requests_per_s"), 2, "%.2f", std::less_equal<>());
        goal("panel's server thread at rest over HTTPS, % of a core",
             "PanelAtRest/https: its CPU time over 5 s" +
                 beside("PanelAtRest", "server_cpu_percent", "%.3f") +
                 "; the whole process with the virtual PLC in it: " +
                 number(counter("PanelAtRest/https", "cpu_percent").value_or(-1), "%.2f") + "%" +
                 beside("PanelAtRest", "cpu_percent", "%.2f"),
             counter("PanelAtRest/https", "server_cpu_percent"), 0.5, "%.3f", std::less_equal<>());
        const auto secure = counter("PanelClickToReadout/https", "median_ms");
        const auto plain = counter("PanelClickToReadout/http", "median_ms");
        goal("click to readout over HTTPS, median (ms)",
             "PanelClickToReadout/https: a jog sent on the page's WebSocket to the first position "
             "event that shows the stage moving, 10 jogs" +
                 beside("PanelClickToReadout", "median_ms", "%.1f"),
             secure, 50, "%.1f", std::less_equal<>());
        goal("click to readout, HTTPS beyond HTTP (ms)",
             "PanelClickToReadout/https - PanelClickToReadout/http, medians",
             secure && plain ? std::optional(std::max(0.0, *secure - *plain)) : std::nullopt, 5,
             "%.1f", std::less_equal<>());
    }

    // Beside the virtual PLC's CPU at rest, how often its threads woke for it.
    void printAtRestWakeUps() const {
        const Figure* one = find("VirtualPlcAtRest/watchers:1");
        const Figure* fifty = find("VirtualPlcAtRest/watchers:50");
        if (one == nullptr || fifty == nullptr) return;
        std::printf(
            "\nThe virtual PLC at rest woke %.0f times a second for one stage watch, %.0f for "
            "fifty (context switches of the process).\n",
            one->counter("wakeups_per_s"), fifty->counter("wakeups_per_s"));
    }

    // The virtual PLC while its clients' notifications have nothing to send
    // (NotificationBench.cpp): a panel at rest, and fifty of them.
    void printAtRestGoals() const {
        for (const auto& [watchers, limit] : {std::pair{"1", 1.0}, std::pair{"50", 10.0}}) {
            const std::string key = std::string("VirtualPlcAtRest/watchers:") + watchers;
            const Figure* f = find(key);
            goal("virtual PLC at rest, % of a core, " + std::string(watchers) + " stage watch" +
                     (std::string_view(watchers) == "1" ? "" : "es"),
                 key +
                     ": the process's CPU time over 2 s while each client holds the stage "
                     "watch's 8 notifications (7 on change, 10 ms; 1 cyclic, 1 s) and nothing "
                     "changes",
                 f != nullptr ? std::optional(f->counter("cpu_percent")) : std::nullopt, limit,
                 "%.2f", std::less_equal<>());
        }
    }

    // The supervised link and its stage watch against the virtual PLC (LinkLifeBench.cpp): what
    // it asks the PLC at rest, and how soon and how often a jog's movement is seen.
    void printLinkLifeGoals() const {
        const auto counter = [this](const char* key, const char* name) -> std::optional<double> {
            const Figure* f = find(key);
            if (f == nullptr || f->counter(name) < 0) return std::nullopt;
            return f->counter(name);
        };
        for (const char* way : {"router", "direct"}) {
            const std::string key = std::string("RequestsAtRest/") + way;
            goal("requests/s to the PLC at rest, " + std::string(way),
                 key +
                     ": the virtual PLC's requests over 5 s with the supervisor and the stage "
                     "watch running, nothing commanded",
                 counter(key.c_str(), "plc_requests_per_s"), 2, "%.2f", std::less_equal<>());
        }
        goal("jog to first movement seen, loopback, median (ms)",
             "JogToMovement/loopback: from the jog's command to the stage watch's first reading "
             "that shows the stage moving, 30 jogs",
             counter("JogToMovement/loopback", "median_ms"), 30, "%.1f", std::less_equal<>());
        goal("jog to first movement seen, 20 ms line, median (ms)",
             "JogToMovement/line_20ms: the same through a relay that delays each direction by "
             "10 ms",
             counter("JogToMovement/line_20ms", "median_ms"), 80, "%.1f", std::less_equal<>());
        goal("readings/s while the stage moves, 20 ms line",
             "JogToMovement/line_20ms: readings from the first movement to the target, median "
             "over the jogs",
             counter("JogToMovement/line_20ms", "readings_per_s"), 20, "%.0f",
             std::greater_equal<>());
        printRecoveryGoals(counter);
    }

    // The recovery as a host sees it (LinkLife/*: the real AdsWrapper with its pauses, Close and
    // Open 1.95 s of them): back to open within 3 s of the PLC's return after a restart, a new
    // program, STOP and a silent line; a PLC killed or in config mode is reached by the back-off
    // (0.5 s doubling to 5 s; config mode is read every 0.5 s), so within its longest wait and an
    // Open. The loss is told within 5 s (the watch's silence limit is 2.5 s), a new program
    // within 1.
    template <class Counter>
    void printRecoveryGoals(const Counter& counter) const {
        struct Row {
            const char* event;
            double lostLimit;
            double openLimit;
        };
        const Row rows[] = {{"restart", 5, 3},
                            {"download", 1, 3},
                            {"stop", 5, 3},
                            {"silent_line", 5, 3},
                            {"silent_line_timeout_3s", 5, 3},
                            {"killed", 5, 7},
                            {"config_mode", 5, 7}};
        for (const Row& row : rows) {
            const std::string key = std::string("LinkLife/") + row.event;
            goal("lost reported, PLC " + std::string(row.event) + " (s)",
                 key + ": from the fault's start, supervisor defaults, reply time-out " +
                     (key.ends_with("_3s") ? "3 s" : "5 s"),
                 counter(key.c_str(), "lost_after_s"), row.lostLimit, "%.2f", std::less_equal<>());
            goal("open again by itself, PLC " + std::string(row.event) + " (s)",
                 key + ": the real link with its pauses, from the PLC back (and the loss told)",
                 counter(key.c_str(), "open_after_s"), row.openLimit, "%.2f", std::less_equal<>());
        }
    }

    // Beside Open's time beyond its pauses, what it is made of, measured apart: each of its 12
    // pauses overruns a little, and its requests follow pauses. The parts come from other
    // benchmarks with few samples; they need not add up to the whole.
    void printOpenBreakdown(const Figure* open) const {
        const Figure* overrun = find("MessagePauseOverrun");
        const Figure* sleep = find("PauseOverrun");
        const Figure* cold = find("SyncWrite1AfterPause/" + std::string(kGoalServer));
        if (open == nullptr || overrun == nullptr || sleep == nullptr || cold == nullptr) return;
        std::printf(
            "\nOpen beyond its pauses %.3f ms; measured apart: 12 pause overruns %.3f ms "
            "(12 plain 150 ms sleeps would overrun %.3f ms), 12 round trips each after a pause "
            "%.3f ms.\n",
            open->micros / 1000, 12 * overrun->micros / 1000, 12 * sleep->micros / 1000,
            12 * cold->micros / 1000);
    }

    // A goal's row. Under a filter of the benchmarks (--benchmark_filter), a goal whose figure
    // was not measured is left out; in a whole run it shows as not measured.
    template <class Compare>
    static void goal(const std::string& name, const std::string& from,
                     std::optional<double> measured, double limit, const char* format,
                     Compare compare) {
        if (!measured && filtered) return;
        std::printf(
            "| %s | %s | %s | %s %s | %s |\n", name.c_str(), from.c_str(),
            measured ? number(*measured, format).c_str() : "not measured",
            std::is_same_v<Compare, std::less_equal<>> ? "<=" : ">=", number(limit, "%g").c_str(),
            !measured                   ? "-"
            : compare(*measured, limit) ? "met"
                                        : "MISSED");
    }

    static std::string number(double value, const char* format) {
        if (value < 0) return "";
        char text[64];
        std::snprintf(text, sizeof text, format, value);
        return text;
    }

    static std::string formatTime(const Figure& f) {
        if (f.unit == benchmark::kMillisecond) return number(f.micros / 1000, "%.3f") + " ms";
        if (f.micros < 1) return number(f.micros * 1000, "%.1f") + " ns";
        return number(f.micros, "%.2f") + " us";
    }

    std::map<std::string, Figure> figures_;
    std::vector<std::string> order_;
};

// Takes --placement=MODE out of the arguments; false when MODE is not known.
bool takePlacementFlag(int& argc, char** argv) {
    constexpr std::string_view kFlag = "--placement=";
    int kept = 1;
    bool ok = true;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg.substr(0, kFlag.size()) == kFlag) {
            tarsen::bench::PlacementMode mode{};
            ok = ok &&
                 tarsen::bench::parsePlacementMode(std::string(arg.substr(kFlag.size())), mode);
            if (ok) tarsen::bench::setPlacementMode(mode);
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (!takePlacementFlag(argc, argv)) {
        std::fprintf(stderr, "--placement takes split, same or free\n");
        return 2;
    }
    for (int i = 1; i < argc; ++i)
        filtered = filtered || std::string_view(argv[i]).starts_with("--benchmark_filter=");
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
    SummaryReporter summary;
    benchmark::RunSpecifiedBenchmarks(&summary);
    benchmark::Shutdown();
    return 0;
}
