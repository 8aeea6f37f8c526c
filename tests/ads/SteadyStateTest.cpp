// Requests of an open TcpRouterClient allocate no memory once its buffers have their size.
// The global operator new of this test program counts the allocations of the calling thread.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "ads/TcpRouterClient.h"
#include "tests/ads/ScriptedAmsServer.h"

namespace {
thread_local bool countAllocations = false;
thread_local std::size_t allocations = 0;
}  // namespace

// GCC sees malloc and free through the replaced pair and takes them for a mismatch.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(std::size_t size) {
    if (countAllocations) ++allocations;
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

}  // namespace
}  // namespace tarsen::ads
