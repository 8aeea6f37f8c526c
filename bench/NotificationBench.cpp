// Device notifications:
//   - NotificationLatency/bare: through the router client, from the moment a server sends one to
//     the moment its sink runs (the client's watcher reads it while idle, its delivering thread
//     calls the sink), with the heap allocations the whole process makes per notification
//     delivered. The server is bare: it answers port connect and the add, and then sends one
//     notification each time the benchmark asks, noting the time of its send.
//   - VirtualPlcAtRest/watchers:N: what the virtual PLC costs while N clients each hold the stage
//     watch's notifications (seven on change with a 10 ms cycle, X's cyclic heartbeat of 1 s)
//     and nothing changes: the process's CPU time (the PLC's threads; the clients are raw
//     sockets that this thread set up and then leaves alone) over the wall time, and its context
//     switches per second, each one a wake-up of a thread that had gone to sleep.
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#if defined(__unix__)
#include <sys/resource.h>
#endif

#include "ads/TcpRouterClient.h"
#include "bench/Counters.h"
#include "bench/Servers.h"
#include "sim/VirtualPlc.h"
#include "wire/Frame.h"
#include "wire/Socket.h"

namespace tarsen::bench {
namespace {

namespace frame = ads::frame;
namespace net = ads::net;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kHandle = 1;
constexpr auto kBound = std::chrono::seconds(5);  // a wait longer than this is a failure

// A router that answers port connect and one add, then sends a notification of 4 bytes each
// time notify() is called, until it goes.
class NotifyingRouter {
  public:
    static constexpr const char* kName = "bare";
    static constexpr ads::AmsNetId kNetId{{10, 0, 0, 1, 1, 1}};

    NotifyingRouter() : listener_(net::Listener::listen("127.0.0.1", 0)) {
        if (listener_.valid()) thread_ = std::thread([this] { serve(); });
    }
    ~NotifyingRouter() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        listener_.shutdown();
        if (thread_.joinable()) thread_.join();
    }
    NotifyingRouter(const NotifyingRouter&) = delete;
    NotifyingRouter& operator=(const NotifyingRouter&) = delete;

    bool running() const noexcept { return listener_.valid(); }
    std::uint16_t port() const noexcept { return listener_.port(); }

    // Has one notification sent and returns when it went out; nothing when the router failed.
    std::optional<Clock::time_point> notify() {
        std::unique_lock lock(mutex_);
        const std::uint64_t wanted = ++asked_;
        changed_.notify_all();
        if (!changed_.wait_for(lock, kBound, [&] { return sent_ >= wanted || failed_; }) ||
            failed_) {
            return std::nullopt;
        }
        return sentAt_;
    }

