// A RouterClient for tests: records every call and answers as the test scripts it.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ads/RouterClient.h"

namespace tarsen::test {

enum class CallKind { PortOpen, PortClose, GetLocalAddress, Read, Write, ReadWrite };

struct Call {
    CallKind kind;
    std::optional<ads::AmsAddr> addr;  // none when the caller passed a null address
    std::uint32_t indexGroup = 0;
    std::uint32_t indexOffset = 0;
    std::uint32_t readLength = 0;
    std::vector<std::uint8_t> written;

    std::string writtenText() const { return {written.begin(), written.end()}; }
    std::uint32_t writtenU32() const {
        std::uint32_t value = 0;
        if (written.size() == sizeof value) std::memcpy(&value, written.data(), sizeof value);
        return value;
    }
};

// What a call returns: a status code, and the bytes put into the read buffer (at most its
// length; the rest of the buffer is left as it was).
struct Answer {
    std::int32_t status = 0;
    std::vector<std::uint8_t> bytes;
};

inline std::vector<std::uint8_t> bytesOf(std::uint32_t value) {
    std::vector<std::uint8_t> out(sizeof value);
    std::memcpy(out.data(), &value, sizeof value);
    return out;
}

inline std::vector<std::uint8_t> bytesOf(float value) {
    std::vector<std::uint8_t> out(sizeof value);
    std::memcpy(out.data(), &value, sizeof value);
    return out;
}

class ScriptedRouter final : public ads::RouterClient {
  public:
    static constexpr ads::AmsNetId kLocalNetId{{10, 1, 2, 3, 1, 1}};
    static constexpr std::uint16_t kOpenedPort = 30000;

    // Default answers: port 30000 opened, the local address as a router gives it (all eight
    // bytes: the NetId above and the opened port), every request succeeds and a handle request
    // returns 100 + the number of handle requests made before it.
    std::function<Answer(const Call&)> answer = [this](const Call& call) {
        return byDefault(call);
    };

    std::vector<Call> calls;
    std::optional<ads::AmsNetId> givenNetId;  // what the last AdsGetLocalAddress left in the block

    // Whether a request went to the address that AdsGetLocalAddress gave, with `port` put in.
    bool addressedAsGiven(const Call& call, std::uint16_t port = 851) const {
        return call.addr && givenNetId &&
               std::memcmp(call.addr->netId.b, givenNetId->b, sizeof givenNetId->b) == 0 &&
               call.addr->port == port;
    }

    std::vector<Call> callsOf(CallKind kind) const {
        std::vector<Call> out;
        for (const Call& call : calls) {
            if (call.kind == kind) out.push_back(call);
        }
        return out;
    }

    Answer byDefault(const Call& call) {
        switch (call.kind) {
            case CallKind::PortOpen:
                return {kOpenedPort, {}};
            case CallKind::GetLocalAddress: {
                std::vector<std::uint8_t> address(kLocalNetId.b, kLocalNetId.b + 6);
                address.push_back(kOpenedPort & 0xFF);
                address.push_back(kOpenedPort >> 8);
                return {0, address};
            }
            case CallKind::ReadWrite:
                if (call.indexGroup == ads::ADSIGRP_SYM_HNDBYNAME)
                    return {0, bytesOf(100 + handlesMade_++)};
                return {};
            default:
                return {};
        }
    }

    std::int32_t AdsPortOpen() override {
        return record({CallKind::PortOpen, {}, 0, 0, 0, {}}, nullptr, 0);
    }
    std::int32_t AdsPortClose() override {
        return record({CallKind::PortClose, {}, 0, 0, 0, {}}, nullptr, 0);
    }
    std::int32_t AdsGetLocalAddress(ads::AmsAddr* addr) override {
        const std::int32_t status =
            record({CallKind::GetLocalAddress, copyOf(addr), 0, 0, 0, {}}, addr,
                   addr ? static_cast<std::uint32_t>(sizeof(ads::AmsAddr)) : 0U);
        if (addr != nullptr) givenNetId = addr->netId;
        return status;
    }
    std::int32_t AdsSyncReadReq(const ads::AmsAddr* addr, std::uint32_t group, std::uint32_t offset,
                                std::uint32_t length, void* data) override {
        return record({CallKind::Read, copyOf(addr), group, offset, length, {}}, data, length);
    }
    std::int32_t AdsSyncWriteReq(const ads::AmsAddr* addr, std::uint32_t group,
                                 std::uint32_t offset, std::uint32_t length,
                                 const void* data) override {
        return record({CallKind::Write, copyOf(addr), group, offset, 0, bytes(data, length)},
                      nullptr, 0);
    }
    std::int32_t AdsSyncReadWriteReq(const ads::AmsAddr* addr, std::uint32_t group,
                                     std::uint32_t offset, std::uint32_t readLength, void* readData,
                                     std::uint32_t writeLength, const void* writeData) override {
        return record({CallKind::ReadWrite, copyOf(addr), group, offset, readLength,
                       bytes(writeData, writeLength)},
                      readData, readLength);
    }

  private:
    static std::optional<ads::AmsAddr> copyOf(const ads::AmsAddr* addr) {
        if (addr == nullptr) return std::nullopt;
        return *addr;
    }
    static std::vector<std::uint8_t> bytes(const void* data, std::uint32_t length) {
        if (data == nullptr) return {};
        const auto* begin = static_cast<const std::uint8_t*>(data);
        return {begin, begin + length};
    }

    std::int32_t record(Call call, void* readBuffer, std::uint32_t readLength) {
        calls.push_back(call);
        Answer reply = answer(calls.back());
        if (readBuffer != nullptr && !reply.bytes.empty()) {
            std::memcpy(readBuffer, reply.bytes.data(),
                        std::min<std::size_t>(reply.bytes.size(), readLength));
        }
        return reply.status;
    }

    std::uint32_t handlesMade_ = 0;
};

}  // namespace tarsen::test
