// Threads on one link: raising works from a snapshot while other threads subscribe and
// unsubscribe, and the operations of one object run one at a time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/LinkCounts.h"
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

// A router that two threads may call: it forwards to a ScriptedRouter under a lock of its own,
// so that the router is never the race, and first yields, holding the address it was given, so
// that an address block that another thread frees in that moment is read after its release.
class SharedRouter final : public ads::RouterClient {
  public:
    ScriptedRouter scripted;

    SharedRouter() {
        // Requests without an address fail as a router client's do; the rest succeed.
        scripted.answer = [this](const Call& call) {
            const bool request = call.kind == CallKind::Read || call.kind == CallKind::Write ||
                                 call.kind == CallKind::ReadWrite;
            if (request && !call.addr) return Answer{1865, {}};
            if (call.kind == CallKind::Read) return Answer{0, bytesOf(12.5F)};
            return scripted.byDefault(call);
        };
    }

    std::vector<Call> calls() {
        std::lock_guard guard(lock_);
        return scripted.calls;
    }

    std::int32_t AdsPortOpen() override {
        return forward([&] { return scripted.AdsPortOpen(); });
    }
    std::int32_t AdsPortClose() override {
        return forward([&] { return scripted.AdsPortClose(); });
    }
    std::int32_t AdsGetLocalAddress(ads::AmsAddr* addr) override {
        return forward([&] { return scripted.AdsGetLocalAddress(addr); });
    }
    std::int32_t AdsSyncReadReq(const ads::AmsAddr* addr, std::uint32_t group, std::uint32_t offset,
                                std::uint32_t length, void* data) override {
        return forward([&] { return scripted.AdsSyncReadReq(addr, group, offset, length, data); });
    }
    std::int32_t AdsSyncWriteReq(const ads::AmsAddr* addr, std::uint32_t group,
                                 std::uint32_t offset, std::uint32_t length,
                                 const void* data) override {
        return forward([&] { return scripted.AdsSyncWriteReq(addr, group, offset, length, data); });
    }
    std::int32_t AdsSyncReadWriteReq(const ads::AmsAddr* addr, std::uint32_t group,
                                     std::uint32_t offset, std::uint32_t readLength, void* readData,
                                     std::uint32_t writeLength, const void* writeData) override {
        return forward([&] {
            return scripted.AdsSyncReadWriteReq(addr, group, offset, readLength, readData,
                                                writeLength, writeData);
        });
    }

  private:
    std::int32_t forward(const std::function<std::int32_t()>& call) {
        std::this_thread::yield();
        std::lock_guard guard(lock_);
        return call();
    }

    std::mutex lock_;
};

using Operation = std::function<void(AdsWrapper&)>;

const Operation kCommands[] = {
    [](AdsWrapper& link) { link.ButtonUp(); },   [](AdsWrapper& link) { link.ButtonDown(); },
    [](AdsWrapper& link) { link.ButtonLeft(); }, [](AdsWrapper& link) { link.ButtonRight(); },
    [](AdsWrapper& link) { link.SavePos1(); },   [](AdsWrapper& link) { link.SaveAsOpposite(); },
};

// Every text that one thread sees from every operation, open and closed: the link's own texts.
std::set<std::string> textsOfOneThread() {
    SharedRouter router;
    RecordingLink link(router);
    link.Close();
    for (const Operation& command : kCommands) command(link);
    link.Open();
    for (const Operation& command : kCommands) command(link);
    link.Dispose();
    std::set<std::string> out;
    for (const Text& text : link.texts) out.insert(text.text);
    return out;
}

void expectOnlyTheLinksOwnTexts(const RecordingLink& link) {
    static const std::set<std::string> own = textsOfOneThread();
    for (const Text& text : link.texts) EXPECT_EQ(own.count(text.text), 1U) << text;
}

// Runs `first` on a thread of its own and `second` on this one until the first ends.
void race(const std::function<void()>& first, const std::function<void()>& second) {
    std::atomic<bool> done{false};
    std::thread other([&] {
        first();
        done = true;
    });
    do second();
    while (!done);
    other.join();
}

// So that the other thread's operations fall between this thread's: waits for one more.
void awaitChange(const std::atomic<int>& count) {
    const int seen = count;
    while (count == seen) std::this_thread::yield();
}

