// Request frames and reply parsing for the virtual PLC tests, on the frame code of ads/.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "ads/Frame.h"
#include "sim/VirtualPlc.h"
#include "tests/support/Bytes.h"

namespace tarsen::test {

namespace fr = ads::frame;

inline constexpr ads::AmsAddr kClient{{{192, 168, 7, 1, 1, 1}}, 32768};

inline fr::AmsRoute toPlc(std::uint32_t invokeId = 1, std::uint16_t port = 851,
                          ads::AmsNetId netId = sim::kDefaultNetId) {
    return fr::AmsRoute{ads::AmsAddr{netId, port}, kClient, invokeId};
}

inline ByteVector encoded(const std::function<std::size_t(fr::Buffer)>& encode,
                          std::size_t room = 512) {
    ByteVector out(room);
    out.resize(encode(out));
    return out;
}

inline ByteVector handleRequest(std::string_view name, std::uint32_t readLength = 4,
                                fr::AmsRoute route = toPlc()) {
    const ByteVector nameBytes = bytesOf(name);
    return encoded([&](fr::Buffer out) {
        return fr::encodeReadWriteRequest(out, route,
                                          {ads::ADSIGRP_SYM_HNDBYNAME, 0, readLength, nameBytes});
    });
}

inline ByteVector readRequest(std::uint32_t group, std::uint32_t offset, std::uint32_t length,
                              fr::AmsRoute route = toPlc()) {
    return encoded([&](fr::Buffer out) {
        return fr::encodeReadRequest(out, route, {group, offset, length});
    });
}

inline ByteVector writeRequest(std::uint32_t group, std::uint32_t offset, const ByteVector& data,
                               fr::AmsRoute route = toPlc()) {
    return encoded([&](fr::Buffer out) {
        return fr::encodeWriteRequest(out, route, {group, offset, data});
    });
}

inline ByteVector releaseRequest(std::uint32_t handle, fr::AmsRoute route = toPlc()) {
    return writeRequest(ads::ADSIGRP_SYM_RELEASEHND, 0, le32(handle), route);
}

// One decoded reply frame of an AMS packet.
struct Reply {
    fr::AmsHeader header{};
    std::optional<std::uint32_t> result;  // the ADS result, when the reply carries ADS data
    ByteVector data;                      // the value of a Read or ReadWrite reply
};

// Parses `frame`, one whole AMS packet frame; fails the test when it is not one.
inline Reply parseReply(const ByteVector& frame) {
    Reply reply;
    auto packet = fr::decodeAmsPacket(frame);
    EXPECT_TRUE(packet) << "not an AMS packet frame of " << frame.size() << " bytes";
    if (!packet) return reply;
    reply.header = packet->header;
    EXPECT_EQ(reply.header.stateFlags, fr::flags::Reply);
    if (packet->data.empty()) return reply;
    if (reply.header.commandId == fr::cmd::Read || reply.header.commandId == fr::cmd::ReadWrite) {
        auto response = fr::decodeReadResponse(packet->data);
        EXPECT_TRUE(response) << "a Read/ReadWrite reply of a wrong layout";
        if (!response) return reply;
        reply.result = response->result;
        reply.data.assign(response->data.begin(), response->data.end());
    } else {
        reply.result = fromLe32(ByteVector(packet->data.begin(), packet->data.end()));
    }
    return reply;
}

}  // namespace tarsen::test
