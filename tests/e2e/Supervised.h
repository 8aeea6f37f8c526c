// A supervised link against a virtual PLC, as the end-to-end tests of the PLC's life use it: what
// the supervisor reported, what the stage watch read, and what the PLC was asked.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "link/LinkSupervisor.h"
#include "link/StageWatch.h"
#include "tests/support/RecordingLink.h"
#include "tests/support/RequestCounter.h"

namespace tarsen::test {

// Everything a subscriber was told, in order, with a wait for what is yet to come.
template <class Value>
class Recorded {
  public:
    void add(const Value& value) {
        {
            std::lock_guard lock(mutex_);
            values_.push_back(value);
        }
        changed_.notify_all();
    }
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return values_.size();
    }
    std::vector<Value> since(std::size_t from) const {
        std::lock_guard lock(mutex_);
        if (from >= values_.size()) return {};
        return {values_.begin() + static_cast<std::ptrdiff_t>(from), values_.end()};
    }
    // The first value from index `from` on that `wanted` accepts, waiting up to `timeout`.
    std::optional<Value> waitFor(std::size_t from, const std::function<bool(const Value&)>& wanted,
                                 std::chrono::milliseconds timeout) const {
        std::unique_lock lock(mutex_);
        std::optional<Value> found;
        changed_.wait_for(lock, timeout, [&] {
            for (std::size_t i = from; i < values_.size(); ++i) {
                if (wanted(values_[i])) {
                    found = values_[i];
                    return true;
                }
            }
            from = values_.size();
            return false;
        });
        return found;
    }

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Value> values_;
};

// Short waits for the tests: a loss is seen within a few hundred milliseconds and a recovery is
// tried at once after it.
inline SupervisorOptions recoveringQuickly(SupervisorOptions::Watch watch,
                                           ads::RouterClient* watchRouter) {
    using namespace std::chrono_literals;
    SupervisorOptions options;
    options.recover = true;
    options.watchInterval = 100ms;
    options.firstRetry = 100ms;
    options.maxRetry = 400ms;
    options.watch = watch;
    options.watchRouter = watchRouter;
    options.watchOptions.retryInterval = 100ms;
    return options;
}

// A supervisor over `router` with a recording link, its states and its stage watch's readings
// recorded from the start.
struct Supervised {
    Supervised(ads::RouterClient& router, SupervisorOptions options)
        : supervisor(
              router,
              [this](ads::RouterClient& client) {
                  auto made = std::make_unique<RecordingLink>(client);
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

    Recorded<LinkState> states;  // before the supervisor, which raises into them
    Recorded<StageSample> readings;
    RecordingLink* link = nullptr;  // the supervisor's; its texts are read once it is stopped
    LinkSupervisor supervisor;
};

}  // namespace tarsen::test
