// The router client's device notifications, its ADS state and device info calls, its watched
// connection and the late successes it gives back, against the scripted router.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "ads/TcpRouterClient.h"
#include "ads/detail/ClientMutex.h"
#include "tests/support/Eventually.h"
#include "tests/support/ScriptedAmsServer.h"
#include "wire/Frame.h"

namespace tarsen::ads {
namespace {

using namespace std::chrono_literals;
using test::ByteVector;
using test::ScriptedAmsServer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Time-out given to the clients in these tests. LateSuccess derives its delay from it: an answer
// held back for 300 + 100 = 400 ms is sure to miss the call that asked for it.
constexpr auto kTimeout = 300ms;
constexpr auto kBound = 5s;  // what a wait may take before it counts as a hang
constexpr AmsAddr kPlc{ScriptedAmsServer::kNetId, 851};
// The eight bytes all differ, so a byte lost or swapped on the way from frame to sink changes the
// value the tests compare.
constexpr std::uint64_t kStamp = 0x01DB'1234'5678'9ABCULL;

// One recorded delivery. The value is a copy of the sample's bytes, so it can be compared long
// after the sink call has ended.
struct Got {
    std::uint32_t handle;
    std::uint64_t filetime;
    ByteVector value;
    std::thread::id thread;
};

// A sink that records what it is given; `onSample` runs inside it, after the recording. Made
// before the client, so that it outlives the client's threads.
class Recorder {
  public:
    // Read on a thread of the client without the mutex, so set it before the add that can bring
    // the first sample.
    std::function<void(const Notification&)> onSample;

    // The context is this object's own address, so a Recorder must stay where it is for as long as
    // a notification uses its sink.
    NotificationSink sink() { return {&Recorder::take, this}; }

    // Waits for at least `count` samples, as more may arrive before the waiting thread wakes.
    // Gives false after kBound, so a missing sample fails the test instead of hanging it.
    bool waitFor(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kBound, [&] { return got_.size() >= count; });
    }
    // Returns a copy, so a test can walk through the samples while the client is still adding new
    // ones.
    std::vector<Got> got() {
        std::lock_guard lock(mutex_);
        return got_;
    }

  private:
    static void take(void* context, const Notification& n) {
        auto* self = static_cast<Recorder*>(context);
        {
            // The lock ends with this block, before `onSample` runs. A hook held at a Gate would
            // otherwise block waitFor() and got() in the test thread.
            std::lock_guard lock(self->mutex_);
            self->got_.push_back({n.handle, n.filetime, ByteVector(n.data.begin(), n.data.end()),
                                  std::this_thread::get_id()});
            self->changed_.notify_all();
        }
        // The sample already counts for waitFor() while this hook is still running. A test that
        // needs the hook's result must wait for that separately.
        if (self->onSample) self->onSample(n);
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Got> got_;
};

// A gate a sink can be held at until the test opens it.
class Gate {
  public:
    // Reports that a sink has arrived, then holds it. An open gate never closes again, so later
    // samples pass straight through.
    void waitOpen() {
        std::unique_lock lock(mutex_);
        entered_ = true;
        changed_.notify_all();
        // The result is not looked at: after kBound the sink goes on even with the gate shut, so a
        // test that fails before open() does not block the client's thread for good.
        changed_.wait_for(lock, kBound, [&] { return open_; });
    }
    // Tells that some sink has reached the gate at least once; the flag is never reset.
    bool waitEntered() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kBound, [&] { return entered_; });
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    bool isOpen() {
        std::lock_guard lock(mutex_);
        return open_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool entered_ = false;
    bool open_ = false;
};

// A PLC that answers adds with handles 5, 6, ..., deletes with success, reads with 12.5, handle
// requests with 0x2A and writes with success; `after(peer, request)` runs after each answer.
class Plc {
  public:
    using After = std::function<void(ScriptedAmsServer::Peer&, const frame::AmsPacket&)>;
    // The handler captures `this`, so a Plc must not be moved. The answer is sent before `after`
    // runs, so whatever `after` sends follows the reply on the same connection, and a close in
    // `after` comes behind the reply.
    explicit Plc(After after = {}) : after_(std::move(after)) {
        router.onRequest([this](auto& peer, const frame::AmsPacket& request, int) {
            answer(peer, request);
            if (after_) after_(peer, request);
        });
    }
    // Public so that a test can reach the port and the received frames, or put a handler of its
    // own in place of the one set above.
    ScriptedAmsServer router;

