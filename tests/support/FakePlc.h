// A PLC with the stage's variables, reached through router clients that tests make on it: it
// answers handles, values, ReadState (of the runtime and of the system service), the symbol
// version and device notifications, and can stop, restart or load its program, enter config mode,
// refuse notifications, go silent or drop its connections. Safe to use from several threads.
//
// Handles and notifications belong to the connection that made them: a closed port or a lost
// connection takes them with it, so a count of the live ones shows a leak at once.
//
// Cyclic notifications go out only while sendCycles() runs, from a thread of the fake (the
// client's receiving thread). A test that starts it ends it (endCycles()) before the sinks go.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ads/RouterClient.h"

namespace tarsen::test {

class FakePlc {
  public:
    ~FakePlc() { endCycles(); }
    FakePlc(const FakePlc&) = delete;
    FakePlc& operator=(const FakePlc&) = delete;

    FakePlc() {
        for (const char* name :
             {"GVL_VISU.gbMoveY_FW", "GVL_VISU.gbMoveY_BW", "GVL_VISU.gbMoveX_BW",
              "GVL_VISU.gbMoveX_FW", "GVL_VISU.gbSavePosAsPin1", "GVL_VISU.gbSavePosAsOpposite"})
            values_[name] = {0};
        for (const char* name :
             {"GVL_VISU.grPosPin1X", "GVL_VISU.grPosPin1Y", "GVL_VISU.grPosOpoPin1X",
              "GVL_VISU.grPosOpoPin1Y", "GVL_VISU.grTargetPosition"})
            values_[name] = bytesOfReal(10.0F);
    }

    // ---- what the test changes ----
    void setAdsState(std::uint16_t state) {
        std::lock_guard guard(lock_);
        adsState_ = state;
    }
    // The state of the PLC system's service (AMS port 10000). Other than RUN (config mode), a
    // request to any other port gets the router's 6: no runtime there.
    void setSystemState(std::uint16_t state) {
        std::lock_guard guard(lock_);
        systemState_ = state;
    }
    // Every request waits `timeout` and then fails with 1861, as over a line whose peer went
    // silent (the connection seems to stand).
    // A request that waits when the line speaks again fails all the same, at once.
    void setSilent(bool silent) {
        {
            std::lock_guard guard(lock_);
            silent_ = silent;
        }
        spoken_.notify_all();
    }
    void refuseNotifications(std::int32_t status) {
        std::lock_guard guard(lock_);
        notificationRefusal_ = status;
    }
    void failReadsOf(const std::string& name, std::int32_t status) {
        std::lock_guard guard(lock_);
        if (status == 0)
            readFailures_.erase(name);
        else
            readFailures_[name] = status;
    }
    // Port open fails (no router, or a PLC that does not take the connection).
    void refuseConnections(bool refuse) {
        std::lock_guard guard(lock_);
        refuseConnections_ = refuse;
    }
    void setReadStateSupported(bool supported) {
        std::lock_guard guard(lock_);
        readStateSupported_ = supported;
    }
    // A new program: handles made before get 1809; their notifications end.
    void restartProgram() {
        std::lock_guard guard(lock_);
        ++program_;
        for (auto it = notes_.begin(); it != notes_.end();) {
            if (handles_.count(it->second.handle) == 0 ||
                handles_[it->second.handle].program != program_)
                it = notes_.erase(it);
            else
                ++it;
        }
    }
    // A new program loaded (a download): as a restart, and the symbol version goes up by one; a
    // notification on the version sends the new one, on the calling thread.
    void loadProgram() {
        std::lock_guard delivery(deliveryLock_);
        std::vector<std::pair<std::uint32_t, ads::NotificationSink>> sinks;
        std::uint8_t version = 0;
        {
            std::lock_guard guard(lock_);
            ++program_;
            version = ++symbolVersion_;
            for (auto it = notes_.begin(); it != notes_.end();) {
                if (it->second.onVersion) {
                    sinks.emplace_back(it->first, it->second.sink);
                    ++it;
                } else {
                    it = notes_.erase(it);
                }
            }
        }
        for (const auto& [id, sink] : sinks) {
            ads::Notification notification;
            notification.handle = id;
            notification.data = {&version, 1};
            sink.function(sink.context, notification);
        }
    }
    std::uint8_t symbolVersion() const {
        std::lock_guard guard(lock_);
        return symbolVersion_;
    }

