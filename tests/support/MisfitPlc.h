// A scripted PLC over TCP on loopback whose program does not fit the stage link, or whose router
// misbehaves: it plays the router (port connect, port close, local NetId) and a runtime with the
// stage's eleven variables, and answers as its script says. It counts every connection it
// accepted and every request it was sent, so that a test shows how hard a client leans on it.
//
// What it serves: handles by name (case-insensitive, with or without NUL), values by handle,
// releases, ReadState (RUN), device notifications (on change and cyclic, each with its first value
// at once, stamped with stamp()), symbol information by name, the symbol upload and its counts,
// the symbol version. Each variable has the type of the script; by default what the link needs
// (REAL, BOOL).
//
// A test starts it on a free loopback port, points a client (or a `tarsen console --router` it
// runs) at endpoint(), and looks at connections() and requests() afterwards:
//
//     MisfitScript script;
//     script.types.emplace("GVL_VISU.grPosPin1X", plctype::Lreal);
//     script.answerWithItsSize = true;             // a 4-byte read of X gets 8 bytes
//     MisfitPlc plc(script);
//     ads::TcpRouterClient router("127.0.0.1", plc.port());
//
// It is a script of the tests' scripted router (tests/support/ScriptedAmsServer.h), serving each
// connection at once: one thread accepts, one serves each connection (its replies and its
// notifications, in the order they were made). All members may be called from any thread. The
// destructor ends every connection and joins every thread.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ads/Ams.h"
#include "ads/Status.h"
#include "tests/support/ScriptedAmsServer.h"
#include "wire/Frame.h"
#include "wire/SymbolEntry.h"

namespace tarsen::test {

// A PLC type a variable may have on the misfit PLC.
struct PlcTypeOnPlc {
    std::string_view name;  // as its symbol entry names it
    std::uint32_t dataType;
    std::uint32_t size;
};

namespace plctype {
inline constexpr PlcTypeOnPlc Bool{"BOOL", ads::symbols::type::Bit, 1};
inline constexpr PlcTypeOnPlc Int{"INT", ads::symbols::type::Int, 2};
inline constexpr PlcTypeOnPlc Dint{"DINT", ads::symbols::type::Dint, 4};
inline constexpr PlcTypeOnPlc Real{"REAL", ads::symbols::type::Real, 4};
inline constexpr PlcTypeOnPlc Lreal{"LREAL", ads::symbols::type::Lreal, 8};
}  // namespace plctype

struct MisfitScript {
    // Its name in a test's output.
    const char* name = "fitting";
    // Variables whose type differs from what the link needs, by their name.
    std::map<std::string, PlcTypeOnPlc> types;
    // A read by handle, or a notification added, of another length than the variable's: refused
    // with 1797 as a PLC does, or (answerWithItsSize) served with the variable's own size, as a
    // broken router does.
    bool answerWithItsSize = false;
    // Every read by handle answered with result 0 and no data.
    bool readsWithoutData = false;
    // Every request by handle refused with 1809, as after a new program, however new the handle.
    bool staleHandles = false;
    // Every handle by name answered with this many bytes (a handle is 4).
    std::optional<std::size_t> handleReplyLength;
    // Every AddDeviceNotification refused with this code.
    std::uint32_t refuseAdds = 0;
    // Every AddDeviceNotification answered with a result 0 and no handle: a reply that does not
    // fit its request.
    bool addsWithoutHandle = false;
    // The samples of these variables' notifications carry this many bytes (the value cut, or
    // padded with zeros), while their reads by handle fit: a router that garbles notifications.
    std::map<std::string, std::size_t> sampleLengths;
    // Each connection is closed this long after it was accepted.
    std::optional<std::chrono::milliseconds> dropAfter;
    // Variables the program does not have: their names are not found (1808) nor listed.
    std::vector<std::string> missing;
    // Each reply to a symbol request (symbol information by name, the upload and its counts)
    // sent this long after its request; the other requests are answered meanwhile.
    std::optional<std::chrono::milliseconds> symbolReplyDelay;
};

class MisfitPlc {
  public:
    static constexpr ads::AmsNetId kNetId{{10, 9, 8, 7, 1, 1}};
    using Clock = std::chrono::steady_clock;