  private:
    void answer(ScriptedAmsServer::Peer& peer, const frame::AmsPacket& request) {
        switch (request.header.commandId) {
            case frame::cmd::AddDeviceNotification:
                peer.send(test::addNotificationReply(request, 0, nextHandle_++));
                break;
            case frame::cmd::DeleteDeviceNotification:
                peer.send(test::resultReply(request, 0));
                break;
            case frame::cmd::ReadWrite:
                // The handle 0x2A as four bytes, lowest first.
                peer.reply(request, 0, ByteVector{0x2A, 0, 0, 0});
                break;
            case frame::cmd::Read:
                peer.reply(request, 0, test::realBytes(12.5F));
                break;
            default:
                peer.reply(request, 0);
        }
    }
    After after_;
    // Several tests build their frames with the fixed handle 5 and so rely on their add being the
    // first one this Plc answers. A second add gets 6.
    std::uint32_t nextHandle_ = 5;
};

// The length matches the four-byte samples the tests send. On the wire the 100 ms and 250 ms
// become counts of 100 ns units, which the first test checks.
NotificationSettings fourBytes() {
    NotificationSettings settings;
    settings.length = 4;
    settings.mode = TransmissionMode::ServerCycle;
    settings.cycleTime = 100ms;
    settings.maxDelay = 250ms;
    return settings;
}

// Picks the ADS requests out of the received frames; a frame that does not decode as an AMS
// packet, such as the opening of a port, is skipped. The bytes go into `keep`, which the caller
// must hold for as long as it uses the packets, since a packet's data may point into them.
std::vector<frame::AmsPacket> requestsOf(const std::vector<ScriptedAmsServer::Received>& frames,
                                         std::vector<ByteVector>& keep) {
    std::vector<frame::AmsPacket> packets;
    for (const auto& r : frames) keep.push_back(r.bytes);
    for (const auto& bytes : keep) {
        if (auto packet = frame::decodeAmsPacket(bytes)) packets.push_back(*packet);
    }
    return packets;
}

// Three samples come in two frames, the first holding two with one time stamp. This covers both
// the splitting of a frame and the order across frames, while no call is reading replies.
TEST(Notifications, AddSendsItsSettingsAndSamplesArriveWhileIdleOnAThreadOfTheClient) {
    Plc plc([](auto& peer, const frame::AmsPacket& request) {
        if (request.header.commandId != frame::cmd::AddDeviceNotification) return;
        std::this_thread::sleep_for(50ms);  // the client is idle by now
        peer.send(test::notificationFrame(request.header.source, kStamp,
                                          {{5, {1, 2, 3, 4}}, {5, {5, 6, 7, 8}}}));
        peer.send(test::notificationFrame(request.header.source, kStamp + 1, {{5, {9, 9, 9, 9}}}));
    });
    Recorder recorder;
    TcpRouterClient client("127.0.0.1", plc.router.port(), kTimeout);
    ASSERT_NE(client.AdsPortOpen(), 0);
    std::uint32_t handle = 0;
    ASSERT_EQ(client.AdsSyncAddDeviceNotificationReq(&kPlc, ADSIGRP_SYM_VALBYHND, 0x2A, fourBytes(),
                                                     recorder.sink(), &handle),
              0);
    EXPECT_EQ(handle, 5u);
    ASSERT_TRUE(recorder.waitFor(3));
    const auto got = recorder.got();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].value, (ByteVector{1, 2, 3, 4}));
    EXPECT_EQ(got[1].value, (ByteVector{5, 6, 7, 8}));
    EXPECT_EQ(got[2].value, (ByteVector{9, 9, 9, 9}));
    EXPECT_EQ(got[0].filetime, kStamp);
    EXPECT_EQ(got[2].filetime, kStamp + 1);
    for (const auto& g : got) {
        EXPECT_EQ(g.handle, 5u);
        // The sink must not run on the thread that made the add; here that is the test's own
        // thread.
        EXPECT_NE(g.thread, std::this_thread::get_id());
    }

    std::vector<ByteVector> keep;
    // The port opening is not an AMS packet and drops out here, so the add is the one request
    // left.
    const auto requests = requestsOf(plc.router.received(), keep);
    ASSERT_EQ(requests.size(), 1u);
    const auto add = frame::decodeAddNotificationRequest(requests[0].data);
    ASSERT_TRUE(add);
    EXPECT_EQ(add->indexGroup, ADSIGRP_SYM_VALBYHND);
    EXPECT_EQ(add->indexOffset, 0x2Au);
    EXPECT_EQ(add->length, 4u);
    // 3 is the wire value of ServerCycle set in fourBytes().
    EXPECT_EQ(add->mode, 3u);
    EXPECT_EQ(add->cycleTime, 1'000'000u);  // 100 ms in 100 ns units
    // 250 ms times 10,000 units of 100 ns per millisecond gives 2,500,000.
    EXPECT_EQ(add->maxDelay, 2'500'000u);
}

