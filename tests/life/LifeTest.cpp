// Random lives of the virtual PLC, each drawn from a seed, lived by a supervised link and judged
// by what the host saw (tests/life/Invariants.h). Built once per kind of link (TARSEN_LIFE_LINK:
// through a router, or direct). A fixed set of seeds runs as the tests; `--seed N` (or the
// environment's TARSEN_LIFE_SEED) runs that seed's life alone, as scripts/soak does with new
// ones, and prints what the host saw. A failing life prints its schedule and what the host saw, and
// a line "life failed: seed N, KIND" for the soak to find. `--seed N --sim-arguments` prints the
// `tarsen sim` options that play the part of that life which they can.
#include <gtest/gtest.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/life/Invariants.h"
#include "tests/life/LifeRun.h"
#include "tests/life/LifeSchedule.h"

namespace tarsen::test::life {
namespace {

#if TARSEN_LIFE_DIRECT
constexpr LinkKind kLink = LinkKind::Direct;
#else
constexpr LinkKind kLink = LinkKind::Router;
#endif

// The seeds that CI lives through: together they draw every kind of event, faults that fall into
// one another and into an Open, and lives of three to six events.
const std::vector<std::uint64_t> kSeeds = {1, 2, 3, 4, 5, 6, 7, 8};

// Seeds that today's supervisor fails, with the fault they show; skipped unless TARSEN_LIFE_ALL
// is set, until the supervisor that mends them is in.
const std::map<std::uint64_t, const char*>& knownFailures() {
    static const std::map<std::uint64_t, const char*> failures;
    return failures;
}

std::string seconds(Millis time) {
    const auto ms = time.count();
    std::string fraction = std::to_string(ms % 1000);
    return std::to_string(ms / 1000) + "." + std::string(3 - fraction.size(), '0') + fraction;
}

// The `tarsen sim` options that play the seed's life where they can (--at has restart,
// download, config mode, STOP and a silent line), one a line, for the panel's life in a browser.
void printSimArguments(const LifeSchedule& schedule) {
    for (const LifeEvent& event : schedule.events) {
        const char* name = nullptr;
        switch (event.kind) {
            case EventKind::Restart:
                name = "restart";
                break;
            case EventKind::Download:
                name = "download";
                break;
            case EventKind::ConfigMode:
                name = "config";
                break;
            case EventKind::Stop:
                name = "stop";
                break;
            case EventKind::Silence:
                name = "silent";
                break;
            default:
                continue;
        }
        std::cout << "--at\n" << seconds(event.at) << ":" << name;
        if (event.length.count() > 0) std::cout << ":" << seconds(event.length);
        std::cout << "\n";
    }
}

std::optional<std::uint64_t> parseSeed(std::string_view text) {
    std::uint64_t seed = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seed);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return seed;
}

// Lives written by hand, for what was seen of the link before the random lives were drawn: a
// silence, and a restart, that fall into the recovery's Open after the PLC was killed; a REAL's
// samples in 2 bytes, and in 8, for 10 s while the operator jogs.
struct WrittenLife {
    const char* name;
    std::vector<LifeEvent> events;
    // What today's supervisor fails in it, through a router and direct; null where it passes.
    const char* failsThroughARouter;
    const char* failsDirect;
};

const std::vector<WrittenLife>& writtenLives() {
    using namespace std::chrono_literals;
    static const std::vector<WrittenLife> lives = {
        {"KilledThenSilentInTheRecoveryOpen",
         {{4000ms, EventKind::SilenceInOpen, 1500ms, 6}},
         nullptr,
         nullptr},
        {"KilledThenRestartInTheRecoveryOpen",
         {{4000ms, EventKind::RestartInOpen, 1500ms, 6}},
         nullptr,
         nullptr},
        {"NarrowSamples", {{3000ms, EventKind::OddSamples, 10'000ms, 2}}, nullptr, nullptr},
        {"WideSamples", {{3000ms, EventKind::OddSamples, 10'000ms, 8}}, nullptr, nullptr},
    };
    return lives;
}

class Life : public ::testing::Test {
  public:
    // `knownFailure`: the fault today's supervisor shows in this life, which skips it unless
    // TARSEN_LIFE_ALL is set; null when it is to pass.
    Life(LifeSchedule schedule, const char* knownFailure, bool tell)
        : schedule_(std::move(schedule)), knownFailure_(knownFailure), tell_(tell) {}

    void TestBody() override {
        if (knownFailure_ && !std::getenv("TARSEN_LIFE_ALL"))
            GTEST_SKIP() << "fails on today's supervisor: " << knownFailure_;
        const Observed seen = live(schedule_, kLink);
        const std::vector<Violation> violations = judge(seen);
        if (violations.empty()) {
            if (tell_) std::cout << describe(seen);
            return;
        }
        std::string told;
        for (const Violation& v : violations) told += "  " + v.rule + ": " + v.what + "\n";
        ADD_FAILURE() << "life failed: seed " << schedule_.seed << ", " << nameOf(kLink) << "\n"
                      << describe(schedule_) << "violations:\n"
                      << told << describe(seen);
        std::cout << "life failed: seed " << schedule_.seed << ", " << nameOf(kLink) << std::endl;
    }

  private:
    LifeSchedule schedule_;
    const char* knownFailure_;
    bool tell_;
};

void registerLife(const std::string& name, LifeSchedule schedule, const char* knownFailure,
                  bool tell) {
    ::testing::RegisterTest(
        "Life", name.c_str(), nullptr, nullptr, __FILE__, __LINE__,
        [schedule = std::move(schedule), knownFailure, tell]() -> ::testing::Test* {
            return new Life(schedule, knownFailure, tell);
        });
}

void registerFixedLives() {
    for (const std::uint64_t seed : kSeeds) {
        const auto known = knownFailures().find(seed);
        registerLife("Seed" + std::to_string(seed), scheduleFor(seed),
                     known == knownFailures().end() ? nullptr : known->second, false);
    }
    for (const WrittenLife& written : writtenLives())
        registerLife(written.name, scheduleOf(written.events, 1),
                     kLink == LinkKind::Router ? written.failsThroughARouter : written.failsDirect,
                     false);
}

}  // namespace
}  // namespace tarsen::test::life

int main(int argc, char** argv) {
    using namespace tarsen::test::life;
    ::testing::InitGoogleTest(&argc, argv);
    std::optional<std::uint64_t> seed;
    if (const char* fromEnvironment = std::getenv("TARSEN_LIFE_SEED"))
        seed = parseSeed(fromEnvironment);
    bool simArguments = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument(argv[i]);
        if (argument == "--sim-arguments") simArguments = true;
        if (argument == "--seed" && i + 1 < argc) {
            seed = parseSeed(argv[++i]);
            if (!seed) {
                std::cerr << "--seed needs a number, not '" << argv[i] << "'\n";
                return 2;
            }
        }
    }
    if (simArguments) {
        if (!seed) return 2;
        printSimArguments(scheduleFor(*seed));
        return 0;
    }
    if (seed) {
        std::cout << describe(scheduleFor(*seed));
        registerLife("Seed" + std::to_string(*seed), scheduleFor(*seed), nullptr, true);
    } else {
        registerFixedLives();
    }
    return RUN_ALL_TESTS();
}
