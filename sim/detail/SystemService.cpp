/*
 * Each request gets one reply along the route made from its header, with the command choosing what
 * is encoded, and only the config mode flag in the shared faults changes an answer.
 */
#include "sim/detail/SystemService.h"

#include <cstring>

#include "ads/Ams.h"
#include "ads/Status.h"
#include "sim/detail/LogText.h"

namespace tarsen::sim {

namespace frames = ads::frame;

namespace {

// The text has 14 characters, so the array ends in two zero bytes. The memcpy below reads as many
// bytes as info.name holds, so this array must not be shorter than that field.
constexpr char kDeviceName[16] = "Tarsen sim sys";

}  // namespace

void SystemService::handle(const frames::AmsHeader& header, ReplyBytes& reply) const {
    const frames::AmsRoute route = frames::replyRoute(header);
    switch (header.commandId) {
        case frames::cmd::ReadState: {
            const frames::ReadStateResponse state{
                0, context_.faults.inConfigMode() ? ads::adsstate::Config : ads::adsstate::Run, 0};
            log_("system service: ReadState -> 0, state %u", unsigned{state.adsState});
            return appendReply(reply, [&](frames::Buffer out) {
                return frames::encodeReadStateResponse(out, route, state);
            });
        }
        case frames::cmd::ReadDeviceInfo: {
            frames::DeviceInfoResponse info{0, 1, 0, 1, {}};
            std::memcpy(info.name, kDeviceName, sizeof info.name);
            log_("system service: ReadDeviceInfo -> 0");
            return appendReply(reply, [&](frames::Buffer out) {
                return frames::encodeReadDeviceInfoResponse(out, route, info);
            });
        }
        // An unknown command is still answered, under its own command id and with the error as its
        // result, so the client is not left waiting.
        default: {
            const auto code = static_cast<std::uint32_t>(ads::status::ServiceNotSupported);
            log_("system service: %s -> %u", logtext::command(header.commandId), code);
            return appendReply(reply, [&](frames::Buffer out) {
                return frames::encodeResultOnlyReply(out, route, header.commandId, code);
            });
        }
    }
}

}  // namespace tarsen::sim