TEST(Notifications, ASampleBetweenARequestAndItsReplyIsDeliveredAndTheReplyTaken) {
    Plc plc;
    // Takes the place of the handler that the Plc constructor set, so that the sample can go out
    // ahead of the read's reply; an `after` function would run too late for that.
    plc.router.onRequest([](auto& peer, const frame::AmsPacket& request, int) {
        if (request.header.commandId == frame::cmd::AddDeviceNotification) {
            peer.send(test::addNotificationReply(request, 0, 5));
            return;
        }
        // The sample carries the invoke id of the read that is waiting. A client that matched
        // frames by that id alone would take the sample for the reply, and the read would not give
        // 12.5.
        peer.send(test::notificationFrame(request.header.source, kStamp, {{5, {7, 7, 7, 7}}},
                                          request.header.invokeId));
        peer.reply(request, 0, test::realBytes(12.5F));
    });
    Recorder recorder;
    TcpRouterClient client("127.0.0.1", plc.router.port(), kTimeout);
    ASSERT_NE(client.AdsPortOpen(), 0);
    std::uint32_t handle = 0;
    ASSERT_EQ(client.AdsSyncAddDeviceNotificationReq(&kPlc, 0x4020, 0, fourBytes(), recorder.sink(),
                                                     &handle),
              0);
    float value = 0;
    EXPECT_EQ(client.AdsSyncReadReq(&kPlc, ADSIGRP_SYM_VALBYHND, 1, 4, &value), 0);
    EXPECT_EQ(value, 12.5F);
    ASSERT_TRUE(recorder.waitFor(1));
    EXPECT_EQ(recorder.got()[0].value, (ByteVector{7, 7, 7, 7}));
}

TEST(Notifications, ASlowSinkDelaysNoReply) {
    Plc plc([](auto& peer, const frame::AmsPacket& request) {
        if (request.header.commandId == frame::cmd::AddDeviceNotification) {
            peer.send(test::notificationFrame(request.header.source, kStamp, {{5, {1, 1, 1, 1}}}));
        }
    });
    Gate gate;
    Recorder recorder;
    TcpRouterClient client("127.0.0.1", plc.router.port(), kTimeout);
    ASSERT_NE(client.AdsPortOpen(), 0);
    // Set before the add, because the server sends its sample right behind the add's reply.
    recorder.onSample = [&](const Notification&) { gate.waitOpen(); };
    std::uint32_t handle = 0;
    ASSERT_EQ(client.AdsSyncAddDeviceNotificationReq(&kPlc, 0x4020, 0, fourBytes(), recorder.sink(),
                                                     &handle),
              0);
    ASSERT_TRUE(gate.waitEntered());
    float value = 0;
    // If replies had to wait for the sink, this read would end in a time-out after 300 ms, long
    // before the gate lets the sink go by itself at 5 s.
    EXPECT_EQ(client.AdsSyncReadReq(&kPlc, ADSIGRP_SYM_VALBYHND, 1, 4, &value), 0);
    EXPECT_FALSE(gate.isOpen()) << "the reply came while the sink was still held";
    // Lets the sink return before the client is destroyed at the end of the test.
    gate.open();
}

// The delete comes from inside the sink of the same handle, so it cannot wait for that sink to
// return as a delete from another thread does. The read then shows that a sink can also wait for a
// reply.
TEST(Notifications, ASinkMayDeleteItsNotificationAndMakeARequest) {
    Plc plc([](auto& peer, const frame::AmsPacket& request) {
        if (request.header.commandId == frame::cmd::AddDeviceNotification) {
            for (std::uint8_t i = 0; i < 3; ++i) {
                peer.send(
                    test::notificationFrame(request.header.source, kStamp, {{5, {i, 0, 0, 0}}}));
            }
        }
    });
    Recorder recorder;
    TcpRouterClient client("127.0.0.1", plc.router.port(), kTimeout);
    ASSERT_NE(client.AdsPortOpen(), 0);
    // -1 stands for "not called yet", which the wait loop below tells apart from the expected
    // result 0.
    std::atomic<std::int32_t> deleted{-1};
    std::atomic<std::int32_t> read{-1};
    recorder.onSample = [&](const Notification& n) {
        deleted = client.AdsSyncDelDeviceNotificationReq(&kPlc, n.handle);
        float value = 0;
        read = client.AdsSyncReadReq(&kPlc, ADSIGRP_SYM_VALBYHND, 1, 4, &value);
    };
    std::uint32_t handle = 0;
    ASSERT_EQ(client.AdsSyncAddDeviceNotificationReq(&kPlc, 0x4020, 0, fourBytes(), recorder.sink(),
                                                     &handle),
              0);
    ASSERT_TRUE(recorder.waitFor(1));
    const auto start = std::chrono::steady_clock::now();
    // waitFor(1) is satisfied before the hook has made its two calls, so their results are polled
    // for here.
    while ((deleted == -1 || read == -1) && std::chrono::steady_clock::now() - start < kBound) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(deleted, 0);
    EXPECT_EQ(read, 0);
    // Gives the second and third sample time to reach the sink if the delete had failed to hold
    // them back.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(recorder.got().size(), 1u) << "samples queued before the delete are not delivered";
}

