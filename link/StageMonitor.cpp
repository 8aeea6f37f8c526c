#include "link/StageMonitor.h"

#include <string_view>

#include "ads/Status.h"

namespace tarsen {

namespace {

// In the order of StageMonitor's handles: the two positions, then the four move flags.
constexpr std::array<std::string_view, 6> kNames = {
    "GVL_VISU.grPosPin1X", "GVL_VISU.grPosPin1Y", "GVL_VISU.gbMoveY_FW",
    "GVL_VISU.gbMoveY_BW", "GVL_VISU.gbMoveX_BW", "GVL_VISU.gbMoveX_FW",
};
constexpr std::size_t kFirstFlag = 2;

// A failure on this side of the link (time-out, lost connection): releasing handles over it
// would only wait out the time-out again, and a lost connection took them with it.
bool linkFailed(std::int32_t status) {
    return ads::originOf(status) == ads::StatusOrigin::Client;
}

}  // namespace

StageMonitor::StageMonitor(ads::RouterClient& router, PortUse use, std::int32_t adsPort)
    : router_(router), use_(use), adsPort_(adsPort) {}

StageMonitor::~StageMonitor() {
    try {
        release();
    } catch (...) {  // a router client does not throw; a destructor makes sure
    }
}

StageReading StageMonitor::read() {
    StageReading reading;
    if (!addr_) reading.status = connect();
    if (reading.ok()) reading.status = readValues(reading);
    if (!reading.ok()) {
        // A time-out leaves the connection standing, and the handles with it: the next read asks
        // with them again. Making new ones at each time-out would leave the old ones in the PLC.
        if (reading.status == ads::status::Timeout && addr_) return reading;
        // Over a connection that is gone the handles went with it: they are only forgotten, so
        // release() has none to send and just closes an own port.
        if (linkFailed(reading.status)) dropHandles();
        release();
    }
    return reading;
}

std::int32_t StageMonitor::connect() {
    if (use_ == PortUse::Own && !portOpen_) {
        if (router_.AdsPortOpen() == 0) return ads::status::PortNotOpen;
        portOpen_ = true;
    }
    auto addr = std::make_unique<ads::AmsAddr>();
    if (const std::int32_t status = router_.AdsGetLocalAddress(addr.get());
        status != ads::status::NoError)
        return status;
    addr->port = static_cast<std::uint16_t>(adsPort_);
    addr_ = std::move(addr);
    for (std::size_t i = 0; i < kNames.size(); ++i) {
        const std::int32_t status = router_.AdsSyncReadWriteReq(
            addr_.get(), ads::ADSIGRP_SYM_HNDBYNAME, 0, sizeof(std::uint32_t), &handles_[i],
            static_cast<std::uint32_t>(kNames[i].size()), kNames[i].data());
        if (status != ads::status::NoError) {
            handles_[i] = 0;
            return status;
        }
    }
    return ads::status::NoError;
}

std::int32_t StageMonitor::readValues(StageReading& reading) {
    const auto readInto = [&](std::size_t index, void* data, std::uint32_t length) {
        return router_.AdsSyncReadReq(addr_.get(), ads::ADSIGRP_SYM_VALBYHND, handles_[index],
                                      length, data);
    };
    if (const std::int32_t status = readInto(0, &reading.x, sizeof reading.x); status != 0)
        return status;
    if (const std::int32_t status = readInto(1, &reading.y, sizeof reading.y); status != 0)
        return status;
    for (std::size_t i = kFirstFlag; i < kNames.size(); ++i) {
        std::uint8_t flag = 0;
        if (const std::int32_t status = readInto(i, &flag, 1); status != 0) return status;
        if (flag != 0) reading.moving = true;  // a BOOL is TRUE when its byte is not 0
    }
    return ads::status::NoError;
}

void StageMonitor::release() {
    if (addr_) {
        for (std::uint32_t& handle : handles_) {
            if (handle == 0) continue;
            const std::int32_t status = router_.AdsSyncWriteReq(
                addr_.get(), ads::ADSIGRP_SYM_RELEASEHND, 0, sizeof handle, &handle);
            if (linkFailed(status)) break;  // the rest would fail the same way
        }
    }
    dropHandles();
    if (use_ == PortUse::Own && portOpen_) {
        router_.AdsPortClose();
        portOpen_ = false;
    }
}

void StageMonitor::dropHandles() noexcept {
    handles_.fill(0);
    addr_.reset();
}

}  // namespace tarsen