    // Requests of one kind wait, once admitted, until release(), and are served then: so that a
    // test acts while another thread is inside one.
    enum class Held { Nothing, ReadState, HandleRequest };
    void hold(Held kind) {
        std::lock_guard guard(lock_);
        held_ = kind;
    }
    void release() {
        {
            std::lock_guard guard(lock_);
            held_ = Held::Nothing;
        }
        spoken_.notify_all();
    }
    std::size_t waitingInHold() const {
        std::lock_guard guard(lock_);
        return waitingInHold_;
    }

    // A value the program changed after its last cycle: a read gets it at once, a notification
    // only with the next setBytes of it. A first sample sent before then carries the old one.
    void setBeforeTheCycle(const std::string& name, std::vector<std::uint8_t> bytes) {
        std::lock_guard guard(lock_);
        sampled_.try_emplace(name, values_[name]);
        values_[name] = std::move(bytes);
    }

    void setReal(const std::string& name, float value) { setBytes(name, bytesOfReal(value)); }
    void setFlag(const std::string& name, bool value) {
        setBytes(name, {static_cast<std::uint8_t>(value ? 1 : 0)});
    }

    // Delivers to every notification on `name`, on the calling thread (the test plays the
    // client's receiving thread).
    void setBytes(const std::string& name, std::vector<std::uint8_t> bytes) {
        std::lock_guard delivery(deliveryLock_);
        std::vector<std::pair<std::uint32_t, ads::NotificationSink>> sinks;
        {
            std::lock_guard guard(lock_);
            values_[name] = bytes;
            sampled_.erase(name);
            for (const auto& [id, note] : notes_) {
                if (handles_.count(note.handle) != 0 && handles_[note.handle].name == name)
                    sinks.emplace_back(id, note.sink);
            }
        }
        for (const auto& [id, sink] : sinks) {
            ads::Notification notification;
            notification.handle = id;
            notification.data = bytes;
            sink.function(sink.context, notification);
        }
    }

    // Sends each cyclic notification every cycle time, unless silent, until endCycles().
    void sendCycles() {
        std::lock_guard guard(cycleLock_);
        if (cycler_.joinable()) return;
        cycling_ = true;
        cycler_ = std::thread([this] { cycle(); });
    }
    void endCycles() {
        {
            std::lock_guard guard(cycleLock_);
            cycling_ = false;
        }
        cycleWake_.notify_all();
        if (cycler_.joinable()) cycler_.join();
    }

    // ---- what the test looks at ----
    std::size_t liveHandles() const {
        std::lock_guard guard(lock_);
        return handles_.size();
    }
    std::size_t liveNotifications() const {
        std::lock_guard guard(lock_);
        return notes_.size();
    }
    std::size_t handleRequests() const {
        std::lock_guard guard(lock_);
        return handleRequests_;
    }
    // When each handle by name was asked for, in order: a connection's tries, seven at a time.
    std::vector<std::chrono::steady_clock::time_point> handleRequestTimes() const {
        std::lock_guard guard(lock_);
        return handleRequestTimes_;
    }
    std::size_t reads() const {
        std::lock_guard guard(lock_);
        return reads_;
    }
    std::vector<ads::NotificationSettings> notificationSettings() const {
        std::lock_guard guard(lock_);
        return settings_;
    }
    std::size_t readStates() const {
        std::lock_guard guard(lock_);
        return readStates_;
    }
    std::vector<std::uint8_t> value(const std::string& name) const {
        std::lock_guard guard(lock_);
        return values_.at(name);
    }

    std::chrono::milliseconds timeout{200};
    // An added notification on change sends the variable's value as the last cycle saw it at
    // once, as a PLC does.
    bool sendsFirstSample = false;

  private:
    friend class FakePlcClient;
    struct Handle {
        std::string name;
        unsigned program;
        int connection;
    };
    struct Note {
        std::uint32_t handle;
        ads::NotificationSink sink;
        int connection;
        bool cyclic = false;
        std::chrono::microseconds cycleTime{};
        std::chrono::steady_clock::time_point due{};
        bool onVersion = false;  // on the symbol version, not on a variable
    };