TEST(Notifications, NoSampleIsDeliveredOnceDeleteReturns) {
    // The server goes on sending for the handle after its delete (as samples in flight do).
    Plc plc([](auto& peer, const frame::AmsPacket& request) {
        const auto cmd = request.header.commandId;
        // Twenty samples follow the add and twenty more follow the delete, 40 in all.
        if (cmd == frame::cmd::AddDeviceNotification ||
            cmd == frame::cmd::DeleteDeviceNotification) {
            for (int i = 0; i < 20; ++i) {
                peer.send(
                    test::notificationFrame(request.header.source, kStamp, {{5, {1, 2, 3, 4}}}));
            }
        }
    });
    Recorder recorder;
    TcpRouterClient client("127.0.0.1", plc.router.port(), kTimeout);
    ASSERT_NE(client.AdsPortOpen(), 0);
    std::atomic<bool> returned{false};
    std::atomic<int> afterReturn{0};
    recorder.onSample = [&](const Notification&) {
        // The flag is set right after the delete returns, so a sink call counted here began when
        // no more samples were allowed.
        if (returned) ++afterReturn;
        std::this_thread::sleep_for(1ms);  // so that samples are still queued at the delete
    };
    std::uint32_t handle = 0;
    ASSERT_EQ(client.AdsSyncAddDeviceNotificationReq(&kPlc, 0x4020, 0, fourBytes(), recorder.sink(),
                                                     &handle),
              0);
    ASSERT_TRUE(recorder.waitFor(1));
    EXPECT_EQ(client.AdsSyncDelDeviceNotificationReq(&kPlc, handle), 0);
    returned = true;
    // The read's reply comes behind the twenty samples sent after the delete, so once it is here
    // the client has taken those in as well and had its chance to deliver them.
    float value = 0;
    EXPECT_EQ(client.AdsSyncReadReq(&kPlc, ADSIGRP_SYM_VALBYHND, 1, 4, &value), 0);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(afterReturn, 0);
    // 40 would mean that even the samples sent after the delete had got through.
    EXPECT_LT(recorder.got().size(), 40u);
    // A second delete sends nothing and says the handle is not this connection's.
    const auto before = plc.router.received().size();
    // Refused by the client itself: the count of received frames stays the same, so the server
    // never hears of it.
    EXPECT_EQ(client.AdsSyncDelDeviceNotificationReq(&kPlc, handle), status::InvalidParameter);
    EXPECT_EQ(plc.router.received().size(), before);
}

// While the sink is held at its first sample, 3000 samples arrive, more than the queue takes. Some
// must be dropped, but not the newest of either handle, and those delivered must keep their order.
TEST(Notifications, AFullQueueKeepsTheLatestSampleOfEachHandleAndCountsTheDropped) {
    constexpr std::uint32_t kBurst = 3000;
    Plc plc([](auto& peer, const frame::AmsPacket& request) {
        if (request.header.commandId != frame::cmd::Write) return;
        ByteVector burst;
        for (std::uint32_t i = 0; i < kBurst; ++i) {
            // Sample i carries the value i and goes to handle 5 when i is even, 6 when it is odd.
            // The last two are therefore 2998 for handle 5 and 2999 for handle 6.
            const auto frame = test::notificationFrame(request.header.source, kStamp + i,
                                                       {{5 + i % 2, test::le32(i)}});
            burst.insert(burst.end(), frame.begin(), frame.end());
        }
        // The burst goes out behind the write's reply and ahead of the reply to the read that
        // follows.
        peer.send(burst);
    });
    Gate gate;
    Recorder recorder;
    TcpRouterClient client("127.0.0.1", plc.router.port(), kTimeout);
    ASSERT_NE(client.AdsPortOpen(), 0);
    recorder.onSample = [&](const Notification&) { gate.waitOpen(); };  // held at the first
    std::uint32_t handles[2] = {};
    // The Plc answers these two adds with 5 and 6, the handles the burst is made for.
    for (auto& handle : handles) {
        ASSERT_EQ(client.AdsSyncAddDeviceNotificationReq(&kPlc, 0x4020, 0, fourBytes(),
                                                         recorder.sink(), &handle),
                  0);
    }
    const std::uint8_t go = 1;
    ASSERT_EQ(client.AdsSyncWriteReq(&kPlc, 0x4020, 0, 1, &go), 0);
    float value = 0;  // its reply follows the burst: the client has read all of it
    ASSERT_EQ(client.AdsSyncReadReq(&kPlc, ADSIGRP_SYM_VALBYHND, 1, 4, &value), 0);
    gate.open();

    const auto start = std::chrono::steady_clock::now();
    std::vector<Got> got;
    for (;;) {
        got = recorder.got();
        // Values of 2998 or more occur just twice, once per handle. When both have been recorded,
        // nothing newer can follow and the counts below are final.
        const bool lastOfBoth = std::count_if(got.begin(), got.end(), [](const Got& g) {
                                    return test::fromLe32(g.value) >= kBurst - 2;
                                }) == 2;
        if (lastOfBoth || std::chrono::steady_clock::now() - start > kBound) break;
        std::this_thread::sleep_for(5ms);
    }
    std::uint32_t last[2] = {0, 0};
    bool inOrder = true;
    for (const Got& g : got) {
        const std::uint32_t i = test::fromLe32(g.value);
        std::uint32_t& previous = last[g.handle - 5];
        // 0 means no sample of this handle has been seen yet. The real value 0 of the first sample
        // reads the same way and does no harm, as any later value is larger.
        inOrder = inOrder && (previous == 0 || i > previous);
        previous = i;
    }
    EXPECT_TRUE(inOrder) << "the samples of one handle come in the order sent";
    EXPECT_EQ(last[0], kBurst - 2);
    EXPECT_EQ(last[1], kBurst - 1);
    // Shows that the burst really overfilled the queue; without a drop the test would prove
    // nothing about which samples are kept.
    EXPECT_GT(client.droppedNotifications(), 0u);
    // Each sample sent is either delivered or counted as dropped, so the two add up to 3000.
    EXPECT_EQ(got.size() + client.droppedNotifications(), kBurst);
    EXPECT_EQ(client.oversizedNotifications(), 0u) << "none was longer than its notification";
}