    explicit MisfitPlc(MisfitScript script = {})
        : script_(std::move(script)),
          server_(ScriptedAmsServer::Serving::EachAtOnce, std::chrono::milliseconds(5)) {
        for (const auto& [name, type] : kVariables) {
            if (std::find(script_.missing.begin(), script_.missing.end(), name) !=
                script_.missing.end())
                continue;
            Variable variable{name, type, {}};
            if (auto other = script_.types.find(std::string(name)); other != script_.types.end())
                variable.type = other->second;
            variable.value.assign(variable.type.size, 0);
            if (variable.type.dataType == ads::symbols::type::Real) variable.value = realBytes(10);
            variables_.push_back(std::move(variable));
        }
        stamp_ = filetimeNow();
        server_.onAccept([this](ScriptedAmsServer::Peer& peer) { accepted(peer.connection()); });
        server_.onRouterCommand([this](ScriptedAmsServer::Peer& peer, Bytes frame) {
            const auto reply = answerRouter(frame, peer.connection());
            if (!reply.empty()) peer.send(reply);
        });
        server_.onRequest(
            [this](ScriptedAmsServer::Peer& peer, const ads::frame::AmsPacket& packet, int) {
                if ((packet.header.stateFlags & ads::frame::flags::Response) != 0) return;
                ++requests_;
                {
                    std::lock_guard lock(lock_);
                    ++byCommand_[packet.header.commandId];
                }
                auto reply = answerPacket(packet, peer.connection());
                if (!reply.empty() && script_.symbolReplyDelay && isSymbolRequest(packet)) {
                    std::lock_guard lock(lock_);
                    held_[peer.connection()].emplace_back(Clock::now() + *script_.symbolReplyDelay,
                                                          std::move(reply));
                } else if (!reply.empty()) {
                    peer.send(reply);
                }
                if (dropDue(peer.connection())) peer.close();
            });
        server_.onTick([this](ScriptedAmsServer::Peer& peer) {
            if (dropDue(peer.connection())) return peer.close();
            sendHeldReplies(peer);
            sendNotifications(peer);
        });
        server_.onFinished([this](ScriptedAmsServer::Peer& peer) { finished(peer.connection()); });
    }
    ~MisfitPlc() { server_.stop(); }
    MisfitPlc(const MisfitPlc&) = delete;
    MisfitPlc& operator=(const MisfitPlc&) = delete;

    bool valid() const noexcept { return server_.port() != 0; }
    std::uint16_t port() const noexcept { return server_.port(); }
    std::string endpoint() const { return "127.0.0.1:" + std::to_string(port()); }

    // ---- what the test changes ----
    // A REAL variable's value; its notifications on change send it.
    void setReal(std::string_view name, float value) { setBytes(name, realBytes(value)); }
    void setBytes(std::string_view name, std::vector<std::uint8_t> bytes) {
        std::lock_guard lock(lock_);
        if (Variable* variable = find(name)) variable->value = std::move(bytes);
    }
    // The time stamp (FILETIME) of the notifications sent from now on; by default the time the
    // PLC was made.
    void setStamp(std::uint64_t filetime) {
        std::lock_guard lock(lock_);
        stamp_ = filetime;
    }
    std::uint64_t stamp() const {
        std::lock_guard lock(lock_);
        return stamp_;
    }

    // ---- what the test looks at ----
    std::size_t connections() const {
        return static_cast<std::size_t>(server_.acceptedConnections());
    }
    // AMS requests of every kind, router commands not counted.
    std::size_t requests() const { return requests_; }
    std::size_t requestsOf(std::uint16_t commandId) const {
        std::lock_guard lock(lock_);
        const auto found = byCommand_.find(commandId);
        return found == byCommand_.end() ? 0 : found->second;
    }
    std::size_t symbolInfoRequests() const { return symbolInfos_; }
    // Requests by handle (reads, writes, notifications added) that named this variable.
    std::size_t requestsFor(std::string_view name) const {
        std::lock_guard lock(lock_);
        const Variable* variable = find(name);
        return variable == nullptr ? 0 : variable->requests;
    }
    std::size_t liveHandles() const {
        std::lock_guard lock(lock_);
        return handles_.size();
    }

    static std::vector<std::uint8_t> realBytes(float value) {
        std::vector<std::uint8_t> out(4);
        std::memcpy(out.data(), &value, 4);
        return out;
    }

  private:
    // Replies held back (symbolReplyDelay), with when each is due, in the order they were made.
    using Held = std::list<std::pair<Clock::time_point, std::vector<std::uint8_t>>>;