    void cycle() {
        std::unique_lock wait(cycleLock_);
        while (
            !cycleWake_.wait_for(wait, std::chrono::milliseconds(5), [&] { return !cycling_; })) {
            wait.unlock();
            std::lock_guard delivery(deliveryLock_);
            std::vector<std::pair<ads::NotificationSink, ads::Notification>> due;
            {
                std::lock_guard guard(lock_);
                const auto now = std::chrono::steady_clock::now();
                for (auto& [id, note] : notes_) {
                    const auto handle = handles_.find(note.handle);
                    if (!note.cyclic || silent_ || now < note.due || handle == handles_.end())
                        continue;
                    note.due = now + note.cycleTime;
                    ads::Notification sample;
                    sample.handle = id;
                    sample.data = values_[handle->second.name];
                    due.emplace_back(note.sink, std::move(sample));
                }
            }
            for (const auto& [sink, sample] : due) sink.function(sink.context, sample);
            wait.lock();
        }
    }

    static std::vector<std::uint8_t> bytesOfReal(float value) {
        std::vector<std::uint8_t> out(4);
        std::memcpy(out.data(), &value, 4);
        return out;
    }

    void dropConnection(int connection) {
        std::erase_if(handles_,
                      [&](const auto& entry) { return entry.second.connection == connection; });
        std::erase_if(notes_,
                      [&](const auto& entry) { return entry.second.connection == connection; });
    }

    mutable std::mutex lock_;
    std::condition_variable spoken_;  // silent_ was cleared, or a hold released
    std::mutex deliveryLock_;         // held while samples go out; a delete waits for it
    std::map<std::string, std::vector<std::uint8_t>> values_;
    std::map<std::string, std::vector<std::uint8_t>> sampled_;  // as the last cycle saw them
    std::map<std::uint32_t, Handle> handles_;
    std::map<std::uint32_t, Note> notes_;
    std::map<std::string, std::int32_t> readFailures_;
    std::uint32_t nextHandle_ = 100;
    std::uint32_t nextNote_ = 1;
    unsigned program_ = 1;
    std::uint8_t symbolVersion_ = 1;
    int nextConnection_ = 1;
    std::uint16_t adsState_ = 5;
    std::uint16_t systemState_ = 5;
    bool silent_ = false;
    Held held_ = Held::Nothing;
    std::size_t waitingInHold_ = 0;
    bool refuseConnections_ = false;
    std::size_t reads_ = 0;
    std::vector<ads::NotificationSettings> settings_;
    bool readStateSupported_ = true;
    std::int32_t notificationRefusal_ = 0;
    std::size_t handleRequests_ = 0;
    std::vector<std::chrono::steady_clock::time_point> handleRequestTimes_;
    std::size_t readStates_ = 0;
    std::mutex cycleLock_;
    std::condition_variable cycleWake_;
    bool cycling_ = false;
    std::thread cycler_;
};

// One client of the FakePlc: a port is a connection of its own.
class FakePlcClient final : public ads::RouterClient {
  public:
    explicit FakePlcClient(FakePlc& plc) : plc_(plc) {}

    // The account of the calling thread's last read by handle, as a real client keeps one.
    std::string lastError() const override {
        std::lock_guard guard(plc_.lock_);
        const auto found = reasons_.find(std::this_thread::get_id());
        return found == reasons_.end() ? std::string() : found->second;
    }

    // The connection ends as a router's would when the PLC goes: everything it held goes, and
    // the listeners are told on the calling thread.
    void loseConnection(std::int32_t status = 1862) {
        std::vector<ads::ConnectionSink> listeners;
        {
            std::lock_guard guard(plc_.lock_);
            if (connection_ == 0) return;
            plc_.dropConnection(connection_);
            connection_ = 0;
            listeners = listeners_;
        }
        for (const ads::ConnectionSink& sink : listeners) sink.function(sink.context, status);
    }

