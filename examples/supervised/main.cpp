// An operator application that keeps its link on a LinkSupervisor: the link comes back by itself
// when the PLC does, the stage watch shows where the stage is, and a jog's direction comes from
// a live reading only. It opens, jogs X by 5 units toward larger values, waits, and closes.
//
//   tarsen_supervised_host [HOST [PORT]]     (default: the local router, 127.0.0.1 48898)
//
// Exit 0 when the link opened, 1 when it did not, 2 on bad usage.
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <tarsen/ads/TcpRouterClient.h>
#include <tarsen/link/AdsWrapper.h>
#include <tarsen/link/LinkSupervisor.h>

namespace {

tarsen::SupervisorOptions supervision(tarsen::ads::RouterClient& watchRouter) {
    tarsen::SupervisorOptions options;
    options.recover = true;                // off by default: a loss is then only reported
    options.watch = tarsen::PortUse::Own;  // through a router: a connection of its own
    options.watchRouter = &watchRouter;
    return options;
}

// The host's own class, with no destructor of its own: the order of its members is what keeps
// its teardown safe (docs/lifetimes.md). The supervisor is declared last, so it goes first: its
// end closes the link, and Close's texts still find the members its subscribers use. The scoped
// subscriptions are declared after those members and before the supervisor: they outlive their
// lists, which is harmless, and nothing they name is gone while a text can come.
class Operator {
  public:
    Operator(tarsen::ads::RouterClient& router, tarsen::ads::RouterClient& watchRouter)
        : supervisor_(
              router,
              [](tarsen::ads::RouterClient& r) { return std::make_unique<tarsen::AdsWrapper>(r); },
              supervision(watchRouter)) {
        tarsen::AdsWrapper& link = supervisor_.link();
        errors_ = link.subscribeError(
            [this](tarsen::AdsWrapper&, const std::string& text) { say("error: ", text); });
        messages_ = link.subscribeMessage(
            [this](tarsen::AdsWrapper&, const std::string& text) { say("message: ", text); });
        states_ = supervisor_.subscribeScoped([this](const tarsen::LinkState& state) {
            say("link ", std::string(tarsen::phaseName(state.phase)) +
                             (state.reason.empty() ? "" : ": " + state.reason));
        });
    }
    Operator(const Operator&) = delete;
    Operator& operator=(const Operator&) = delete;

    bool run() {
        if (!supervisor_.open()) return false;
        jogFromALiveReading();
        supervisor_.close();  // the operator's Close, with its texts
        return true;
    }

  private:
    void jogFromALiveReading() {
        // No jog toward a target that the PLC program would not take (another type, say).
        if (const std::string unfit = supervisor_.state().targetUnfit; !unfit.empty()) {
            say("no jog: ", unfit);
            return;
        }
        // A jog's direction from a live reading only: of this link's generation, link open.
        std::optional<tarsen::LiveSample> live;
        for (int i = 0; i < 50 && !(live = supervisor_.liveSample()); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (!live || !live->sample.positionKnown() || live->inStop) {
            say("", "no live position: no jog");
            return;
        }
        supervisor_.link().set_TargetPosition(live->sample.x + 5.0F);
        supervisor_.link().ButtonRight();
        std::this_thread::sleep_for(std::chrono::seconds(1));  // 5 units at 20 units/s, and rest
        if (const auto after = supervisor_.liveSample(); after && after->sample.positionKnown())
            say("position: X ", std::to_string(after->sample.x));
    }

    // Texts come on the caller's thread, and during a recovery on the supervisor's.
    void say(const char* kind, const std::string& text) {
        std::lock_guard guard(lock_);
        std::cout << kind << text << std::endl;
    }

    std::mutex lock_;  // what the subscribers use
    tarsen::Subscription errors_, messages_, states_;
    tarsen::LinkSupervisor supervisor_;  // last: it goes first, while the rest still stands
};

}  // namespace

int main(int argc, char** argv) {
    const std::string host = argc > 1 ? argv[1] : "127.0.0.1";
    std::uint16_t port = 48898;
    if (argc > 2) {
        const char* end = argv[2] + std::strlen(argv[2]);
        auto [ptr, ec] = std::from_chars(argv[2], end, port);
        if (ec != std::errc() || ptr != end || argc > 3) {
            std::cerr << "usage: tarsen_supervised_host [HOST [PORT]]   (PORT from 0 to 65535)\n";
            return 2;
        }
    }
    tarsen::ads::TcpRouterClient router(host, port);
    tarsen::ads::TcpRouterClient watchRouter(host, port);
    Operator station(router, watchRouter);
    return station.run() ? 0 : 1;
}