    static bool isSymbolRequest(const ads::frame::AmsPacket& packet) {
        namespace f = ads::frame;
        if (packet.header.commandId == f::cmd::ReadWrite) {
            const auto request = f::decodeReadWriteRequest(packet.data);
            return request && request->indexGroup == ads::ADSIGRP_SYM_INFOBYNAMEEX;
        }
        if (packet.header.commandId != f::cmd::Read) return false;
        const auto request = f::decodeReadRequest(packet.data);
        return request && (request->indexGroup == ads::ADSIGRP_SYM_UPLOADINFO2 ||
                           request->indexGroup == ads::ADSIGRP_SYM_UPLOAD);
    }

    void sendHeldReplies(ScriptedAmsServer::Peer& peer) {
        Held due;
        {
            std::lock_guard lock(lock_);
            auto found = held_.find(peer.connection());
            if (found == held_.end()) return;
            Held& held = found->second;
            while (!held.empty() && held.front().first <= Clock::now())
                due.splice(due.end(), held, held.begin());
        }
        for (const auto& entry : due) peer.send(entry.second);
    }

    struct Variable {
        std::string_view name;
        PlcTypeOnPlc type;
        std::vector<std::uint8_t> value;
        std::size_t requests = 0;
    };
    struct Handle {
        std::size_t variable;
        int connection;
    };
    struct Note {
        std::size_t variable;
        bool cyclic;
        Clock::duration cycle;
        Clock::time_point due;  // a cyclic one's next sample
        bool first = true;      // its first sample goes at once
        std::vector<std::uint8_t> sent;
        ads::AmsAddr client;
        ads::AmsAddr runtime;
    };
    using Bytes = std::span<const std::uint8_t>;

    static constexpr std::array<std::pair<std::string_view, PlcTypeOnPlc>, 11> kVariables{{
        {"GVL_VISU.gbMoveY_FW", plctype::Bool},
        {"GVL_VISU.gbMoveY_BW", plctype::Bool},
        {"GVL_VISU.gbMoveX_BW", plctype::Bool},
        {"GVL_VISU.gbMoveX_FW", plctype::Bool},
        {"GVL_VISU.gbSavePosAsPin1", plctype::Bool},
        {"GVL_VISU.gbSavePosAsOpposite", plctype::Bool},
        {"GVL_VISU.grPosPin1X", plctype::Real},
        {"GVL_VISU.grPosPin1Y", plctype::Real},
        {"GVL_VISU.grPosOpoPin1X", plctype::Real},
        {"GVL_VISU.grPosOpoPin1Y", plctype::Real},
        {"GVL_VISU.grTargetPosition", plctype::Real},
    }};
    static constexpr std::uint32_t kMaxPayload = 1U << 16;
    static constexpr std::uint32_t kSymbolGroup = 0x4040;

    static std::uint64_t filetimeNow() {
        const auto since1970 = std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::system_clock::now().time_since_epoch());
        return static_cast<std::uint64_t>(since1970.count()) * 10U + 116444736000000000ULL;
    }
    static bool sameName(std::string_view a, std::string_view b) {
        const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        return a.size() == b.size() &&
               std::equal(a.begin(), a.end(), b.begin(),
                          [&](char x, char y) { return fold(x) == fold(y); });
    }
    Variable* find(std::string_view name) {
        const auto found = std::find_if(variables_.begin(), variables_.end(),
                                        [&](const Variable& v) { return sameName(v.name, name); });
        return found == variables_.end() ? nullptr : &*found;
    }
    const Variable* find(std::string_view name) const {
        const auto found = std::find_if(variables_.begin(), variables_.end(),
                                        [&](const Variable& v) { return sameName(v.name, name); });
        return found == variables_.end() ? nullptr : &*found;
    }
    static std::string_view nameIn(Bytes written) {
        std::string_view name(reinterpret_cast<const char*>(written.data()), written.size());
        return name.substr(0, name.find('\0'));
    }

    // ---- one connection: its handlers run on its own thread ----
    void accepted(int id) {
        std::lock_guard lock(lock_);
        dropAt_[id] =
            script_.dropAfter ? Clock::now() + *script_.dropAfter : Clock::time_point::max();
    }
    bool dropDue(int id) const {
        std::lock_guard lock(lock_);
        const auto found = dropAt_.find(id);
        return found != dropAt_.end() && Clock::now() >= found->second;
    }
    void finished(int id) {
        std::lock_guard lock(lock_);
        std::erase_if(handles_, [&](const auto& entry) { return entry.second.connection == id; });
        notes_.erase(id);
        held_.erase(id);
    }

