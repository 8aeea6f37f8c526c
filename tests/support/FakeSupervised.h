// A supervised link to the fake PLC (tests/support/FakePlc.h), for the supervisor's tests in one
// process: waits short enough that a test sees several attempts in a moment, the fake's cyclic
// notifications sent while it stands, and waits with a patience that catches a hang.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <utility>

#include "link/LinkSupervisor.h"
#include "tests/support/Eventually.h"
#include "tests/support/FakePlc.h"
#include "tests/support/Supervised.h"

namespace tarsen::test {

// The supervisor's waits 25 times shorter than as shipped, and so its budget's windows.
inline SupervisorOptions quickSupervision(bool recover = false) {
    using namespace std::chrono_literals;
    SupervisorOptions options;
    options.recover = recover;
    options.stateReadInterval = 20ms;
    options.firstRetry = 20ms;
    options.maxRetry = 80ms;
    options.requestWindow = 40ms;
    options.connectionWindow = 200ms;
    return options;
}

// The fake PLC and its clients: the link's, and one for a stage watch of its own.
struct FakePlant {
    FakePlc plc;
    FakePlcClient client{plc};
    FakePlcClient watchClient{plc};

    SupervisorOptions withWatchClient(SupervisorOptions options) {
        if (options.watch == PortUse::Own) options.watchRouter = &watchClient;
        return options;
    }
};

// The fake PLC goes before the supervisor that talks to it, and its cycles end before the watch
// and its sinks go.
struct FakeSupervised : FakePlant, Supervised {
    static constexpr std::chrono::seconds kPatience{5};  // catches a hang, not a slow machine

    explicit FakeSupervised(SupervisorOptions options = quickSupervision())
        : Supervised(client, withWatchClient(std::move(options))) {
        using namespace std::chrono_literals;
        plc.timeout = 100ms;
        plc.sendCycles();
    }
    ~FakeSupervised() { plc.endCycles(); }
    FakeSupervised(const FakeSupervised&) = delete;
    FakeSupervised& operator=(const FakeSupervised&) = delete;

    // Whether the latest state raised comes to fit.
    bool waitForLatest(const std::function<bool(const LinkState&)>& fits) {
        return states.waitForLatest(fits, kPatience);
    }
    bool waitUntilIn(LinkPhase phase) {
        return waitForLatest([&](const LinkState& s) { return s.phase == phase; });
    }
    bool waitForNotifications(std::size_t count) {
        return eventually([&] { return plc.liveNotifications() == count; }, kPatience);
    }
    bool waitForWatchedX(float x) {
        return eventually(
            [&] {
                const auto last = supervisor.watch()->last();
                return last && last->positionKnown() && last->x == x;
            },
            kPatience);
    }
    // The Error texts the link raised so far.
    std::size_t errors() const {
        const auto texts = link->texts();
        return static_cast<std::size_t>(std::count_if(
            texts.begin(), texts.end(), [](auto& t) { return t.rfind("error: ", 0) == 0; }));
    }
    // A jog, as a host sends it while the link is open: the errors it raised.
    std::size_t jogErrors() {
        const std::size_t before = errors();
        link->set_TargetPosition(12.0F);
        link->ButtonRight();
        return errors() - before;
    }
};

}  // namespace tarsen::test