// A delete from another thread while a sink of the handle runs returns only once that sink has
// returned: the sink's context may be gone right after the delete.
TEST(Notifications, ADeleteReturnsOnlyOnceARunningSinkOfItsHandleHasReturned) {
    Plc plc([](auto& peer, const frame::AmsPacket& request) {
        if (request.header.commandId == frame::cmd::AddDeviceNotification) {
            peer.send(test::notificationFrame(request.header.source, kStamp, {{5, {1, 2, 3, 4}}}));
        }
    });
    Gate gate;
    std::atomic<bool> sinkReturned{false};
    Recorder recorder;
    recorder.onSample = [&](const Notification&) {
        // The flag is set only after the gate, as the last thing this sink does.
        gate.waitOpen();
        sinkReturned = true;
    };
    TcpRouterClient client("127.0.0.1", plc.router.port(), kTimeout);
    ASSERT_NE(client.AdsPortOpen(), 0);
    std::uint32_t handle = 0;
    ASSERT_EQ(client.AdsSyncAddDeviceNotificationReq(&kPlc, 0x4020, 0, fourBytes(), recorder.sink(),
                                                     &handle),
              0);
    ASSERT_TRUE(gate.waitEntered());
    // The delete needs a thread of its own, since it blocks until this test thread opens the gate.
    // The flag is read straight after the delete returns, so the pair records which came first.
    auto deleted = std::async(std::launch::async, [&] {
        const std::int32_t code = client.AdsSyncDelDeviceNotificationReq(&kPlc, handle);
        return std::pair{code, sinkReturned.load()};
    });
    EXPECT_EQ(deleted.wait_for(100ms), std::future_status::timeout)
        << "the delete returned while the sink ran";
    gate.open();
    const auto [code, returnedBefore] = deleted.get();
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(returnedBefore);
}

// ---- The connection ------------------------------------------------------------------------

struct LossRecord {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::int32_t> codes;
    static void take(void* context, std::int32_t code) {
        auto* self = static_cast<LossRecord*>(context);
        std::lock_guard lock(self->mutex);
        self->codes.push_back(code);
        self->changed.notify_all();
    }
    bool waitFor(std::size_t count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, kBound, [&] { return codes.size() >= count; });
    }
    std::vector<std::int32_t> told() {
        std::lock_guard lock(mutex);
        return codes;
    }
};