  private:
    void serve() {
        net::Socket socket = listener_.accept(kBound);
        std::array<std::uint8_t, 256> out{};
        ads::AmsAddr client{};
        if (!socket || !answerUntilAdded(socket, out, client)) {
            fail();
            return;
        }
        const std::array<std::uint8_t, 4> value{1, 2, 3, 4};
        const frame::NotificationSample sample{kHandle, value};
        const frame::NotificationStamp stamp{116444736000000000ULL, std::span(&sample, 1)};
        const std::size_t size =
            frame::encodeNotificationFrame(out, {client, {kNetId, 851}, 1}, std::span(&stamp, 1));
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return stopping_ || asked_ > sent_; });
            if (stopping_) return;
            const Clock::time_point at = Clock::now();
            if (socket.sendAll(std::span(out).first(size), at + kBound).status !=
                net::IoStatus::Ok) {
                failed_ = true;
            }
            sentAt_ = at;
            ++sent_;
            changed_.notify_all();
        }
    }

    // Port connect, then the add; other AMS requests get success.
    bool answerUntilAdded(net::Socket& socket, std::array<std::uint8_t, 256>& out,
                          ads::AmsAddr& client) {
        std::array<std::uint8_t, 1024> rx{};
        std::size_t end = 0;
        for (;;) {
            const auto got = socket.receive(std::span(rx).subspan(end), Clock::now() + kBound);
            if (got.status != net::IoStatus::Ok) return false;
            end += got.bytes;
            const auto size = frame::measureFrame(std::span(rx).first(end), 512);
            if (size.status != frame::FrameStatus::Complete) {
                if (size.status == frame::FrameStatus::TooLong || end == rx.size()) return false;
                continue;
            }
            const auto whole = frame::Bytes(rx).first(size.frameSize);
            std::size_t reply = 0;
            bool added = false;
            if (frame::decodePortConnectRequest(whole)) {
                reply = frame::encodePortConnectReply(out, {kNetId, 30000});
            } else if (const auto packet = frame::decodeAmsPacket(whole)) {
                client = packet->header.source;
                added = packet->header.commandId == frame::cmd::AddDeviceNotification;
                reply = added ? frame::encodeAddNotificationResponse(
                                    out, frame::replyRoute(packet->header), {0, kHandle})
                              : frame::encodeResultOnlyReply(out, frame::replyRoute(packet->header),
                                                             packet->header.commandId, 0);
            }
            std::memmove(rx.data(), rx.data() + size.frameSize, end - size.frameSize);
            end -= size.frameSize;
            if (reply != 0 &&
                socket.sendAll(std::span(out).first(reply), Clock::now() + kBound).status !=
                    net::IoStatus::Ok) {
                return false;
            }
            if (added) return true;
        }
    }

    void fail() {
        std::lock_guard lock(mutex_);
        failed_ = true;
        changed_.notify_all();
    }

    net::Listener listener_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t asked_ = 0;
    std::uint64_t sent_ = 0;
    Clock::time_point sentAt_{};
    bool failed_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

// What the sink saw: how many samples, and when the last one came.
struct Delivered {
    std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t count = 0;
    Clock::time_point at{};

    static void take(void* context, const ads::Notification&) {
        auto* self = static_cast<Delivered*>(context);
        const Clock::time_point now = Clock::now();
        std::lock_guard lock(self->mutex);
        self->at = now;
        ++self->count;
        self->changed.notify_all();
    }

    std::optional<Clock::time_point> waitFor(std::uint64_t wanted) {
        std::unique_lock lock(mutex);
        if (!changed.wait_for(lock, kBound, [&] { return count >= wanted; })) return std::nullopt;
        return at;
    }
};

void BM_NotificationLatency(benchmark::State& state) {
    Delivered delivered;  // outlives the client, whose thread calls it
    PlacedServer<NotifyingRouter> server;
    ads::TcpRouterClient client("127.0.0.1", server->port(), std::chrono::milliseconds(500));
    ads::AmsAddr plc{};
    ads::NotificationSettings settings;
    settings.length = 4;
    settings.cycleTime = std::chrono::milliseconds(10);
    std::uint32_t handle = 0;
    if (!server->running() || client.AdsPortOpen() == 0 ||
        client.AdsGetLocalAddress(&plc) != ads::status::NoError ||
        (plc.port = ads::kPlcRuntimePort,
         client.AdsSyncAddDeviceNotificationReq(&plc, ads::ADSIGRP_SYM_VALBYHND, 1, settings,
                                                {&Delivered::take, &delivered}, &handle)) !=
            ads::status::NoError) {
        state.SkipWithError("no notification from the server");
        return;
    }
    std::uint64_t count = 0;
    const auto once = [&]() -> std::optional<Clock::duration> {
        const auto sent = server->notify();
        const auto came = sent ? delivered.waitFor(++count) : std::nullopt;
        if (!came) return std::nullopt;
        return *came - *sent;
    };
    for (int i = 0; i < kWarmUpRequests; ++i) once();

    AllocationScope scope;
    for (auto _ : state) {
        const auto took = once();
        if (!took) {
            state.SkipWithError("a notification did not reach its sink");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(*took).count());
    }
    reportCounters(state, 0, scope);
}