    template <class Encode>
    static std::vector<std::uint8_t> frameOf(std::size_t size, Encode encode) {
        std::vector<std::uint8_t> out(size);
        out.resize(encode(ads::frame::Buffer(out)));
        return out;
    }

    // Port connect (the port 30000 + the connection's number, from 1), port close, local NetId.
    static std::vector<std::uint8_t> answerRouter(Bytes frame, int connection) {
        namespace f = ads::frame;
        const auto header = f::decodeTcpHeader(frame);
        if (!header) return {};
        switch (header->command) {
            case f::tcp::PortConnect: {
                const ads::AmsAddr assigned{kNetId, static_cast<std::uint16_t>(30001 + connection)};
                return frameOf(f::kPortConnectReplySize, [&](f::Buffer out) {
                    return f::encodePortConnectReply(out, assigned);
                });
            }
            case f::tcp::PortClose:
                return frameOf(f::kPortCloseReplySize,
                               [](f::Buffer out) { return f::encodePortCloseReply(out); });
            case f::tcp::GetLocalNetId:
                return frameOf(f::kGetLocalNetIdReplySize, [](f::Buffer out) {
                    return f::encodeGetLocalNetIdReply(out, kNetId);
                });
            default:
                return {};
        }
    }

    std::vector<std::uint8_t> answerPacket(const ads::frame::AmsPacket& packet, int id) {
        namespace f = ads::frame;
        const f::AmsRoute route = f::replyRoute(packet.header);
        const std::uint16_t command = packet.header.commandId;
        const auto resultOnly = [&](std::uint32_t result) {
            return frameOf(f::frameSizeForAmsData(4), [&](f::Buffer out) {
                return f::encodeResultOnlyReply(out, route, command, result);
            });
        };
        switch (command) {
            case f::cmd::Read:
                if (auto request = f::decodeReadRequest(packet.data)) return read(route, *request);
                break;
            case f::cmd::ReadWrite:
                if (auto request = f::decodeReadWriteRequest(packet.data))
                    return readWrite(route, *request, id);
                break;
            case f::cmd::Write:
                if (auto request = f::decodeWriteRequest(packet.data))
                    return resultOnly(write(*request));
                break;
            case f::cmd::ReadState:
                return frameOf(
                    f::frameSizeForAmsData(f::kReadStateResponseDataSize), [&](f::Buffer out) {
                        return f::encodeReadStateResponse(out, route, {0, ads::adsstate::Run, 0});
                    });
            case f::cmd::AddDeviceNotification:
                if (auto request = f::decodeAddNotificationRequest(packet.data))
                    return add(packet.header, route, *request, id);
                break;
            case f::cmd::DeleteDeviceNotification:
                if (auto handle = f::decodeDeleteNotificationRequest(packet.data)) {
                    std::lock_guard lock(lock_);
                    return resultOnly(notes_[id].erase(*handle) == 1 ? 0 : 1812);
                }
                break;
            default:
                return resultOnly(ads::status::ServiceNotSupported);
        }
        return resultOnly(ads::status::InvalidData);
    }

    // The variable a handle names, counting the request; none for an unknown handle.
    Variable* byHandle(std::uint32_t handle) {
        const auto found = handles_.find(handle);
        if (found == handles_.end() || script_.staleHandles) return nullptr;
        Variable& variable = variables_[found->second.variable];
        ++variable.requests;
        return &variable;
    }

    std::uint32_t unknownHandle() const {
        return script_.staleHandles ? ads::status::SymbolVersionInvalid
                                    : ads::status::SymbolNotFound;
    }