TEST(ConnectionLoss, APeerThatClosesWhileIdleIsNoticedWithoutACall) {
    Plc plc([](auto& peer, const frame::AmsPacket& request) {
        if (request.header.commandId != frame::cmd::Read) return;
        // Lets the read return first, so the close meets an idle client and only its own watching
        // can notice it.
        std::this_thread::sleep_for(50ms);
        peer.close();
    });
    LossRecord losses;
    Recorder recorder;
    TcpRouterClient client("127.0.0.1", plc.router.port(), kTimeout);
    // A listener can be put on before a port is open, so no loss can slip in ahead of it.
    ASSERT_EQ(client.AdsAddConnectionListener({&LossRecord::take, &losses}), 0);
    ASSERT_NE(client.AdsPortOpen(), 0);
    bool connected = false;
    ASSERT_EQ(client.AdsGetConnectionState(&connected), 0);
    EXPECT_TRUE(connected);
    std::uint32_t handle = 0;
    ASSERT_EQ(client.AdsSyncAddDeviceNotificationReq(&kPlc, 0x4020, 0, fourBytes(), recorder.sink(),
                                                     &handle),
              0);
    float value = 0;
    ASSERT_EQ(client.AdsSyncReadReq(&kPlc, ADSIGRP_SYM_VALBYHND, 1, 4, &value), 0);

    ASSERT_TRUE(losses.waitFor(1));
    // One loss gives one call, with the socket error as its code.
    EXPECT_THAT(losses.told(), ElementsAre(status::SocketError));
    ASSERT_EQ(client.AdsGetConnectionState(&connected), 0);
    EXPECT_FALSE(connected);
    EXPECT_EQ(client.lastError(), "") << "the watcher's finding is no call of this thread";
    // Starts with a text that is neither empty nor an error, so the check below also shows that
    // the other thread did store its result.
    std::string observed = "untouched";
    std::thread([&] { observed = client.lastError(); }).join();
    EXPECT_EQ(observed, "") << "nor any call: the last call, the read, succeeded";
    // The notification ended with the connection: its delete sends nothing, and says why.
    EXPECT_EQ(client.AdsSyncDelDeviceNotificationReq(&kPlc, handle), status::PortNotOpen);
    // The text joins three layers: why the delete failed, that the connection was lost, and how it
    // was lost.
    EXPECT_THAT(client.lastError(),
                HasSubstr("no port is open: the connection was lost: the router closed the "
                          "connection"));

    // A listener removed is not told of the next loss.
    EXPECT_EQ(client.AdsRemoveConnectionListener({&LossRecord::take, &losses}), 0);
    // A listener is found by its function and context together. The first removal took the pair
    // off, so the same pair is now unknown.
    EXPECT_EQ(client.AdsRemoveConnectionListener({&LossRecord::take, &losses}),
              status::InvalidParameter);
    // A new port can be opened after a loss without closing the old one first.
    ASSERT_NE(client.AdsPortOpen(), 0);
    ASSERT_EQ(client.AdsSyncReadReq(&kPlc, ADSIGRP_SYM_VALBYHND, 1, 4, &value), 0);
    // The first connection ended above and this read makes the server close the second. The pause
    // after it gives the client time to notice the loss and to make a listener call that should
    // not come.
    ASSERT_TRUE(plc.router.waitForFinishedConnections(2, kBound));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(losses.told().size(), 1u);
}

TEST(ConnectionLoss, AClosedPortIsNoLossAndNeedsNoListenerCall) {
    Plc plc;
    LossRecord losses;
    TcpRouterClient client("127.0.0.1", plc.router.port(), kTimeout);
    ASSERT_EQ(client.AdsAddConnectionListener({&LossRecord::take, &losses}), 0);
    ASSERT_NE(client.AdsPortOpen(), 0);
    EXPECT_EQ(client.AdsPortClose(), 0);
    // Starts as true, so that false can only come from the call itself.
    bool connected = true;
    EXPECT_EQ(client.AdsGetConnectionState(&connected), 0);
    EXPECT_FALSE(connected);
    // Leaves time for a wrong listener call to arrive before the list is found empty.
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(losses.told().empty());
}

// A listener runs with no lock of the client held: it may call the client, take itself off the
// list and put another on, and the client goes on. (In a debug build a listener or sink called
// with one of the client's locks held fails an assertion at once; see the next test.)
struct CallingListener {
    TcpRouterClient* client = nullptr;
    LossRecord* next = nullptr;  // put on the list from inside the call
    // A promise takes one value only. That suffices because the listener removes itself in its
    // first call, so `take` does not run for a later loss.
    std::promise<std::vector<std::int32_t>> calls;
    static void take(void* context, std::int32_t) {
        auto* self = static_cast<CallingListener*>(context);
        AmsAddr addr{};
        bool connected = true;
        // The elements of a braced list are evaluated from left to right, so these calls run in
        // the order written and each result has a fixed place in the vector.
        std::vector<std::int32_t> codes{
            self->client->AdsRemoveConnectionListener({&CallingListener::take, self}),
            self->client->AdsAddConnectionListener({&LossRecord::take, self->next}),
            self->client->AdsGetConnectionState(&connected),
            self->client->AdsGetLocalAddress(&addr),
            static_cast<std::int32_t>(self->client->droppedNotifications())};
        self->calls.set_value(codes);
    }
};

TEST(ConnectionLoss, AListenerMayCallTheClientItsOwnRemovalIncluded) {
    Plc plc([](auto& peer, const frame::AmsPacket& request) {
        if (request.header.commandId == frame::cmd::Read) peer.close();
    });
    LossRecord next;
    TcpRouterClient client("127.0.0.1", plc.router.port(), kTimeout);
    CallingListener listener{&client, &next, {}};
    // Fetched before the listener is registered, as the promise is used on another thread from
    // then on.
    auto calls = listener.calls.get_future();
    ASSERT_EQ(client.AdsAddConnectionListener({&CallingListener::take, &listener}), 0);
    ASSERT_NE(client.AdsPortOpen(), 0);
    float value = 0;
    // The result is not checked, because the close comes right behind the reply and the call may
    // meet either.
    client.AdsSyncReadReq(&kPlc, ADSIGRP_SYM_VALBYHND, 1, 4, &value);  // the peer closes
    ASSERT_EQ(calls.wait_for(kBound), std::future_status::ready) << "the listener hangs";
    // The connection already counts as lost when the listener runs, so asking for the local
    // address gives PortNotOpen. The last 0 is a count of dropped samples, not a status.
    EXPECT_THAT(calls.get(), ElementsAre(0, 0, 0, status::PortNotOpen, 0));
    // The next loss goes to the listener put on from inside, not to the one taken off.
    ASSERT_NE(client.AdsPortOpen(), 0);
    client.AdsSyncReadReq(&kPlc, ADSIGRP_SYM_VALBYHND, 1, 4, &value);
    ASSERT_TRUE(next.waitFor(1));
    // Exactly one code: the loss during which this listener was put on the list is not reported to
    // it, the following one is.
    EXPECT_THAT(next.told(), ElementsAre(status::SocketError));
}

