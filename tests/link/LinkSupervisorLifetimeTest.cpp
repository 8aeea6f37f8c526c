// A host that holds a LinkSupervisor and subscribes to its link with lambdas that use the host's
// own members, and ends it in its destructor with close() and stop(). The members are declared
// after the supervisor (destroyed before it) or before it (destroyed after it); the host goes with
// the link open, lost or closed. Under AddressSanitizer a text that reached a member gone would be
// a heap-use-after-free; here it is also counted, outside the host: none may come once stop()
// returned, and destroying the supervisor after stop() raises none.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "link/AdsWrapper.h"
#include "link/LinkSupervisor.h"
#include "tests/support/Eventually.h"
#include "tests/support/FakePlc.h"

namespace tarsen::test {
namespace {

using namespace std::chrono_literals;

// A plain AdsWrapper with no pause after its Messages; its final release is AdsWrapper's own.
class QuickLink : public AdsWrapper {
  public:
    using AdsWrapper::AdsWrapper;

  protected:
    void OnMessage(const std::string& text) override { raise_Message(*this, text); }
};

// What the subscribers saw, kept outside the host so that it can be read after the host is gone.
struct Witness {
    std::atomic<bool> stopReturned{false};
    std::atomic<int> textsAfterStop{0};
    std::atomic<int> texts{0};

    void saw() {
        ++texts;
        if (stopReturned) ++textsAfterStop;
    }
};

SupervisorOptions quiet() {
    SupervisorOptions options;
    options.stateReadInterval = 20ms;
    return options;
}

LinkSupervisor::LinkFactory quickLinks() {
    return [](ads::RouterClient& router) { return std::make_unique<QuickLink>(router); };
}

// The subscribers write into the host's members: a text after they are gone writes freed memory.
template <class Host>
void subscribe(Host& host) {
    host.supervisor.link().add_Message([&host](AdsWrapper&, const std::string& text) {
        host.log.push_back(text);
        host.witness.saw();
    });
    host.supervisor.link().add_Error([&host](AdsWrapper&, const std::string& text) {
        host.log.push_back("error: " + text);
        host.witness.saw();
    });
    host.supervisor.subscribe([&host](const LinkState& state) {
        host.phases.push_back(state.phase);
        host.witness.saw();
    });
}

template <class Host>
void endHost(Host& host) {
    host.supervisor.close();
    host.supervisor.stop();
    host.witness.stopReturned = true;
}

// Members after the supervisor: destroyed before it.
struct HostWithMembersAfter {
    HostWithMembersAfter(ads::RouterClient& router, Witness& w)
        : supervisor(router, quickLinks(), quiet()), witness(w) {
        subscribe(*this);
    }
    ~HostWithMembersAfter() { endHost(*this); }
    LinkSupervisor supervisor;
    Witness& witness;
    std::vector<std::string> log;
    std::vector<LinkPhase> phases;
};

// Members before the supervisor: destroyed after it.
struct HostWithMembersBefore {
    HostWithMembersBefore(ads::RouterClient& router, Witness& w)
        : witness(w), supervisor(router, quickLinks(), quiet()) {
        subscribe(*this);
    }
    ~HostWithMembersBefore() { endHost(*this); }
    Witness& witness;
    std::vector<std::string> log;
    std::vector<LinkPhase> phases;
    LinkSupervisor supervisor;
};

enum class LinkAtTheEnd { Open, Lost, Closed };

struct Ending {
    const char* name;
    LinkAtTheEnd link;
};

template <class Host>
void runEnding(const Ending& ending) {
    SCOPED_TRACE(ending.name);
    FakePlc plc;
    plc.timeout = 50ms;
    FakePlcClient client(plc);
    Witness witness;
    auto host = std::make_unique<Host>(client, witness);
    ASSERT_TRUE(host->supervisor.open());
    if (ending.link == LinkAtTheEnd::Lost) {
        client.loseConnection();
        ASSERT_TRUE(eventually([&] { return host->supervisor.state().phase == LinkPhase::Lost; }));
    } else if (ending.link == LinkAtTheEnd::Closed) {
        host->supervisor.close();
    }
    const int before = witness.texts;
    host.reset();
    EXPECT_GT(witness.texts, before) << "the host's own close() raised its texts";
    EXPECT_EQ(witness.textsAfterStop, 0) << "a text after stop() returned";
    EXPECT_EQ(plc.liveHandles(), 0U);
}

const Ending kEndings[] = {
    {"the link open", LinkAtTheEnd::Open},
    {"the link lost", LinkAtTheEnd::Lost},
    {"the link closed by the operator before", LinkAtTheEnd::Closed},
};

TEST(LinkSupervisorLifetime, AHostWithItsMembersAfterTheSupervisorEndsWithoutATextToThem) {
    for (const Ending& ending : kEndings) runEnding<HostWithMembersAfter>(ending);
}

TEST(LinkSupervisorLifetime, AHostWithItsMembersBeforeTheSupervisorEndsWithoutATextAfterStop) {
    for (const Ending& ending : kEndings) runEnding<HostWithMembersBefore>(ending);
}

// stop() alone releases an open link: Close's texts come during stop(), none at destruction, and
// a close() after stop() raises nothing.
TEST(LinkSupervisorLifetime, StopReleasesAnOpenLinkAndNothingAfterItRaisesAText) {
    FakePlc plc;
    FakePlcClient client(plc);
    Witness witness;
    std::vector<std::string> texts;
    auto supervisor = std::make_unique<LinkSupervisor>(client, quickLinks(), quiet());
    supervisor->link().add_Message([&](AdsWrapper&, const std::string& text) {
        texts.push_back(text);
        witness.saw();
    });
    ASSERT_TRUE(supervisor->open());
    supervisor->stop();
    witness.stopReturned = true;
    EXPECT_EQ(texts.back(), "Release the handles of the SPS variables.");
    EXPECT_EQ(plc.liveHandles(), 0U);
    supervisor->close();
    EXPECT_EQ(supervisor->state().phase, LinkPhase::Closed);
    EXPECT_FALSE(supervisor->open()) << "a stopped supervisor opens nothing";
    supervisor.reset();
    EXPECT_EQ(witness.textsAfterStop, 0);
}

}  // namespace
}  // namespace tarsen::test