    std::int32_t AdsPortOpen() override {
        std::unique_lock guard(plc_.lock_);
        if (connection_ != 0) plc_.dropConnection(connection_);
        connection_ = 0;
        if (plc_.refuseConnections_) return 0;
        connection_ = plc_.nextConnection_++;
        return 30000 + connection_;
    }
    std::int32_t AdsPortClose() override {
        std::lock_guard guard(plc_.lock_);
        if (connection_ != 0) plc_.dropConnection(connection_);
        connection_ = 0;
        return 0;
    }
    std::int32_t AdsGetLocalAddress(ads::AmsAddr* addr) override {
        std::lock_guard guard(plc_.lock_);
        if (addr == nullptr) return 1857;
        if (connection_ == 0) return 1864;
        *addr =
            ads::AmsAddr{{{10, 1, 2, 3, 1, 1}}, static_cast<std::uint16_t>(30000 + connection_)};
        return 0;
    }
    std::int32_t AdsSyncReadReq(const ads::AmsAddr* addr, std::uint32_t group, std::uint32_t offset,
                                std::uint32_t length, void* data) override {
        std::unique_lock guard(plc_.lock_);
        if (const std::int32_t refused = admit(guard, addr)) return refused;
        if (group == ads::ADSIGRP_SYM_VERSION) {
            if (length != 1) return 1797;
            std::memcpy(data, &plc_.symbolVersion_, 1);
            return 0;
        }
        if (group != ads::ADSIGRP_SYM_VALBYHND) return 1794;
        ++plc_.reads_;
        std::int32_t status = 0;
        const std::string* name = nameOf(offset, status);
        if (name == nullptr) return status;
        if (auto failure = plc_.readFailures_.find(*name); failure != plc_.readFailures_.end()) {
            reasons_[std::this_thread::get_id()] = "the PLC failed the read of " + *name;
            return failure->second;
        }
        reasons_.erase(std::this_thread::get_id());
        const std::vector<std::uint8_t>& value = plc_.values_[*name];
        if (length != value.size()) return 1797;
        std::memcpy(data, value.data(), length);
        return 0;
    }
    std::int32_t AdsSyncWriteReq(const ads::AmsAddr* addr, std::uint32_t group,
                                 std::uint32_t offset, std::uint32_t length,
                                 const void* data) override {
        std::unique_lock guard(plc_.lock_);
        if (const std::int32_t refused = admit(guard, addr)) return refused;
        if (group == ads::ADSIGRP_SYM_RELEASEHND) {
            std::uint32_t handle = 0;
            if (length != 4) return 1797;
            std::memcpy(&handle, data, 4);
            return plc_.handles_.erase(handle) == 1 ? 0 : 1808;
        }
        if (group != ads::ADSIGRP_SYM_VALBYHND) return 1794;
        std::int32_t status = 0;
        const std::string* name = nameOf(offset, status);
        if (name == nullptr) return status;
        if (length != plc_.values_[*name].size()) return 1797;
        // Stored only: samples go out from the test's thread (setReal, setFlag), never on the
        // thread that waits for this reply.
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        plc_.values_[*name].assign(bytes, bytes + length);
        return 0;
    }
    std::int32_t AdsSyncReadWriteReq(const ads::AmsAddr* addr, std::uint32_t group,
                                     std::uint32_t /*offset*/, std::uint32_t readLength,
                                     void* readData, std::uint32_t writeLength,
                                     const void* writeData) override {
        std::unique_lock guard(plc_.lock_);
        if (const std::int32_t refused = admit(guard, addr)) return refused;
        if (group != ads::ADSIGRP_SYM_HNDBYNAME || readLength != 4) return 1794;
        waitWhileHeld(guard, FakePlc::Held::HandleRequest);
        ++plc_.handleRequests_;
        plc_.handleRequestTimes_.push_back(std::chrono::steady_clock::now());
        const std::string name(static_cast<const char*>(writeData), writeLength);
        if (plc_.values_.count(name) == 0) return 1808;
        const std::uint32_t handle = plc_.nextHandle_++;
        plc_.handles_[handle] = {name, plc_.program_, connection_};
        std::memcpy(readData, &handle, 4);
        return 0;
    }
    std::int32_t AdsSyncReadStateReq(const ads::AmsAddr* addr, std::uint16_t* adsState,
                                     std::uint16_t* deviceState) override {
        std::unique_lock guard(plc_.lock_);
        if (!plc_.readStateSupported_) return 1793;
        if (const std::int32_t refused = admit(guard, addr)) return refused;
        waitWhileHeld(guard, FakePlc::Held::ReadState);
        ++plc_.readStates_;
        *adsState = addr->port == kSystemPort ? plc_.systemState_ : plc_.adsState_;
        *deviceState = 0;
        return 0;
    }
    std::int32_t AdsSyncAddDeviceNotificationReq(const ads::AmsAddr* addr, std::uint32_t group,
                                                 std::uint32_t offset,
                                                 const ads::NotificationSettings& settings,
                                                 ads::NotificationSink sink,
                                                 std::uint32_t* handle) override {
        std::unique_lock guard(plc_.lock_);
        if (const std::int32_t refused = admit(guard, addr)) return refused;
        if (plc_.notificationRefusal_ != 0) return plc_.notificationRefusal_;
        if (group == ads::ADSIGRP_SYM_VERSION) {
            const std::uint32_t id = plc_.nextNote_++;
            plc_.notes_[id] = {0, sink, connection_};
            plc_.notes_[id].onVersion = true;
            *handle = id;
            return 0;
        }
        if (group != ads::ADSIGRP_SYM_VALBYHND) return 1794;
        std::int32_t status = 0;
        const std::string* name = nameOf(offset, status);
        if (name == nullptr) return status;
        if (settings.length != plc_.values_[*name].size()) return 1797;
        plc_.settings_.push_back(settings);
        const std::uint32_t id = plc_.nextNote_++;
        const bool cyclic = settings.mode == ads::TransmissionMode::ServerCycle;
        plc_.notes_[id] = {offset,
                           sink,
                           connection_,
                           cyclic,
                           settings.cycleTime,
                           std::chrono::steady_clock::now() + settings.cycleTime};
        *handle = id;
        if (!plc_.sendsFirstSample || cyclic) return 0;
        ads::Notification first;
        first.handle = id;
        const auto sampled = plc_.sampled_.find(*name);
        const std::vector<std::uint8_t> bytes =
            sampled != plc_.sampled_.end() ? sampled->second : plc_.values_[*name];
        first.data = bytes;
        guard.unlock();
        std::lock_guard delivery(plc_.deliveryLock_);
        sink.function(sink.context, first);
        return 0;
    }
    std::int32_t AdsSyncDelDeviceNotificationReq(const ads::AmsAddr* addr,
                                                 std::uint32_t handle) override {
        std::int32_t status = 0;
        {
            std::unique_lock guard(plc_.lock_);
            if (const std::int32_t refused = admit(guard, addr)) return refused;
            status = plc_.notes_.erase(handle) == 1 ? 0 : 1812;
        }
        std::lock_guard delivery(plc_.deliveryLock_);  // no sample of it once this returns
        return status;
    }
    std::int32_t AdsGetConnectionState(bool* connected) override {
        std::lock_guard guard(plc_.lock_);
        *connected = connection_ != 0;
        return 0;
    }
    std::int32_t AdsAddConnectionListener(ads::ConnectionSink sink) override {
        std::lock_guard guard(plc_.lock_);
        listeners_.push_back(sink);
        return 0;
    }
    std::int32_t AdsRemoveConnectionListener(ads::ConnectionSink sink) override {
        std::lock_guard guard(plc_.lock_);
        std::erase(listeners_, sink);
        return 0;
    }

