// A hurried host's teardown: a class with no destructor of its own, whose subscribers (of the
// link's texts, the supervisor's states and the watch's readings) write into its members, held as
// scoped subscriptions. Either the supervisor is declared first and the subscriptions last (they
// go before the members, then the supervisor closes to nobody), or the supervisor is declared
// last (it closes first, to members that still stand, and the subscriptions then outlive their
// lists). Against the virtual PLC, with the link open, closed, never opened, or its PLC gone.
// Under AddressSanitizer a text that reached a member gone is a heap-use-after-free.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ads/TcpRouterClient.h"
#include "link/LinkSupervisor.h"
#include "sim/VirtualPlc.h"
#include "tests/support/Eventually.h"

namespace tarsen {
namespace {

using namespace std::chrono_literals;

// No pause after a Message, so that the endings run quickly.
class QuickLink : public AdsWrapper {
  public:
    using AdsWrapper::AdsWrapper;

  protected:
    void OnMessage(const std::string& text) override { raise_Message(*this, text); }
};

SupervisorOptions watched() {
    SupervisorOptions options;
    options.recover = true;
    options.firstRetry = 50ms;
    options.maxRetry = 100ms;
    options.stateReadInterval = 50ms;
    options.watch = PortUse::Shared;
    return options;
}

LinkSupervisor::LinkFactory quickLinks() {
    return [](ads::RouterClient& router) { return std::make_unique<QuickLink>(router); };
}

// What the subscribers write into, from the threads the texts, states and readings come on; the
// members a host's subscribers use.
struct Seen {
    std::mutex lock;
    std::vector<std::string> texts;
    std::vector<LinkPhase> phases;
    std::vector<float> xs;

    template <class Value>
    void add(std::vector<Value>& to, Value value) {
        std::lock_guard guard(lock);
        to.push_back(std::move(value));
    }
    template <class Value>
    bool any(const std::vector<Value>& of) {
        std::lock_guard guard(lock);
        return !of.empty();
    }
};

struct Subscriptions {
    Subscription errors, messages, states, readings;
};

void subscribe(LinkSupervisor& supervisor, Seen& seen, Subscriptions& to) {
    to.errors = supervisor.link().subscribeError(
        [&seen](AdsWrapper&, const std::string& text) { seen.add(seen.texts, "error: " + text); });
    to.messages = supervisor.link().subscribeMessage(
        [&seen](AdsWrapper&, const std::string& text) { seen.add(seen.texts, text); });
    to.states = supervisor.subscribeScoped(
        [&seen](const LinkState& state) { seen.add(seen.phases, state.phase); });
    to.readings = supervisor.watch()->subscribeScoped(
        [&seen](const StageSample& sample) { seen.add(seen.xs, sample.x); });
}

// The supervisor first, the members its subscribers use after it, the subscriptions last.
struct SupervisorFirst {
    explicit SupervisorFirst(ads::RouterClient& router)
        : supervisor(router, quickLinks(), watched()) {
        subscribe(supervisor, seen, subscriptions);
    }
    LinkSupervisor supervisor;
    Seen seen;
    Subscriptions subscriptions;
};

// The members, the subscriptions, and the supervisor last, as the examples have it.
struct SupervisorLast {
    explicit SupervisorLast(ads::RouterClient& router)
        : supervisor(router, quickLinks(), watched()) {
        subscribe(supervisor, seen, subscriptions);
    }
    Seen seen;
    Subscriptions subscriptions;
    LinkSupervisor supervisor;
};

enum class Ending { Open, Closed, NeverOpened, PlcGone };

template <class Host>
void endAs(Ending ending) {
    auto plc = std::make_unique<sim::VirtualPlc>();
    ASSERT_TRUE(plc->start()) << plc->lastError();
    ads::TcpRouterClient client("127.0.0.1", plc->port(), 1000ms);
    auto host = std::make_unique<Host>(client);
    if (ending != Ending::NeverOpened) {
        ASSERT_TRUE(host->supervisor.open());
        ASSERT_TRUE(test::eventually([&] { return host->seen.any(host->seen.xs); }))
            << "a reading reached the host";
        host->supervisor.link().set_TargetPosition(12.F);
        host->supervisor.link().ButtonRight();
    }
    if (ending == Ending::Closed) host->supervisor.close();
    if (ending == Ending::PlcGone) {
        plc.reset();
        ASSERT_TRUE(
            test::eventually([&] { return host->supervisor.state().lostOrRecovering(); }, 10s));
    }
    EXPECT_TRUE(host->seen.any(host->seen.texts) || ending == Ending::NeverOpened);
    host.reset();  // no destructor of its own: the members' order alone decides
    if (plc) {
        EXPECT_EQ(plc->handleCount(), 0U) << "the link was released";
    }
}

template <class Host>
void endEveryWay() {
    for (const Ending ending :
         {Ending::Open, Ending::Closed, Ending::NeverOpened, Ending::PlcGone}) {
        SCOPED_TRACE(static_cast<int>(ending));
        endAs<Host>(ending);
    }
}

TEST(HurriedHost, WithTheSupervisorFirstAndScopedSubscriptionsLastEndsSafely) {
    endEveryWay<SupervisorFirst>();
}

TEST(HurriedHost, WithTheSupervisorLastEndsSafely) {
    endEveryWay<SupervisorLast>();
}

// A scoped subscription removes its subscriber when it goes, and removes nothing once its list
// is gone.
TEST(ScopedSubscription, RemovesItsSubscriberAndOutlivesItsList) {
    auto link = std::make_unique<AdsWrapper>();
    int errors = 0;
    Subscription kept = link->subscribeError([&](AdsWrapper&, const std::string&) { ++errors; });
    {
        Subscription gone =
            link->subscribeError([&](AdsWrapper&, const std::string&) { ++errors; });
    }
    link->ButtonUp();  // no router: the target's write fails, one Error
    EXPECT_EQ(errors, 1);
    Subscription moved = std::move(kept);
    EXPECT_FALSE(kept);
    link->ButtonUp();
    EXPECT_EQ(errors, 2);
    link->Dispose();
    link.reset();
    moved.reset();  // its list is gone: nothing to remove, nothing touched
    EXPECT_FALSE(moved);
}

}  // namespace
}  // namespace tarsen