TEST(OperationLock, JogsAgainstRepeatedOpenSeeOneAddressBlockAtATime) {
    SharedRouter router;
    RecordingLink link(router);
    link.Open();
    std::atomic<int> jogs{0};
    race(
        [&] {
            for (int i = 0; i < 100; ++i) {
                link.Open();
                awaitChange(jogs);
            }
        },
        [&] {
            link.ButtonRight();
            ++jogs;
        });
    const std::vector<Call> calls = router.calls();
    std::size_t lastOpen = 0;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        if (calls[i].kind == CallKind::PortOpen) lastOpen = i;
    }
    std::size_t writesBeforeTheLastOpen = 0;
    for (std::size_t i = 13; i < calls.size(); ++i) {
        if (calls[i].kind != CallKind::Write) continue;
        writesBeforeTheLastOpen += i < lastOpen ? 1 : 0;
        ASSERT_TRUE(calls[i].addr.has_value()) << "a jog between two Opens still has a block";
        EXPECT_EQ(calls[i].addr->port, 851) << "never a block that Open had not finished filling";
    }
    EXPECT_GE(writesBeforeTheLastOpen, 2U * 99U) << "the race took place";
    expectOnlyTheLinksOwnTexts(link);
}

TEST(OperationLock, TeachAgainstCloseSendsEachCommandWhole) {
    SharedRouter router;
    RecordingLink link(router);
    std::atomic<int> teaches{0};
    race(
        [&] {
            for (int i = 0; i < 50; ++i) {
                link.Open();
                awaitChange(teaches);
                link.Close();
                awaitChange(teaches);
            }
        },
        [&] {
            link.SavePos1();
            ++teaches;
        });
    // Each teach is three requests in a row, all with a block or all without one.
    const std::vector<Call> calls = router.calls();
    for (std::size_t i = 0; i < calls.size(); ++i) {
        if (calls[i].kind != CallKind::Read) continue;
        ASSERT_LT(i + 2, calls.size());
        EXPECT_EQ(calls[i + 1].kind, CallKind::Read);
        EXPECT_EQ(calls[i + 2].kind, CallKind::Write);
        EXPECT_EQ(calls[i + 1].addr.has_value(), calls[i].addr.has_value());
        EXPECT_EQ(calls[i + 2].addr.has_value(), calls[i].addr.has_value());
        i += 2;
    }
    expectOnlyTheLinksOwnTexts(link);
}

TEST(OperationLock, DisposeRacingACommand) {
    for (int round = 0; round < 20; ++round) {
        SharedRouter router;
        RecordingLink link(router);
        link.Open();
        std::size_t next = 0;
        race([&] { link.Dispose(); }, [&] { kCommands[next++ % std::size(kCommands)](link); });
        expectOnlyTheLinksOwnTexts(link);
    }
}

TEST(OperationLock, ACallFromASecondThreadWaitsUntilTheRunningOneEnds) {
    SharedRouter router;
    RecordingLink link(router);
    std::atomic<bool> opening{false};
    link.add_Message([&](AdsWrapper&, const std::string&) {
        opening = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));  // room for the other thread
    });
    std::thread closer([&] {
        while (!opening) std::this_thread::yield();
        link.Close();
    });
    EXPECT_TRUE(link.Open());
    closer.join();

    const std::vector<Call> calls = router.calls();
    ASSERT_EQ(calls.size(), test::kOpenCalls + test::kCloseCalls);
    for (std::size_t i = 2; i < 13; ++i) EXPECT_EQ(calls[i].kind, CallKind::ReadWrite) << i;
    for (std::size_t i = 13; i < 24; ++i) {
        EXPECT_EQ(calls[i].kind, CallKind::Write) << i;
        EXPECT_TRUE(calls[i].addr.has_value()) << "Close ran after Open, on its block";
    }
    EXPECT_EQ(calls.back().kind, CallKind::PortClose);
}

TEST(OperationLock, ACallbackOnTheSameThreadStillRunsItsCallAtOnce) {
    ScriptedRouter router;
    RecordingLink link(router);
    AdsWrapper::MessageDelegate closeDuringOpen([](AdsWrapper& sender, const std::string& text) {
        if (text.ends_with("GVL_VISU.gbMoveX_BW")) sender.Close();
    });
    link.add_Message(closeDuringOpen);
    link.Open();
    link.remove_Message(closeDuringOpen);

    // PortOpen, GetLocalAddress, rows 1 and 2, then the whole Close, then rows 3 to 11 with
    // the block that Close dropped.
    ASSERT_EQ(router.calls.size(), 4U + 12U + 9U);
    for (std::size_t i = 4; i < 15; ++i) EXPECT_EQ(router.calls[i].kind, CallKind::Write) << i;
    EXPECT_EQ(router.calls[15].kind, CallKind::PortClose);
    for (std::size_t i = 16; i < router.calls.size(); ++i) {
        EXPECT_EQ(router.calls[i].kind, CallKind::ReadWrite) << i;
        EXPECT_FALSE(router.calls[i].addr.has_value()) << i;
    }
}

}  // namespace
}  // namespace tarsen::test