#if GTEST_HAS_DEATH_TEST && !defined(NDEBUG)
// The check behind every sink and listener call: a thread that holds one of the client's locks
// there fails an assertion, where a sink that calls the client would otherwise deadlock and only
// a time-out would tell.
TEST(ClientLocksDeathTest, ASinkCalledWithALockOfTheClientHeldFailsAnAssertion) {
    // The statement runs in a child process, which the failed assertion ends. The lock taken there
    // leaves this process untouched, so the checks below start with none held.
    EXPECT_DEATH(
        {
            ClientMutex mutex;
            std::lock_guard lock(mutex);
            assertNoClientLockHeld();
        },
        "a sink or listener is called with a lock of the router client held");
    ClientMutex mutex;
    { std::lock_guard lock(mutex); }
    assertNoClientLockHeld();  // released: no assertion
    EXPECT_EQ(ClientMutex::heldByThisThread(), 0);
}
#endif

// ---- Late successes ------------------------------------------------------------------------
// A handle request or a notification add that timed out, whose success comes afterwards: what
// it made is given back at once, through a router and direct.

struct LateCase {
    // Becomes the last part of the generated test's name, so it must be unique and made of letters
    // and digits.
    const char* name;
    bool direct;
    bool notification;  // an add, else a handle by name
};

// GoogleTest finds this function by the argument's type and prints the case by name in its
// messages instead of as raw bytes.
void PrintTo(const LateCase& c, std::ostream* os) {
    *os << c.name;
}

class LateSuccess : public ::testing::TestWithParam<LateCase> {};

TEST_P(LateSuccess, IsGivenBack) {
    const LateCase& c = GetParam();
    ScriptedAmsServer router;
    // Index 0 is the request that must time out. Index 1 is the client's give-back and index 2 the
    // closing write; a plain success fits both.
    router.onRequest([](auto& peer, const frame::AmsPacket& request, int index) {
        if (index == 0) {
            std::this_thread::sleep_for(kTimeout + 100ms);
            if (request.header.commandId == frame::cmd::AddDeviceNotification) {
                // Either way the late success hands out 0x55, so the give-back can be recognised
                // by that value below.
                peer.send(test::addNotificationReply(request, 0, 0x55));
            } else {
                peer.reply(request, 0, ByteVector{0x55, 0, 0, 0});
            }
        } else {
            peer.send(test::resultReply(request, 0));
        }
    });
    // Filled in for both kinds of connection, but used only when the case is direct.
    TcpRouterClient::Direct direct;
    direct.host = "127.0.0.1";
    direct.port = router.port();
    direct.timeout = kTimeout;
    Recorder recorder;
    auto client = c.direct
                      ? std::make_unique<TcpRouterClient>(direct)
                      : std::make_unique<TcpRouterClient>("127.0.0.1", router.port(), kTimeout);
    ASSERT_NE(client->AdsPortOpen(), 0);
    // The target is built from the client's own address, with just the port replaced.
    AmsAddr plc{};
    ASSERT_EQ(client->AdsGetLocalAddress(&plc), 0);
    plc.port = 851;
    std::uint32_t handle = 0;
    // Both calls write a four-byte handle: one as the add's result, the other as the data read
    // back for the name "abc", which is sent as three bytes.
    const std::int32_t first =
        c.notification
            ? client->AdsSyncAddDeviceNotificationReq(&plc, 0x4020, 0, fourBytes(), recorder.sink(),
                                                      &handle)
            : client->AdsSyncReadWriteReq(&plc, ADSIGRP_SYM_HNDBYNAME, 0, 4, &handle, 3, "abc");
    EXPECT_EQ(first, status::Timeout);
    // The caller never learns the handle that the late reply brings, so it could not release it;
    // that leaves the give-back to the client.
    EXPECT_EQ(handle, 0u);

    // The late reply comes while the client is idle: the give-back goes out without a call.
    ASSERT_TRUE(router.waitForFrames(c.direct ? 2 : 3, kBound));
    const auto frames = router.received();
    const auto undo = frame::decodeAmsPacket(frames.back().bytes);
    ASSERT_TRUE(undo);
    EXPECT_TRUE(frame::decodeAmsPacket(frames[frames.size() - 2].bytes)) << "nothing else between";
    if (c.notification) {
        EXPECT_EQ(undo->header.commandId, frame::cmd::DeleteDeviceNotification);
        // The delete must name the handle from the late reply, since the caller's variable still
        // holds 0.
        EXPECT_EQ(frame::decodeDeleteNotificationRequest(undo->data), 0x55u);
    } else {
        EXPECT_EQ(undo->header.commandId, frame::cmd::Write);
        const auto release = frame::decodeWriteRequest(undo->data);
        ASSERT_TRUE(release);
        EXPECT_EQ(release->indexGroup, ADSIGRP_SYM_RELEASEHND);
        // The handle goes back as the same four bytes in which the server gave it out.
        EXPECT_THAT(release->data, ElementsAre(0x55, 0, 0, 0));
    }
    // The give-back has to go to the device that made the handle, so it bears the port of the
    // first request.
    EXPECT_EQ(undo->header.target.port, 851);
    // Its answer is dropped as a late reply; the connection serves on.
    EXPECT_EQ(client->AdsSyncWriteReq(&plc, ADSIGRP_SYM_VALBYHND, 1, 0, nullptr), 0);
}

