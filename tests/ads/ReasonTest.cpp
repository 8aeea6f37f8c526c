// The reason that lastError() gives belongs to the failure it is shown with: the calling thread's
// last call, and of a lost connection the current loss; and it uses what the client knows of its
// peer (a PLC that served it before is restarting, not missing a route). Over the scripted
// router, as a table of a peer's lives.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "ads/TcpRouterClient.h"
#include "ads/detail/ThreadReasons.h"
#include "tests/support/ScriptedAmsServer.h"

namespace tarsen::ads {
namespace {

using namespace std::chrono_literals;
using test::ByteVector;
using test::ScriptedAmsServer;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr auto kTimeout = 300ms;
constexpr AmsNetId kPlcNetId{{5, 21, 69, 109, 1, 1}};
constexpr AmsNetId kOurNetId{{10, 1, 2, 3, 1, 1}};
constexpr AmsAddr kRouted{ScriptedAmsServer::kNetId, 851};
constexpr AmsAddr kDirect{kPlcNetId, 851};

using Peer = ScriptedAmsServer::Peer;
using OnRequest = std::function<void(Peer&, const frame::AmsPacket&)>;
using OnRouter = std::function<void(Peer&, std::span<const std::uint8_t>)>;

void answer(Peer& peer, const frame::AmsPacket& request) {
    peer.reply(request, 0, test::realBytes(12.5F));
}

// The first ten bytes of a reply: a frame begun that never ends.
void halfAReply(Peer& peer, const frame::AmsPacket& request) {
    ByteVector out(frame::frameSizeForAmsData(12));
    const auto size =
        frame::encodeReadResponse(out, frame::replyRoute(request.header), 0, test::realBytes(1.F));
    peer.send(std::span(out).first(std::min<std::size_t>(size, 10)));
}

// What the client does, one step after the other.
enum class Step { Open, Read };
// The code of an Open that gave no port (AdsPortOpen's 0); one that opened counts as 0.
constexpr std::int32_t kNotOpened = -1;

struct Life {
    const char* name;
    bool direct;
    // What the peer does with the n-th request (from 0, over all connections) on connection c.
    std::function<void(Peer&, const frame::AmsPacket&, int n, int c)> onRequest;
    OnRouter onRouter;  // router commands; by default answered
    std::vector<Step> steps;
    std::int32_t code;                  // of the last step: a read's status, or whether Open opened
    std::vector<std::string> words;     // in the reason after the last step
    std::vector<std::string> notWords;  // not in it
};

void PrintTo(const Life& life, std::ostream* os) {
    *os << life.name;
}

const Life kLives[] = {
    {"DirectPlcThatServedClosesBeforeAnyReplyOnANewConnection",
     true,
     [](Peer& peer, const frame::AmsPacket& request, int, int connection) {
         if (connection > 0) return peer.close();  // restarting: its router closes at once
         answer(peer, request);
         peer.close();
     },
     {},
     {Step::Open, Step::Read, Step::Open, Step::Read},
     status::SocketError,
     {"the PLC closed the connection before any reply, though it answered this client before",
      "restarting or switching to config mode"},
     {"no route"}},
    {"DirectPlcThatNeverServedClosesBeforeAnyReply",
     true,
     [](Peer& peer, const frame::AmsPacket&, int, int) { peer.close(); },
     {},
     {Step::Open, Step::Read},
     status::SocketError,
     {"no route on the PLC for NetId 10.1.2.3.1.1 at this host's address 127.0.0.1?"},
     {"restarting", "TcpRouterClient::Direct"}},
    {"RouterThatClosesAtPortConnectSuggestsTheDirectLink",
     false,
     {},
     [](Peer& peer, std::span<const std::uint8_t>) { peer.close(); },
     {Step::Open},
     kNotOpened,
     {"the router closed the connection before any reply",
      "if it is a PLC's own router on another machine, connect to the PLC directly (the direct "
      "link, TcpRouterClient::Direct)"},
     {"restarting"}},
    {"RouterThatNeverAnswersPortConnectSuggestsTheDirectLink",
     false,
     {},
     [](Peer&, std::span<const std::uint8_t>) {},
     {Step::Open},
     kNotOpened,
     {"the router did not answer within 300 ms", "the direct link, TcpRouterClient::Direct"},
     {}},
    {"RouterThatServedClosesAtPortConnect",
     false,
     [](Peer& peer, const frame::AmsPacket& request, int, int) { answer(peer, request); },
     [](Peer& peer, std::span<const std::uint8_t> bytes) {
         if (peer.connection() == 0) return ScriptedAmsServer::answerRouterCommand(peer, bytes);
         peer.close();
     },
     {Step::Open, Step::Read, Step::Open},
     kNotOpened,
     {"the router closed the connection before any reply, though it answered this client before",
      "the router's system is restarting or switching to config mode"},
     {"TcpRouterClient::Direct", "full"}},
    {"NotConnectedNamesTheCurrentLossNotTheOneBefore",
     true,
     [](Peer& peer, const frame::AmsPacket& request, int, int connection) {
         if (connection > 0) return halfAReply(peer, request);
         answer(peer, request);
         peer.close();
     },
     {},
     {Step::Open, Step::Read, Step::Open, Step::Read, Step::Read},
     status::PortNotOpen,
     {"not connected to the PLC: a frame had begun and was not complete after 300 ms"},
     {"closed the connection"}},
    {"ASuccessClearsTheReasonOfTheFailureBefore",
     true,
     [](Peer& peer, const frame::AmsPacket& request, int n, int) {
         if (n > 0) answer(peer, request);  // the first read times out
     },
     {},
     {Step::Open, Step::Read, Step::Read},
     status::NoError,
     {},
     {"no reply"}},
};

class ReasonOfALife : public ::testing::TestWithParam<Life> {};

TEST_P(ReasonOfALife, NamesTheCurrentFailure) {
    const Life& life = GetParam();
    ScriptedAmsServer peer;
    if (life.onRequest) {
        peer.onRequest([&](Peer& p, const frame::AmsPacket& request, int n) {
            life.onRequest(p, request, n, p.connection());
        });
    }
    if (life.onRouter) peer.onRouterCommand(life.onRouter);
    TcpRouterClient::Direct direct;
    direct.host = "127.0.0.1";
    direct.port = peer.port();
    direct.timeout = kTimeout;
    direct.plcNetId = kPlcNetId;
    direct.localNetId = kOurNetId;
    auto client = life.direct
                      ? std::make_unique<TcpRouterClient>(direct)
                      : std::make_unique<TcpRouterClient>("127.0.0.1", peer.port(), kTimeout);
    const AmsAddr& plc = life.direct ? kDirect : kRouted;
    std::int32_t code = 0;
    for (const Step step : life.steps) {
        float value = 0;
        code = step == Step::Open
                   ? (client->AdsPortOpen() == 0 ? kNotOpened : status::NoError)
                   : client->AdsSyncReadReq(&plc, ADSIGRP_SYM_VALBYHND, 1, 4, &value);
    }
    const std::string reason = client->lastError();
    EXPECT_EQ(code, life.code) << reason;
    for (const auto& words : life.words) EXPECT_THAT(reason, HasSubstr(words));
    for (const auto& words : life.notWords) EXPECT_THAT(reason, Not(HasSubstr(words)));
    if (life.code == status::NoError) {
        EXPECT_EQ(reason, "");
    }
}

INSTANTIATE_TEST_SUITE_P(Lives, ReasonOfALife, ::testing::ValuesIn(kLives),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

// ---- Threads --------------------------------------------------------------------------------

// Two threads share a client (as the stage watch shares the link's over the direct link): each
// reads the reason of its own last call, whatever the other did since, and a thread that made
// no call reads none.
TEST(ReasonOfAThread, IsItsOwnLastCallsWhateverAnotherThreadDid) {
    ScriptedAmsServer router;
    router.onRequest([](Peer& peer, const frame::AmsPacket& request, int) {
        const auto read = frame::decodeReadRequest(request.data);
        if (read && read->indexOffset == 2) return;  // no reply: 1861
        peer.reply(request, read && read->indexOffset == 3 ? 1808 : 0, test::realBytes(1.F));
    });
    TcpRouterClient client("127.0.0.1", router.port(), kTimeout);
    ASSERT_NE(client.AdsPortOpen(), 0);
    const auto read = [&](std::uint32_t offset) {
        float value = 0;
        return client.AdsSyncReadReq(&kRouted, ADSIGRP_SYM_VALBYHND, offset, 4, &value);
    };
    // The second request is made once the first has timed out: one made while the first waits
    // would wait behind it, and its time-out would run out there.
    std::latch firstTimedOut(1);
    std::latch bothFailed(2);
    std::latch secondSucceeded(1);
    std::string timedOut, refused, afterTheOthersSuccess, afterOwnSuccess;
    std::thread first([&] {
        EXPECT_EQ(read(2), status::Timeout);
        firstTimedOut.count_down();
        bothFailed.arrive_and_wait();
        timedOut = client.lastError();
        secondSucceeded.wait();
        afterTheOthersSuccess = client.lastError();
    });
    std::thread second([&] {
        firstTimedOut.wait();
        EXPECT_EQ(read(3), 1808);
        bothFailed.arrive_and_wait();
        refused = client.lastError();
        EXPECT_EQ(read(1), 0);
        afterOwnSuccess = client.lastError();
        secondSucceeded.count_down();
    });
    first.join();
    second.join();
    EXPECT_THAT(timedOut, HasSubstr("no reply within 300 ms"));
    EXPECT_THAT(refused, HasSubstr("the PLC refused the request: ADS error 1808"));
    EXPECT_EQ(afterOwnSuccess, "");
    EXPECT_EQ(afterTheOthersSuccess, timedOut);
    EXPECT_EQ(client.lastError(), "") << "this thread made no failing call";
}

// A thread that made no call on the client, one that only shows what others do, reads none: the
// reason it would be shown belongs to another thread's request.
TEST(ReasonOfAThread, OfOneThatMadeNoCallIsNone) {
    ThreadReasons reasons;
    const auto observed = [&] {
        std::string seen = "unread";
        std::thread([&] { seen = reasons.current(); }).join();
        return seen;
    };
    std::thread([&] { reasons.record("the watch's read timed out"); }).join();
    EXPECT_EQ(observed(), "");
    EXPECT_EQ(reasons.current(), "");
}

// Fifty threads on one client, every other one's requests refused with a code of its own: each
// thread reads the reason of its own last call, or none after its own success, never another's,
// while the others keep calling.
TEST(ReasonOfAThread, OfFiftyThreadsOnOneClientIsEachOnesOwn) {
    constexpr std::uint32_t kThreads = 50;
    constexpr int kRounds = 20;
    ScriptedAmsServer router;
    router.onRequest([](Peer& peer, const frame::AmsPacket& request, int) {
        const auto read = frame::decodeReadRequest(request.data);
        const std::uint32_t thread = read ? read->indexOffset : 0;
        // Odd threads are refused with 1800 + their number; even ones are answered.
        peer.reply(request, thread % 2 == 1 ? 1800 + thread : 0, test::realBytes(1.F));
    });
    TcpRouterClient client("127.0.0.1", router.port(), 5000ms);
    ASSERT_NE(client.AdsPortOpen(), 0);
    std::vector<std::string> wrong(kThreads);
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (std::uint32_t t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            const std::string own = "ADS error " + std::to_string(1800 + t);
            for (int round = 0; round < kRounds && wrong[t].empty(); ++round) {
                float value = 0;
                const std::int32_t code =
                    client.AdsSyncReadReq(&kRouted, ADSIGRP_SYM_VALBYHND, t, 4, &value);
                const std::string why = client.lastError();
                const bool fits = code == 0 ? why.empty() : why.find(own) != std::string::npos;
                if (!fits) wrong[t] = "call got " + std::to_string(code) + ", read '" + why + "'";
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (std::uint32_t t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], "") << "thread " << t;
}

// More threads than are remembered: those whose last call is the oldest give way, and read none;
// the others keep their own. A later thread is never handed a reason of one that ended.
TEST(ReasonOfAThread, AreKeptForABoundedNumberOfThreads) {
    constexpr std::size_t kThreads = ThreadReasons::kThreads + 3;
    ThreadReasons reasons;
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t recorded = 0;
    std::latch allRecorded(kThreads);
    std::vector<std::string> read(kThreads);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            {
                std::unique_lock lock(mutex);  // in order: thread i records after thread i - 1
                changed.wait(lock, [&] { return recorded == i; });
                reasons.record("reason " + std::to_string(i));
                ++recorded;
                changed.notify_all();
            }
            allRecorded.arrive_and_wait();
            read[i] = reasons.current();
        });
    }
    for (auto& thread : threads) thread.join();
    for (std::size_t i = 0; i < kThreads; ++i) {
        const bool forgotten = i < kThreads - ThreadReasons::kThreads;
        EXPECT_EQ(read[i], forgotten ? "" : "reason " + std::to_string(i)) << i;
    }
    std::string later = "unread";
    std::thread([&] { later = reasons.current(); }).join();
    EXPECT_EQ(later, "") << "a new thread, whatever id it was given";
}

}  // namespace
}  // namespace tarsen::ads
