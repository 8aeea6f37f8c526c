// Requests of an open TcpRouterClient allocate no memory once its buffers have their size, nor
// do the notifications it delivers, with a capture of its frames or without. The global operator
// new of this test program counts the allocations of the calling thread, or of every thread but the
// scripted router's.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <new>
#include <string>

#include "ads/Capture.h"
#include "ads/TcpRouterClient.h"
#include "tests/support/ScriptedAmsServer.h"

namespace {
thread_local bool countAllocations = false;
thread_local std::size_t allocations = 0;
// Every thread's, but those that say they are not counted (the router's).
std::atomic<bool> countEverywhere{false};
std::atomic<std::size_t> allocationsEverywhere{0};
thread_local bool notCounted = false;
}  // namespace

// GCC sees malloc and free through the replaced pair and takes them for a mismatch.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(std::size_t size) {
    if (countAllocations) ++allocations;
    if (countEverywhere && !notCounted) ++allocationsEverywhere;
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace tarsen::ads {
namespace {

using namespace std::chrono_literals;

// Serves requests with 4 bytes of success.
void answerAll(test::ScriptedAmsServer& router) {
    router.onRequest([](auto& peer, const frame::AmsPacket& request, int) {
        peer.reply(request, 0, test::ByteVector{1, 0, 0, 0});
    });
}

// Runs a round of a handle, a write and a read once to size the buffers, then 50 more while
// counting; expects every request to succeed and none to allocate.
void expectNoAllocationInTheSteadyState(TcpRouterClient& client, const AmsAddr& plc) {
    const char name[] = "GVL_VISU.grTargetPosition";
    const float target = 12.5F;
    std::uint32_t value = 0;
    auto roundOfRequests = [&] {
        int failures = 0;
        failures += client.AdsSyncReadWriteReq(&plc, ADSIGRP_SYM_HNDBYNAME, 0, 4, &value,
                                               sizeof name - 1, name) != 0;
        failures += client.AdsSyncWriteReq(&plc, ADSIGRP_SYM_VALBYHND, value, 4, &target) != 0;
        failures += client.AdsSyncReadReq(&plc, ADSIGRP_SYM_VALBYHND, value, 4, &value) != 0;
        return failures;
    };
    ASSERT_EQ(roundOfRequests(), 0);

    int failures = 0;
    allocations = 0;
    countAllocations = true;
    for (int i = 0; i < 50; ++i) failures += roundOfRequests();
    countAllocations = false;
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(allocations, 0u);
}

TEST(TcpRouterClient, RequestsAllocateNothingInTheSteadyState) {
    test::ScriptedAmsServer router;
    answerAll(router);
    TcpRouterClient client("127.0.0.1", router.port(), 5000ms);
    ASSERT_NE(client.AdsPortOpen(), 0);
    expectNoAllocationInTheSteadyState(client, {test::ScriptedAmsServer::kNetId, 851});
}

// A capture file of the test's own, removed at the end.
struct CaptureFile {
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() /
        ("tarsen-steady-" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + ".pcapng");
    Capture capture{path.string()};
    ~CaptureFile() {
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
    }
};

TEST(TcpRouterClient, CapturedRequestsAllocateNothingInTheSteadyState) {
    test::ScriptedAmsServer router;
    answerAll(router);
    CaptureFile file;
    TcpRouterClient client("127.0.0.1", router.port(), 5000ms);
    client.setCapture(&file.capture);
    ASSERT_NE(client.AdsPortOpen(), 0);
    expectNoAllocationInTheSteadyState(client, {test::ScriptedAmsServer::kNetId, 851});
    EXPECT_TRUE(file.capture.writing()) << file.capture.problem();
    // The capture's own thread writes the blocks: they are in the file once it says so.
    ASSERT_TRUE(file.capture.waitWritten(10s));
    EXPECT_GT(file.capture.size(), 150U * 80U) << "not every frame went into the capture";
}

TEST(TcpRouterClient, DirectRequestsAllocateNothingInTheSteadyState) {
    test::ScriptedAmsServer plc;
    answerAll(plc);
    TcpRouterClient::Direct direct;
    direct.host = "127.0.0.1";
    direct.port = plc.port();
    TcpRouterClient client(direct);
    ASSERT_NE(client.AdsPortOpen(), 0);
    AmsAddr runtime{};
    ASSERT_EQ(client.AdsGetLocalAddress(&runtime), 0);
    runtime.port = 851;
    expectNoAllocationInTheSteadyState(client, runtime);
}

// Counts the samples its sink is given.
struct Counted {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t samples = 0;
    static void take(void* context, const Notification&) {
        auto* self = static_cast<Counted*>(context);
        std::lock_guard lock(self->mutex);
        ++self->samples;
        self->changed.notify_all();
    }
    bool waitFor(std::size_t count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 5s, [&] { return samples >= count; });
    }
};

// Bursts of notifications, taken by the client's threads while it waits for a reply or idles.
void expectDeliveriesAllocateNothing(Capture* capture) {
    constexpr std::size_t kPerWrite = 100;
    test::ScriptedAmsServer router;
    router.onAccept([](auto&) { notCounted = true; });  // the router's thread records frames
    router.onRequest([](auto& peer, const frame::AmsPacket& request, int) {
        if (request.header.commandId == frame::cmd::AddDeviceNotification) {
            peer.send(test::addNotificationReply(request, 0, 5));
            return;
        }
        peer.reply(request, 0);
        for (std::size_t i = 0; i < kPerWrite; ++i) {
            peer.send(test::notificationFrame(request.header.source, i, {{5, {1, 2, 3, 4}}}));
        }
    });
    Counted counted;
    TcpRouterClient client("127.0.0.1", router.port(), 5000ms);
    client.setCapture(capture);
    ASSERT_NE(client.AdsPortOpen(), 0);
    const AmsAddr plc{test::ScriptedAmsServer::kNetId, 851};
    NotificationSettings settings;
    settings.length = 4;
    std::uint32_t handle = 0;
    ASSERT_EQ(client.AdsSyncAddDeviceNotificationReq(&plc, ADSIGRP_SYM_VALBYHND, 1, settings,
                                                     {&Counted::take, &counted}, &handle),
              0);
    const std::uint8_t go = 1;
    ASSERT_EQ(client.AdsSyncWriteReq(&plc, 0x4020, 0, 1, &go), 0);
    ASSERT_TRUE(counted.waitFor(kPerWrite));

    allocationsEverywhere = 0;
    countEverywhere = true;
    int failures = 0;
    for (std::size_t round = 2; round <= 6; ++round) {
        failures += client.AdsSyncWriteReq(&plc, 0x4020, 0, 1, &go) != 0;
        failures += !counted.waitFor(round * kPerWrite);
    }
    countEverywhere = false;
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(allocationsEverywhere, 0u);
    EXPECT_EQ(client.droppedNotifications(), 0u);
}

TEST(TcpRouterClient, DeliveredNotificationsAllocateNothingInTheSteadyState) {
    expectDeliveriesAllocateNothing(nullptr);
}

TEST(TcpRouterClient, CapturedNotificationsAllocateNothingInTheSteadyState) {
    CaptureFile file;
    expectDeliveriesAllocateNothing(&file.capture);
    EXPECT_TRUE(file.capture.writing()) << file.capture.problem();
    ASSERT_TRUE(file.capture.waitWritten(10s));
    EXPECT_GT(file.capture.size(), 600U * 80U) << "not every frame went into the capture";
}

}  // namespace
}  // namespace tarsen::ads