    std::vector<std::uint8_t> read(const ads::frame::AmsRoute& route,
                                   const ads::frame::ReadRequest& request) {
        namespace f = ads::frame;
        std::uint32_t result = 0;
        std::vector<std::uint8_t> data;
        {
            std::lock_guard lock(lock_);
            if (request.indexGroup == ads::ADSIGRP_SYM_VALBYHND) {
                const Variable* variable = byHandle(request.indexOffset);
                if (variable == nullptr) {
                    result = unknownHandle();
                } else if (script_.readsWithoutData) {
                } else if (request.length == variable->type.size || script_.answerWithItsSize) {
                    data = variable->value;
                } else {
                    result = ads::status::InvalidSize;
                }
            } else if (request.indexGroup == ads::ADSIGRP_SYM_VERSION) {
                data = {1};
            } else if (request.indexGroup == ads::ADSIGRP_SYM_UPLOADINFO2) {
                data = uploadInfo();
            } else if (request.indexGroup == ads::ADSIGRP_SYM_UPLOAD) {
                data = symbolTable();
                if (data.size() > request.length) result = ads::status::InvalidSize;
            } else {
                result = ads::status::InvalidIndexGroup;
            }
        }
        if (result != 0) data.clear();
        return frameOf(
            f::frameSizeForAmsData(f::kReadResponseDataSize + data.size()),
            [&](f::Buffer out) { return f::encodeReadResponse(out, route, result, data); });
    }

    std::vector<std::uint8_t> readWrite(const ads::frame::AmsRoute& route,
                                        const ads::frame::ReadWriteRequest& request, int id) {
        namespace f = ads::frame;
        std::uint32_t result = 0;
        std::vector<std::uint8_t> data;
        {
            std::lock_guard lock(lock_);
            const Variable* variable = find(nameIn(request.writeData));
            if (request.indexGroup == ads::ADSIGRP_SYM_HNDBYNAME) {
                if (variable == nullptr) {
                    result = ads::status::SymbolNotFound;
                } else {
                    const std::uint32_t handle = nextHandle_++;
                    handles_[handle] = {static_cast<std::size_t>(variable - variables_.data()), id};
                    data.resize(script_.handleReplyLength.value_or(4));
                    std::memcpy(data.data(), &handle, std::min<std::size_t>(4, data.size()));
                }
            } else if (request.indexGroup == ads::ADSIGRP_SYM_INFOBYNAMEEX) {
                ++symbolInfos_;
                if (variable == nullptr)
                    result = ads::status::SymbolNotFound;
                else
                    data = entryOf(*variable);
                if (data.size() > request.readLength) result = ads::status::InvalidSize;
            } else {
                result = ads::status::InvalidIndexGroup;
            }
        }
        if (result != 0) data.clear();
        return frameOf(
            f::frameSizeForAmsData(f::kReadResponseDataSize + data.size()),
            [&](f::Buffer out) { return f::encodeReadWriteResponse(out, route, result, data); });
    }

    std::uint32_t write(const ads::frame::WriteRequest& request) {
        std::lock_guard lock(lock_);
        if (request.indexGroup == ads::ADSIGRP_SYM_RELEASEHND) {
            std::uint32_t handle = 0;
            if (request.data.size() != 4) return ads::status::InvalidSize;
            std::memcpy(&handle, request.data.data(), 4);
            return handles_.erase(handle) == 1 ? 0 : ads::status::SymbolNotFound;
        }
        if (request.indexGroup != ads::ADSIGRP_SYM_VALBYHND) return ads::status::InvalidIndexGroup;
        Variable* variable = byHandle(request.indexOffset);
        if (variable == nullptr) return unknownHandle();
        if (request.data.size() != variable->type.size) return ads::status::InvalidSize;
        variable->value.assign(request.data.begin(), request.data.end());
        return 0;
    }

    std::vector<std::uint8_t> add(const ads::frame::AmsHeader& header,
                                  const ads::frame::AmsRoute& route,
                                  const ads::frame::AddNotificationRequest& request, int id) {
        namespace f = ads::frame;
        const auto reply = [&](std::uint32_t result, std::uint32_t handle) {
            return frameOf(
                f::frameSizeForAmsData(f::kAddNotificationResponseDataSize), [&](f::Buffer out) {
                    return f::encodeAddNotificationResponse(out, route, {result, handle});
                });
        };
        if (script_.addsWithoutHandle) {
            return frameOf(f::frameSizeForAmsData(4), [&](f::Buffer out) {
                return f::encodeResultOnlyReply(out, route, f::cmd::AddDeviceNotification, 0);
            });
        }
        if (script_.refuseAdds != 0) return reply(script_.refuseAdds, 0);
        std::lock_guard lock(lock_);
        if (request.indexGroup != ads::ADSIGRP_SYM_VALBYHND)
            return reply(ads::status::InvalidIndexGroup, 0);
        const Variable* variable = byHandle(request.indexOffset);
        if (variable == nullptr) return reply(unknownHandle(), 0);
        if (request.length != variable->type.size && !script_.answerWithItsSize)
            return reply(ads::status::InvalidSize, 0);
        const std::uint32_t handle = nextNote_++;
        const auto cycle = std::chrono::microseconds(request.cycleTime / 10);
        notes_[id][handle] = {handles_[request.indexOffset].variable,
                              request.mode == f::mode::ServerCycle,
                              cycle,
                              Clock::now(),
                              true,
                              {},
                              header.source,
                              header.target};
        return reply(0, handle);
    }