const LateCase kLateCases[] = {
    {"HandleThroughARouter", false, false},
    {"HandleDirect", true, false},
    {"NotificationThroughARouter", false, true},
    {"NotificationDirect", true, true},
};

// Runs the test once per entry of the table, under the entry's name instead of a number.
INSTANTIATE_TEST_SUITE_P(Replies, LateSuccess, ::testing::ValuesIn(kLateCases),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

// ---- ReadState and ReadDeviceInfo ----------------------------------------------------------

TEST(DeviceCalls, ReadStateAndDeviceInfoGiveWhatTheDeviceAnswersAndZerosOnARefusal) {
    ScriptedAmsServer router;
    router.onRequest([](auto& peer, const frame::AmsPacket& request, int index) {
        // Only a buffer with room to spare: the encoders return the length they wrote, and the
        // resize cuts the frame down to it before it is sent.
        ByteVector out(128);
        const auto route = frame::replyRoute(request.header);
        // The first two requests are answered in full; from the third on the device refuses, which
        // the second half of the test relies on.
        if (index >= 2) {
            peer.send(test::resultReply(request, status::ServiceNotSupported));
        } else if (request.header.commandId == frame::cmd::ReadState) {
            out.resize(frame::encodeReadStateResponse(out, route, {0, adsstate::Run, 0x1234}));
            peer.send(out);
        } else {
            frame::DeviceInfoResponse info{0, 3, 1, 4024, {}};
            // With the name field filled to its end, the text comparison below holds only if the
            // client adds the terminating NUL itself.
            std::memcpy(info.name, "PLC Runtime 0123", 16);  // all 16 bytes, no NUL
            out.resize(frame::encodeReadDeviceInfoResponse(out, route, info));
            peer.send(out);
        }
    });
    TcpRouterClient client("127.0.0.1", router.port(), kTimeout);
    ASSERT_NE(client.AdsPortOpen(), 0);
    std::uint16_t adsState = 0;
    std::uint16_t deviceState = 0;
    ASSERT_EQ(client.AdsSyncReadStateReq(&kPlc, &adsState, &deviceState), 0);
    EXPECT_EQ(adsState, adsstate::Run);
    EXPECT_EQ(deviceState, 0x1234);
    DeviceInfo info;
    ASSERT_EQ(client.AdsSyncReadDeviceInfoReq(&kPlc, &info), 0);
    EXPECT_EQ(info.major, 3);
    EXPECT_EQ(info.minor, 1);
    EXPECT_EQ(info.build, 4024);
    EXPECT_STREQ(info.name, "PLC Runtime 0123");

    EXPECT_EQ(client.AdsSyncReadStateReq(&kPlc, &adsState, &deviceState),
              status::ServiceNotSupported);
    // The variables still held Run and 0x1234 from the first call, so the zeros show that a
    // refusal clears the outputs instead of leaving old values in place.
    EXPECT_EQ(adsState, 0);
    EXPECT_EQ(deviceState, 0);
    EXPECT_EQ(client.AdsSyncReadDeviceInfoReq(&kPlc, &info), status::ServiceNotSupported);
    EXPECT_STREQ(info.name, "");
    // A null output pointer is turned down as a bad argument instead of with the refusal the
    // server would give.
    EXPECT_EQ(client.AdsSyncReadStateReq(&kPlc, nullptr, &deviceState), status::InvalidParameter);

    std::vector<ByteVector> keep;
    const auto requests = requestsOf(router.received(), keep);
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[0].header.commandId, frame::cmd::ReadState);
    // A state request consists of its header alone.
    EXPECT_TRUE(requests[0].data.empty());
    EXPECT_EQ(requests[1].header.commandId, frame::cmd::ReadDeviceInfo);
}

}  // namespace
}  // namespace tarsen::ads
