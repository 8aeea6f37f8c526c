// Request frames and reply parsing for the virtual PLC tests, on the frame code of ads/.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/VirtualPlc.h"
#include "tests/support/Bytes.h"
#include "wire/Frame.h"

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

inline ByteVector readWriteRequest(std::uint32_t group, std::uint32_t offset,
                                   std::uint32_t readLength, const ByteVector& data,
                                   fr::AmsRoute route = toPlc()) {
    return encoded([&](fr::Buffer out) {
        return fr::encodeReadWriteRequest(out, route, {group, offset, readLength, data});
    });
}

// Symbol information by name (0xF009), the name written as given.
inline ByteVector symbolInfoRequest(std::string_view name, std::uint32_t readLength = 0xFFFF,
                                    fr::AmsRoute route = toPlc()) {
    return readWriteRequest(ads::ADSIGRP_SYM_INFOBYNAMEEX, 0, readLength, bytesOf(name), route);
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

inline ByteVector addNotificationRequest(std::uint32_t handle, std::uint32_t length,
                                         std::uint32_t mode, std::uint32_t cycle100ns,
                                         fr::AmsRoute route = toPlc(),
                                         std::uint32_t group = ads::ADSIGRP_SYM_VALBYHND) {
    return encoded([&](fr::Buffer out) {
        return fr::encodeAddNotificationRequest(out, route,
                                                {group, handle, length, mode, 0, cycle100ns});
    });
}

inline ByteVector deleteNotificationRequest(std::uint32_t handle, fr::AmsRoute route = toPlc()) {
    return encoded(
        [&](fr::Buffer out) { return fr::encodeDeleteNotificationRequest(out, route, handle); });
}

inline std::uint64_t fromLe64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= std::uint64_t{p[i]} << (8 * i);
    return v;
}

// One sample of a notification frame, with the stamp it came under.
struct NoteSample {
    std::uint64_t filetime;
    std::uint32_t handle;
    ByteVector value;
    std::uint32_t frameIndex;  // which frame of the bytes parsed it came in
};

// Reads every notification frame in `bytes` (whole frames back to back) by the stream's layout,
// written here apart from the codec: u32 length, u32 stamps; per stamp u64 FILETIME, u32 samples;
// per sample u32 handle, u32 size, the value. Fails the test on anything else.
inline std::vector<NoteSample> parseNotifications(const ByteVector& bytes) {
    std::vector<NoteSample> samples;
    std::size_t at = 0;
    std::uint32_t index = 0;
    while (at < bytes.size()) {
        const auto size = fr::measureFrame(
            ByteVector(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.end()), 1 << 20);
        EXPECT_EQ(size.status, fr::FrameStatus::Complete);
        if (size.status != fr::FrameStatus::Complete) return samples;
        const ByteVector frame(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                               bytes.begin() + static_cast<std::ptrdiff_t>(at + size.frameSize));
        at += size.frameSize;
        auto packet = fr::decodeAmsPacket(frame);
        EXPECT_TRUE(packet);
        if (!packet) return samples;
        EXPECT_EQ(packet->header.commandId, fr::cmd::DeviceNotification);
        EXPECT_EQ(packet->header.stateFlags, fr::flags::Request);
        const ByteVector data(packet->data.begin(), packet->data.end());
        EXPECT_GE(data.size(), 8U);
        if (data.size() < 8) return samples;
        EXPECT_EQ(fromLe32(data), data.size() - 4) << "the stream's length field";
        const std::uint32_t stamps = fromLe32(ByteVector(data.begin() + 4, data.begin() + 8));
        std::size_t p = 8;
        auto u32 = [&](std::size_t i) {
            return fromLe32(ByteVector(data.begin() + static_cast<std::ptrdiff_t>(i),
                                       data.begin() + static_cast<std::ptrdiff_t>(i + 4)));
        };
        for (std::uint32_t s = 0; s < stamps; ++s) {
            if (p + 12 > data.size()) {
                ADD_FAILURE() << "a stamp beyond the stream";
                return samples;
            }
            const std::uint64_t filetime = fromLe64(data.data() + p);
            const std::uint32_t count = u32(p + 8);
            p += 12;
            for (std::uint32_t i = 0; i < count; ++i) {
                if (p + 8 > data.size() || p + 8 + u32(p + 4) > data.size()) {
                    ADD_FAILURE() << "a sample beyond the stream";
                    return samples;
                }
                const std::uint32_t handle = u32(p);
                const std::uint32_t n = u32(p + 4);
                samples.push_back(
                    {filetime, handle,
                     ByteVector(data.begin() + static_cast<std::ptrdiff_t>(p + 8),
                                data.begin() + static_cast<std::ptrdiff_t>(p + 8 + n)),
                     index});
                p += 8 + n;
            }
        }
        EXPECT_EQ(p, data.size()) << "bytes left over in the stream";
        ++index;
    }
    return samples;
}