BENCHMARK(BM_NotificationLatency)
    ->Name(std::string("NotificationLatency/") + NotifyingRouter::kName)
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime();

// ---- VirtualPlcAtRest ------------------------------------------------------------------------

// A client with the stage watch's notifications, on raw frames: it makes them and then reads
// nothing (at rest its socket takes a heartbeat a second for as long as the benchmark runs).
class RawWatcher {
  public:
    explicit RawWatcher(std::uint16_t port)
        : socket_(net::Socket::connect("127.0.0.1", port, std::chrono::milliseconds(kBound))) {}

    bool watch() {
        if (!socket_ || !send(portConnect()) || !awaitPortConnect()) return false;
        static constexpr const char* kWatched[] = {
            "GVL_VISU.grPosPin1X",      "GVL_VISU.grPosPin1Y", "GVL_VISU.gbMoveY_FW",
            "GVL_VISU.gbMoveY_BW",      "GVL_VISU.gbMoveX_BW", "GVL_VISU.gbMoveX_FW",
            "GVL_VISU.grTargetPosition"};
        std::vector<std::pair<std::uint32_t, std::uint32_t>> handles;  // handle, width
        for (const std::string_view name : kWatched) {
            const auto handle = ask(handleRequest(name));
            if (!handle) return false;
            handles.emplace_back(*handle, name.find(".gb") != std::string_view::npos ? 1 : 4);
        }
        constexpr std::uint32_t k10ms = 100'000, k1s = 10'000'000;  // in 100 ns units
        for (const auto& [handle, width] : handles)
            if (!ask(addRequest(handle, width, frame::mode::ServerOnChange, k10ms))) return false;
        return ask(addRequest(handles[0].first, 4, frame::mode::ServerCycle, k1s)).has_value();
    }

  private:
    std::vector<std::uint8_t> portConnect() {
        std::vector<std::uint8_t> out(frame::kPortConnectRequestSize);
        out.resize(frame::encodePortConnectRequest(out, 0));
        return out;
    }
    std::vector<std::uint8_t> handleRequest(std::string_view name) {
        std::vector<std::uint8_t> out(frame::frameSizeForAmsData(16 + name.size()));
        const std::span bytes(reinterpret_cast<const std::uint8_t*>(name.data()), name.size());
        out.resize(
            frame::encodeReadWriteRequest(out, route(), {ads::ADSIGRP_SYM_HNDBYNAME, 0, 4, bytes}));
        return out;
    }
    std::vector<std::uint8_t> addRequest(std::uint32_t handle, std::uint32_t width,
                                         std::uint32_t mode, std::uint32_t cycle) {
        std::vector<std::uint8_t> out(frame::frameSizeForAmsData(64));
        out.resize(frame::encodeAddNotificationRequest(
            out, route(), {ads::ADSIGRP_SYM_VALBYHND, handle, width, mode, 0, cycle}));
        return out;
    }
    frame::AmsRoute route() { return {{sim::kDefaultNetId, 851}, self_, ++invokeId_}; }

