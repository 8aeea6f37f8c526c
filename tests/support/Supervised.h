// A supervised link for the tests of the supervisor (tests/link) and of the PLC's life over TCP
// (tests/e2e, tests/netns): what the supervisor reported, what the stage watch read, and the
// link's texts, each recorded from the start and safe to read while the supervisor runs.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "link/LinkSupervisor.h"
#include "link/StageWatch.h"
#include "tests/support/Recorded.h"

namespace tarsen::test {

// A link that notes its texts under a lock (a recovery raises them on the supervisor's thread)
// and leaves out the pause after each Message, so that a recovery takes no seconds.
class NotingLink : public AdsWrapper {
  public:
    explicit NotingLink(ads::RouterClient& router) : AdsWrapper(router) {
        add_Error([this](AdsWrapper&, const std::string& text) { note("error: " + text); });
        add_Message([this](AdsWrapper&, const std::string& text) { note(text); });
    }
    ~NotingLink() override {
        try {
            Dispose();
        } catch (...) {
        }
    }
    NotingLink(const NotingLink&) = delete;
    NotingLink& operator=(const NotingLink&) = delete;

    // Every text in the order raised, an Error's with "error: " before it.
    std::vector<std::string> texts() const {
        std::lock_guard guard(lock_);
        return texts_;
    }
    std::size_t count(const std::string& text) const {
        std::lock_guard guard(lock_);
        return static_cast<std::size_t>(std::count(texts_.begin(), texts_.end(), text));
    }

  protected:
    void OnMessage(const std::string& text) override { raise_Message(*this, text); }

  private:
    void note(const std::string& text) {
        std::lock_guard guard(lock_);
        texts_.push_back(text);
    }
    mutable std::mutex lock_;
    std::vector<std::string> texts_;
};

// Short waits for the tests over TCP: a loss is seen within a few hundred milliseconds and a
// recovery is tried at once after it.
inline SupervisorOptions recoveringQuickly(PortUse watch, ads::RouterClient* watchRouter) {
    using namespace std::chrono_literals;
    SupervisorOptions options;
    options.recover = true;
    options.stateReadInterval = 100ms;
    options.firstRetry = 100ms;
    options.maxRetry = 400ms;
    options.watch = watch;
    options.watchRouter = watchRouter;
    options.watchOptions.firstRetry = 100ms;
    return options;
}

// A supervisor over `router` with a noting link, its states and its stage watch's readings
// recorded from the start.
struct Supervised {
    Supervised(ads::RouterClient& router, SupervisorOptions options)
        : supervisor(
              router,
              [this](ads::RouterClient& client) {
                  auto made = std::make_unique<NotingLink>(client);
                  link = made.get();
                  return made;
              },
              std::move(options)) {
        supervisor.subscribe([this](const LinkState& state) { states.add(state); });
        if (StageWatch* watch = supervisor.watch())
            watch->subscribe([this](const StageSample& sample) { readings.add(sample); });
    }
    ~Supervised() { supervisor.stop(); }
    Supervised(const Supervised&) = delete;
    Supervised& operator=(const Supervised&) = delete;

    std::optional<LinkState> waitForPhase(std::size_t from, LinkPhase phase,
                                          std::chrono::milliseconds timeout) const {
        return states.waitFor(
            from, [phase](const LinkState& s) { return s.phase == phase; }, timeout);
    }
    // The first reading from index `from` on that shows X at `x` (the PLC's REAL, to within a
    // thousandth).
    std::optional<StageSample> waitForX(std::size_t from, float x,
                                        std::chrono::milliseconds timeout) const {
        return readings.waitFor(
            from,
            [x](const StageSample& s) {
                return s.positionKnown() && s.x > x - 0.001F && s.x < x + 0.001F;
            },
            timeout);
    }
    std::size_t timesIn(LinkPhase phase) const {
        return states.count([phase](const LinkState& s) { return s.phase == phase; });
    }

    Recorded<LinkState> states;  // before the supervisor, which raises into them
    Recorded<StageSample> readings;
    NotingLink* link = nullptr;  // the supervisor's
    LinkSupervisor supervisor;
};

}  // namespace tarsen::test