// One symbol entry of the PLC's description of its symbols.
struct SymbolEntryFields {
    std::uint32_t length = 0;
    std::uint32_t group = 0;
    std::uint32_t offset = 0;
    std::uint32_t size = 0;
    std::uint32_t dataType = 0;
    std::uint32_t flags = 0;
    std::string name;
    std::string typeName;
    std::string comment;
};

// Reads the entries of `bytes`, back to back, by the entry's layout, written here apart from the
// codec: u32 entry length, group, offset, size, data type, flags; u16 name, type name and
// comment lengths; the three texts, each with its NUL. Fails the test on anything else.
inline std::vector<SymbolEntryFields> parseSymbolEntries(const ByteVector& bytes) {
    std::vector<SymbolEntryFields> entries;
    std::size_t at = 0;
    const auto u32 = [&](std::size_t i) {
        return fromLe32(ByteVector(bytes.begin() + static_cast<std::ptrdiff_t>(i),
                                   bytes.begin() + static_cast<std::ptrdiff_t>(i + 4)));
    };
    const auto u16 = [&](std::size_t i) {
        return static_cast<std::size_t>(bytes[i] | bytes[i + 1] << 8);
    };
    while (at < bytes.size()) {
        if (at + 30 > bytes.size()) {
            ADD_FAILURE() << "an entry's fixed part beyond the bytes";
            return entries;
        }
        SymbolEntryFields e{u32(at),      u32(at + 4),  u32(at + 8),
                            u32(at + 12), u32(at + 16), u32(at + 20),
                            {},           {},           {}};
        const std::size_t lengths[3] = {u16(at + 24), u16(at + 26), u16(at + 28)};
        std::string* texts[3] = {&e.name, &e.typeName, &e.comment};
        std::size_t p = at + 30;
        for (int i = 0; i < 3; ++i) {
            if (p + lengths[i] >= at + e.length || p + lengths[i] >= bytes.size() ||
                bytes[p + lengths[i]] != 0) {
                ADD_FAILURE() << "a text of the entry beyond it, or without its NUL";
                return entries;
            }
            texts[i]->assign(bytes.begin() + static_cast<std::ptrdiff_t>(p),
                             bytes.begin() + static_cast<std::ptrdiff_t>(p + lengths[i]));
            p += lengths[i] + 1;
        }
        EXPECT_EQ(p, at + e.length) << "bytes after the comment of " << e.name;
        if (e.length < 30 || at + e.length > bytes.size()) return entries;
        at += e.length;
        entries.push_back(e);
    }
    return entries;
}

// The bytes of an LREAL value as the PLC sends them.
inline ByteVector doubleBytes(double value) {
    const auto bits = std::bit_cast<std::uint64_t>(value);
    return concat(le32(static_cast<std::uint32_t>(bits)),
                  le32(static_cast<std::uint32_t>(bits >> 32)));
}

// One decoded reply frame of an AMS packet.
struct Reply {
    fr::AmsHeader header{};
    std::optional<std::uint32_t> result;  // the ADS result, when the reply carries ADS data
    ByteVector data;  // the value of a Read or ReadWrite reply; else what follows the result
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
    } else {  // the result, then what follows it (a notification handle, the states, ...)
        reply.result = fromLe32(ByteVector(packet->data.begin(), packet->data.end()));
        if (packet->data.size() > 4)
            reply.data.assign(packet->data.begin() + 4, packet->data.end());
    }
    return reply;
}

}  // namespace tarsen::test
