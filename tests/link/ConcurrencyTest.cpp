// The subscriber lists under concurrent change: raising works from a snapshot while other
// threads subscribe and unsubscribe.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tests/support/RecordingLink.h"
#include "tests/support/ScriptedRouter.h"

namespace tarsen::test {
namespace {

class Raiser : public AdsWrapper {
  public:
    using AdsWrapper::AdsWrapper;
    void error(const std::string& text) { OnError(text); }
    void message(const std::string& text) { raise_Message(*this, text); }
};

TEST(Concurrency, SubscribersChangeOnOtherThreadsWhileNotificationsAreRaised) {
    ScriptedRouter router;
    Raiser link(router);
    std::atomic<long> calls{0};
    std::atomic<bool> stop{false};
    AdsWrapper::ErrorDelegate steady([&](AdsWrapper&, const std::string&) { ++calls; });
    link.add_Error(steady);

    std::vector<std::thread> churners;
    for (int t = 0; t < 4; ++t) {
        churners.emplace_back([&] {
            AdsWrapper::ErrorDelegate mine([&](AdsWrapper&, const std::string&) { ++calls; });
            AdsWrapper::MessageDelegate other([](AdsWrapper&, const std::string&) {});
            while (!stop) {
                link.add_Error(mine);
                link.add_Message(other);
                link.remove_Error(mine);
                link.remove_Message(other);
            }
        });
    }
    long raised = 0;
    for (; raised < 20000; ++raised) {
        link.error("x");
        link.message("y");
    }
    stop = true;
    for (auto& thread : churners) thread.join();

    EXPECT_GE(calls.load(), raised) << "the steady subscriber saw every notification";
    calls = 0;
    link.error("after");
    EXPECT_EQ(calls.load(), 1) << "every temporary subscription was removed";
    link.remove_Error(steady);
    link.Dispose();
}

TEST(Concurrency, ACallbackThatUnsubscribesItselfWhileAnotherThreadRaises) {
    ScriptedRouter router;
    Raiser link(router);
    std::atomic<int> calls{0};
    AdsWrapper::ErrorDelegate once;
    once = AdsWrapper::ErrorDelegate([&](AdsWrapper& sender, const std::string&) {
        ++calls;
        sender.remove_Error(once);
    });
    link.add_Error(once);
    std::thread other([&] {
        for (int i = 0; i < 1000; ++i) link.error("other");
    });
    for (int i = 0; i < 1000; ++i) link.error("main");
    other.join();
    EXPECT_GE(calls.load(), 1);
    EXPECT_LE(calls.load(), 2) << "at most one call per thread's snapshot before the removal";
    link.Dispose();
}

}  // namespace
}  // namespace tarsen::test