    // Every notification that is due: a cyclic one each cycle, one on change when its value
    // differs from the one it sent last (the first at once).
    void sendNotifications(ScriptedAmsServer::Peer& peer) {
        for (const std::vector<std::uint8_t>& frame : dueNotifications(peer.connection()))
            peer.send(frame);
    }
    std::vector<std::vector<std::uint8_t>> dueNotifications(int id) {
        namespace f = ads::frame;
        const auto now = Clock::now();
        std::vector<std::vector<std::uint8_t>> frames;
        std::lock_guard lock(lock_);  // the connection's notes, and the values
        for (auto& [handle, note] : notes_[id]) {
            std::vector<std::uint8_t> value = variables_[note.variable].value;
            const bool due = note.first || (note.cyclic ? now >= note.due : note.sent != value);
            if (!due) continue;
            note.first = false;
            note.due = now + note.cycle;
            note.sent = value;
            if (auto length =
                    script_.sampleLengths.find(std::string(variables_[note.variable].name));
                length != script_.sampleLengths.end())
                value.resize(length->second);
            const f::NotificationSample sample{handle, value};
            const f::NotificationStamp stamps[] = {{stamp_, std::span(&sample, 1)}};
            const f::AmsRoute route{note.client, note.runtime, nextInvoke_++};
            const std::size_t size = f::frameSizeForAmsData(f::notificationStreamSize(stamps));
            frames.push_back(frameOf(size, [&](f::Buffer out) {
                return f::encodeNotificationFrame(out, route, stamps);
            }));
        }
        return frames;
    }

    // ---- the symbol descriptions ----
    std::vector<std::uint8_t> entryOf(const Variable& variable) const {
        ads::symbols::SymbolEntry entry;
        entry.indexGroup = kSymbolGroup;
        entry.indexOffset = static_cast<std::uint32_t>(&variable - variables_.data()) * 8;
        entry.size = variable.type.size;
        entry.dataType = variable.type.dataType;
        entry.name = variable.name;
        entry.typeName = variable.type.name;
        std::vector<std::uint8_t> out(ads::symbols::encodedSize(entry));
        out.resize(ads::symbols::encodeSymbolEntry(out, entry));
        return out;
    }
    std::vector<std::uint8_t> symbolTable() const {
        std::vector<std::uint8_t> table;
        for (const Variable& variable : variables_) {
            const auto entry = entryOf(variable);
            table.insert(table.end(), entry.begin(), entry.end());
        }
        return table;
    }
    std::vector<std::uint8_t> uploadInfo() const {
        ads::symbols::UploadInfo info;
        info.symbolCount = static_cast<std::uint32_t>(variables_.size());
        info.symbolBytes = static_cast<std::uint32_t>(symbolTable().size());
        std::vector<std::uint8_t> out(ads::symbols::kUploadInfoSize);
        ads::symbols::encodeUploadInfo(out, info);
        return out;
    }

    const MisfitScript script_;
    std::atomic<std::size_t> requests_{0};
    std::atomic<std::size_t> symbolInfos_{0};
    std::atomic<std::uint32_t> nextInvoke_{1};

    mutable std::mutex lock_;  // guards what follows
    std::vector<Variable> variables_;
    std::map<std::uint32_t, Handle> handles_;
    std::map<std::uint16_t, std::size_t> byCommand_;
    std::uint32_t nextHandle_ = 0x1000;
    std::uint32_t nextNote_ = 1;
    std::uint64_t stamp_ = 0;
    std::map<int, std::map<std::uint32_t, Note>> notes_;  // by connection
    std::map<int, Clock::time_point> dropAt_;             // by connection

    // Last, so that it goes first: its threads run the handlers above.
    std::map<int, Held> held_;  // by connection, under lock_
    ScriptedAmsServer server_;
};

}  // namespace tarsen::test
