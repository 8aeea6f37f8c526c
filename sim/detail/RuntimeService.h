// The PLC runtime's ADS server (AMS port 851) for one connection: each command decoded, carried
// out by the service of its index group, logged, and its reply appended. The variables are
// reached through VariableServices, the program's description of its symbols through
// SymbolTable; the connection's notifications are kept here.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/detail/NotificationTable.h"
#include "sim/detail/SessionContext.h"
#include "sim/detail/VariableServices.h"
#include "wire/Frame.h"

namespace tarsen::sim {

class RuntimeService {
  public:
    using Clock = std::chrono::steady_clock;

    RuntimeService(const SessionContext& context, const SessionLog& log);

    // Carries out one request to the runtime and appends its reply.
    void handle(const ads::frame::AmsHeader& header, Bytes data, ReplyBytes& reply);
    // Drops every handle and notification (the connection closed).
    void end();

    // When the next notification is due (it may be past), or nothing when none is held.
    std::optional<Clock::time_point> nextNotificationDue() const;
    // Appends the notification frames due at `now` (see NotificationTable::collect).
    void collectNotifications(Clock::time_point now, std::uint64_t filetime, ReplyBytes& out);

    // Safe to call from other threads.
    std::size_t handleCount() const noexcept { return variables_.handleCount(); }
    std::size_t notificationCount() const noexcept { return notifications_.count(); }

  private:
    using Route = ads::frame::AmsRoute;

    void answerReadDeviceInfo(const Route& route, ReplyBytes& reply);
    void answerReadState(const Route& route, ReplyBytes& reply);
    void answerRead(const Route& route, Bytes data, ReplyBytes& reply);
    std::int32_t carryOutRead(const ads::frame::ReadRequest& request);
    void logRead(const ads::frame::ReadRequest& request, std::int32_t result) const;
    void answerWrite(const Route& route, Bytes data, ReplyBytes& reply);
    std::int32_t carryOutWrite(const ads::frame::WriteRequest& request);
    // The log's words for a write, made before it is carried out (a release takes the handle
    // away that the words name).
    std::string describeWrite(const std::optional<ads::frame::WriteRequest>& request) const;
    void answerReadWrite(const Route& route, Bytes data, ReplyBytes& reply);
    std::int32_t carryOutReadWrite(const ads::frame::ReadWriteRequest& request);
    void answerAddNotification(const ads::frame::AmsHeader& header, Bytes data, ReplyBytes& reply);
    std::int32_t addNotification(const ads::frame::AddNotificationRequest& request,
                                 const ads::frame::AmsHeader& header, std::uint32_t& handle);
    std::string describeNotification(const ads::frame::AddNotificationRequest& request) const;
    void answerDeleteNotification(const Route& route, Bytes data, ReplyBytes& reply);
    void answerUnsupported(const Route& route, std::uint16_t commandId, ReplyBytes& reply);

    // The services of the program's description of its symbols, into read_.
    std::int32_t readSymbolVersion(const ads::frame::ReadRequest& request);
    std::int32_t readUploadInfo(const ads::frame::ReadRequest& request, std::size_t size);
    std::int32_t readUpload(const ads::frame::ReadRequest& request);
    std::int32_t describeSymbol(const ads::frame::ReadWriteRequest& request);

    // The variable of a request by handle or by place as the log names it.
    std::string nameOf(std::uint32_t group, std::uint32_t offset) const;
    // Drops every notification on a variable once the runtime has restarted, or has a new
    // program, since they were added.
    void forgetNotificationsOfAnOldRuntime();

    const SessionContext& context_;
    const SessionLog& log_;
    VariableServices variables_;
    NotificationTable notifications_;
    std::uint64_t notificationGeneration_ = 0;  // the runtime's generation when they were added
    // The data of the last Read or ReadWrite reply; kept, so that its room is reused.
    std::vector<std::uint8_t> read_;
};

}  // namespace tarsen::sim
