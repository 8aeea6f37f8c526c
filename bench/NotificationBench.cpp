// Device notifications through the router client: from the moment a server sends one to the
// moment its sink runs (the client's watcher reads it while idle, its delivering thread calls the
// sink), with the heap allocations the whole process makes per notification delivered.
//
// The server is bare: it answers port connect and the add, and then sends one notification each
// time the benchmark asks, noting the time of its send.
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "ads/TcpRouterClient.h"
#include "ads/detail/Frame.h"
#include "ads/detail/Socket.h"
#include "bench/Counters.h"
#include "bench/Servers.h"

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

}  // namespace
}  // namespace tarsen::bench