  private:
    static constexpr std::uint16_t kSystemPort = 10000;

    std::int32_t stall(std::unique_lock<std::mutex>& guard, std::int32_t result) {
        const auto timeout = plc_.timeout;
        plc_.spoken_.wait_for(guard, timeout, [&] { return !plc_.silent_; });
        return result;
    }
    void waitWhileHeld(std::unique_lock<std::mutex>& guard, FakePlc::Held kind) {
        if (plc_.held_ != kind) return;
        ++plc_.waitingInHold_;
        plc_.spoken_.wait(guard, [&] { return plc_.held_ != kind; });
        --plc_.waitingInHold_;
    }
    // The checks every request passes first; 0 when it is served.
    std::int32_t admit(std::unique_lock<std::mutex>& guard, const ads::AmsAddr* addr) {
        if (addr == nullptr) return 1865;
        if (connection_ == 0) return 1864;
        if (plc_.silent_) return stall(guard, 1861);
        if (addr->port != kSystemPort && plc_.systemState_ != 5) return 6;
        return 0;
    }
    const std::string* nameOf(std::uint32_t handle, std::int32_t& status) {
        auto found = plc_.handles_.find(handle);
        if (found == plc_.handles_.end()) {
            status = 1808;
            return nullptr;
        }
        if (found->second.program != plc_.program_) {
            status = 1809;
            return nullptr;
        }
        return &found->second.name;
    }

    FakePlc& plc_;
    int connection_ = 0;
    std::vector<ads::ConnectionSink> listeners_;
    std::map<std::thread::id, std::string> reasons_;  // under plc_.lock_
};

}  // namespace tarsen::test
