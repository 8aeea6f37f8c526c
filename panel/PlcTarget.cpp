/*
 * Reads one PLC variable by a symbol handle, which the first read obtains and later reads reuse. A
 * failed read drops the handle, so the next call looks the name up again.
 */
#include "panel/PlcTarget.h"

#include <cmath>
#include <string_view>

namespace tarsen::panel {

namespace {

constexpr std::string_view kName = "GVL_VISU.grTargetPosition";

}  // namespace

PlcTarget::~PlcTarget() {
    release();
}

std::optional<float> PlcTarget::read() {
    if (handle_ == 0) {
        if (router_.AdsGetLocalAddress(&addr_) != ads::status::NoError) return std::nullopt;
        // The local address supplies the machine; its port is replaced by the PLC's.
        addr_.port = static_cast<std::uint16_t>(adsPort_);
        std::uint32_t handle = 0;
        if (router_.AdsSyncReadWriteReq(&addr_, ads::ADSIGRP_SYM_HNDBYNAME, 0, sizeof handle,
                                        &handle, static_cast<std::uint32_t>(kName.size()),
                                        kName.data()) != ads::status::NoError ||
            handle == 0)
            return std::nullopt;
        handle_ = handle;
    }
    float value = 0.0F;
    if (router_.AdsSyncReadReq(&addr_, ads::ADSIGRP_SYM_VALBYHND, handle_, sizeof value, &value) !=
        ads::status::NoError) {
        handle_ = 0;  // made again on the next read; a failed link has forgotten it anyway
        return std::nullopt;
    }
    // The handle stays: the read itself worked, only the value is unusable.
    if (!std::isfinite(value)) return std::nullopt;
    return value;
}

void PlcTarget::release() noexcept {
    if (handle_ == 0) return;
    std::uint32_t handle = handle_;
    // Cleared before the request, so a second release, such as the destructor's, sends nothing.
    handle_ = 0;
    router_.AdsSyncWriteReq(&addr_, ads::ADSIGRP_SYM_RELEASEHND, 0, sizeof handle, &handle);
}

}  // namespace tarsen::panel
