// The router client that a supervised link talks through. It forwards every call to the real
// client and tells the supervisor of each failure code that a request of another thread got.
//
// Evidence, for reasons that belong to their failure: the code of the last failure of the thread
// that asked for it (an Open's own, not a command's of another thread), whether the connection
// closed before it gave any reply and whether an earlier one had served us; every reply and
// every notification's sample is a sign that the line lives (link/detail/LineLife.h). A failure
// of a request sent before the link's current open (markOpened()) belongs to the link as it was
// then, such as a read that went out into a silence that the recovery has seen end since: it is
// returned as it is, but it is no loss of this link (the supervisor is not told, nothing fails
// fast after it).
//
// Fail fast: after a failure on our side of the link (ads::isLinkFailure: 1861, 1862, 1864) it
// answers every request at once with that code, without the real client, until the next
// AdsPortOpen: on a dead line each would only wait out its time-out.
//
// Overtaken: an operator's open or close overtook the recovery attempt that runs. Its Open, if it
// gets that far, gets no port and is halted from there: every call it makes on the prober thread
// gets 1856 at once, until the prober's next round. A link the operator closed is not opened
// again behind the operator's back. The port open is where the Open holds the link's operation
// lock, so an operator's Close comes after it or the Open stops there. That halted Open is the
// one source of 1856 in the link's texts (docs/status-codes.md); a stop() halts nothing.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "ads/Status.h"
#include "link/Callback.h"
#include "link/detail/ForwardingClient.h"
#include "link/detail/LineLife.h"

namespace tarsen::detail {

class SupervisedClient final : public ForwardingClient {
  public:
    using FailureSink = Callback<std::int32_t>;

    // `inner` and `life` must outlive this object. `onFailure` hears of every code other than 0
    // of a request made on another thread than the supervisor's own, on the requesting thread,
    // unless it was a time-out that a later sign of life overtook.
    SupervisedClient(ads::RouterClient& inner, FailureSink onFailure, LineLife& life)
        : ForwardingClient(inner, life), onFailure_(std::move(onFailure)), life_(life) {}

    // The supervisor's own threads: their failures are told to nobody.
    void setProber(std::thread::id id) { prober_ = id; }
    void setReader(std::thread::id id) { reader_ = id; }
    bool onProber() const { return std::this_thread::get_id() == prober_.load(); }
    void halt(bool on) { halted_ = on; }
    void beginAttempt() { overtaken_ = false; }
    void overtakeAttempt() { overtaken_ = true; }
    bool attemptOvertaken() const { return overtaken_; }
    // From now on every request fails at once with `status`, until the next AdsPortOpen.
    void failFast(std::int32_t status) { down_ = status; }
    bool failingFast() const { return down_ != ads::status::NoError; }
    // From now on the calling thread's failures are kept as evidence (lastFailure(),
    // closedUnanswered()); those of other threads are not.
    void beginEvidence();
    // The code of the evidence thread's last failed request since beginEvidence().
    std::int32_t lastFailure() const { return lastFailure_; }
    // Whether that thread's last failure was a connection that closed before any reply on it.
    bool closedUnanswered() const { return closedUnanswered_; }
    // Whether any connection of this client ever gave a reply: the PLC served us in this run.
    bool servedBefore() const { return served_; }
    // The address of the link's handle requests: where it reaches the PLC.
    std::optional<ads::AmsAddr> address() const;
    // One handle that the link holds, and the width of its variable's value: a read by it tells
    // whether the link's handles still hold (1809 once the program changed).
    struct HeldHandle {
        std::uint32_t handle = 0;
        std::uint32_t width = 0;
    };
    std::optional<HeldHandle> heldHandle() const;
    // The first handle that the evidence thread got since beginEvidence(): made before all the
    // others of an Open, so the first to go stale when the program changes while it runs.
    std::optional<HeldHandle> firstHandle() const;
    // The link is open from now on: failures of requests sent before are not its own.
    void markOpened() { openedAt_ = Clock::now().time_since_epoch().count(); }
    // Whether a request sent at `sentAt` went out before the link's current open.
    bool beforeOpen(std::chrono::steady_clock::time_point sentAt) const {
        return sentAt.time_since_epoch().count() < openedAt_.load();
    }
    // The real client, for the supervisor's requests beside the link: they neither fail fast nor
    // are told as failures.
    ads::RouterClient& beside() noexcept { return inner_; }

    std::int32_t AdsPortOpen() override;
    std::int32_t AdsPortClose() override;
    std::int32_t AdsGetLocalAddress(ads::AmsAddr* addr) override;
    // Notes the address and the handle of the link's handle requests.
    std::int32_t AdsSyncReadWriteReq(const ads::AmsAddr* addr, std::uint32_t group,
                                     std::uint32_t offset, std::uint32_t readLength, void* readData,
                                     std::uint32_t writeLength, const void* writeData) override;

  private:
    using Clock = std::chrono::steady_clock;
    bool onOwnThread() const {
        const auto self = std::this_thread::get_id();
        return self == prober_.load() || self == reader_.load();
    }
    bool haltedHere() const { return halted_ && onProber(); }

    // Where a call's answer comes from: the PLC, or this host alone (the local address), whose
    // success is no sign that the PLC lives or served us.
    enum class Answerer { Plc, ThisHost };

    template <class Call>
    std::int32_t guarded(Call call, Answerer answerer = Answerer::Plc) {
        if (haltedHere()) return ads::status::ClientError;
        if (const std::int32_t down = down_; down != ads::status::NoError) return down;
        const Clock::time_point sentAt = Clock::now();
        const std::int32_t status = call();
        return judged(status, sentAt, answerer);
    }
    std::int32_t judged(std::int32_t status, Clock::time_point sentAt, Answerer answerer);
    std::int32_t request(Request call) override { return guarded(call); }

    const FailureSink onFailure_;
    LineLife& life_;
    std::atomic<std::thread::id> prober_{};
    std::atomic<std::thread::id> reader_{};
    std::atomic<bool> halted_{false};
    std::atomic<bool> overtaken_{false};
    std::atomic<std::int32_t> down_{ads::status::NoError};
    std::atomic<std::thread::id> evidenceThread_{};
    std::atomic<std::int32_t> lastFailure_{ads::status::NoError};
    std::atomic<bool> closedUnanswered_{false};
    std::atomic<bool> repliedHere_{false};  // a reply came on the connection that stands
    std::atomic<bool> served_{false};
    std::atomic<std::chrono::steady_clock::rep> openedAt_{0};
    mutable std::mutex lock_;              // guards what follows
    std::optional<ads::AmsAddr> address_;  // of the link's last handle request
    std::optional<HeldHandle> held_;       // of the link's last handle request that succeeded
    std::optional<HeldHandle> first_;      // of the evidence thread's first since it began
};

}  // namespace tarsen::detail
