// One connection's request handling without a socket, for the session and notification tests:
// request bytes in, reply bytes out, and the notifications collected at a time the test hands in,
// so that every cycle is exact.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string_view>
#include <vector>

#include "sim/detail/StreamProcessor.h"
#include "tests/sim/Frames.h"

namespace tarsen::sim {

struct SessionFixture : ::testing::Test {
    using ByteVector = test::ByteVector;
    using Reply = test::Reply;
    using Clock = Session::Clock;
    static constexpr std::uint64_t kStamp = 133'000'000'000'000'000ULL;  // a FILETIME

    Runtime runtime;
    Faults faults;
    AmsPortPool ports;
    SessionContext context{kDefaultNetId, runtime, faults, ports, {}};
    StreamProcessor stream{context};

    // The reply bytes of `request`, which leaves the stream in the step `expected`.
    ByteVector exchange(const ByteVector& request,
                        StreamProcessor::Step expected = StreamProcessor::Step::NeedMore) {
        ByteVector reply;
        EXPECT_EQ(stream.process(request, reply), expected);
        return reply;
    }
    Reply ask(const ByteVector& request) { return test::parseReply(exchange(request)); }

    std::uint32_t handleOf(std::string_view name) {
        const Reply reply = ask(test::handleRequest(name));
        EXPECT_EQ(reply.result, 0U) << name;
        EXPECT_EQ(reply.data.size(), 4U);
        return test::fromLe32(reply.data);
    }
    std::uint32_t writeByHandle(std::uint32_t handle, const ByteVector& value) {
        return ask(test::writeRequest(ads::ADSIGRP_SYM_VALBYHND, handle, value))
            .result.value_or(~0U);
    }
    void write(std::uint32_t handle, const ByteVector& value) {
        ASSERT_EQ(writeByHandle(handle, value), 0U);
    }
    Reply readByHandle(std::uint32_t handle, std::uint32_t length) {
        return ask(test::readRequest(ads::ADSIGRP_SYM_VALBYHND, handle, length));
    }

    // Adds a notification; its handle, or 0 with the refusal in `result`.
    std::uint32_t add(std::uint32_t handle, std::uint32_t length, std::uint32_t mode,
                      std::uint32_t cycle, std::uint32_t* result = nullptr,
                      std::uint32_t group = ads::ADSIGRP_SYM_VALBYHND) {
        const ByteVector reply = exchange(
            test::addNotificationRequest(handle, length, mode, cycle, test::toPlc(), group));
        auto packet = test::fr::decodeAmsPacket(reply);
        EXPECT_TRUE(packet);
        if (!packet) return 0;
        auto response = test::fr::decodeAddNotificationResponse(packet->data);
        EXPECT_TRUE(response);
        if (!response) return 0;
        EXPECT_EQ(packet->data.size(), test::fr::kAddNotificationResponseDataSize);
        if (result) *result = response->result;
        return response->result == 0 ? response->handle : 0;
    }
    std::uint32_t remove(std::uint32_t notification) {
        return ask(test::deleteNotificationRequest(notification)).result.value_or(~0U);
    }
    // The samples due at `at`, all under the time stamp kStamp.
    std::vector<test::NoteSample> collect(Clock::time_point at) {
        ByteVector out;
        stream.session().collectNotifications(at, kStamp, out);
        return test::parseNotifications(out);
    }
};

}  // namespace tarsen::sim