    bool send(const std::vector<std::uint8_t>& bytes) {
        return socket_.sendAll(bytes, Clock::now() + kBound).status == net::IoStatus::Ok;
    }
    // The next whole frame, into frame_.
    bool nextFrame() {
        for (;;) {
            const auto size = frame::measureFrame(buffer_, 1 << 16);
            if (size.status == frame::FrameStatus::Complete) {
                frame_.assign(buffer_.begin(),
                              buffer_.begin() + static_cast<std::ptrdiff_t>(size.frameSize));
                buffer_.erase(buffer_.begin(),
                              buffer_.begin() + static_cast<std::ptrdiff_t>(size.frameSize));
                return true;
            }
            std::array<std::uint8_t, 2048> chunk{};
            const auto got = socket_.receive(chunk, Clock::now() + kBound);
            if (got.status != net::IoStatus::Ok) return false;
            buffer_.insert(buffer_.end(), chunk.begin(),
                           chunk.begin() + static_cast<std::ptrdiff_t>(got.bytes));
        }
    }
    bool awaitPortConnect() {
        if (!nextFrame()) return false;
        const auto assigned = frame::decodePortConnectReply(frame_);
        if (assigned) self_ = *assigned;
        return assigned.has_value();
    }
    // Sends a request and returns the u32 after the result of its reply (a handle), or nothing
    // when it was refused; the notifications that come first are passed over.
    std::optional<std::uint32_t> ask(const std::vector<std::uint8_t>& request) {
        if (!send(request)) return std::nullopt;
        for (;;) {
            if (!nextFrame()) return std::nullopt;
            const auto packet = frame::decodeAmsPacket(frame_);
            if (!packet || packet->header.commandId == frame::cmd::DeviceNotification) continue;
            if (packet->header.invokeId != invokeId_) continue;
            const frame::Bytes data = packet->data;
            if (data.size() < 8 || data[0] != 0 || data[1] != 0 || data[2] != 0 || data[3] != 0)
                return std::nullopt;
            const frame::Bytes after =
                data.size() >= 12 && packet->header.commandId == frame::cmd::ReadWrite
                    ? data.subspan(8)
                    : data.subspan(4);
            return static_cast<std::uint32_t>(after[0] | after[1] << 8 | after[2] << 16 |
                                              after[3] << 24);
        }
    }

    net::Socket socket_;
    ads::AmsAddr self_{};
    std::uint32_t invokeId_ = 0;
    std::vector<std::uint8_t> buffer_;
    std::vector<std::uint8_t> frame_;
};

// The process's CPU time and context switches so far; nothing where they cannot be read.
struct ProcessUse {
    double cpuSeconds = 0;
    double switches = 0;

    static std::optional<ProcessUse> now() {
#if defined(__unix__)
        rusage use{};
        if (::getrusage(RUSAGE_SELF, &use) != 0) return std::nullopt;
        const auto seconds = [](const timeval& t) {
            return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
        };
        return ProcessUse{seconds(use.ru_utime) + seconds(use.ru_stime),
                          static_cast<double>(use.ru_nvcsw + use.ru_nivcsw)};
#else
        return std::nullopt;
#endif
    }
};

constexpr auto kAtRestWindow = std::chrono::seconds(2);

void BM_VirtualPlcAtRest(benchmark::State& state) {
    sim::VirtualPlc plc;
    if (!plc.start()) {
        state.SkipWithError("the virtual PLC did not start");
        return;
    }
    std::vector<std::unique_ptr<RawWatcher>> watchers;
    for (std::int64_t i = 0; i < state.range(0); ++i) {
        watchers.push_back(std::make_unique<RawWatcher>(plc.port()));
        if (!watchers.back()->watch()) {
            state.SkipWithError("a watcher's notifications were not made");
            return;
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the first samples went out
    double cpuPercent = 0;
    double wakeups = 0;
    for (auto _ : state) {
        const auto before = ProcessUse::now();
        const Clock::time_point began = Clock::now();
        std::this_thread::sleep_for(kAtRestWindow);
        const auto after = ProcessUse::now();
        const double took = std::chrono::duration<double>(Clock::now() - began).count();
        if (!before || !after) {
            state.SkipWithError("the process's CPU time cannot be read on this system");
            return;
        }
        cpuPercent = 100 * (after->cpuSeconds - before->cpuSeconds) / took;
        wakeups = (after->switches - before->switches) / took;
        state.SetIterationTime(took);
    }
    state.counters["cpu_percent"] = cpuPercent;
    state.counters["wakeups_per_s"] = wakeups;
}

BENCHMARK(BM_VirtualPlcAtRest)
    ->Name("VirtualPlcAtRest")
    ->ArgName("watchers")
    ->Arg(0)
    ->Arg(1)
    ->Arg(50)
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

}  // namespace
}  // namespace tarsen::bench
