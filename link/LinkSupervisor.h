// A link that lives through its PLC's life: owns one AdsWrapper (and, when asked, the stage watch),
// notices when the PLC goes, says why, and brings the link back when the PLC returns.
//
// A host opens with open(), closes with close(), runs its commands on link() while state() is
// Open, and hears of every change of state through subscribe(). Shutdown: close() when the
// operator's Close is meant, then stop(); a host that does both in its destructor may declare its
// members in any order (docs/lifetimes.md). Options are checked at construction: a pause of zero
// or less, a cap below the first pause, a silence limit not longer than the heartbeat throw
// std::invalid_argument naming the option.
//
// One thread changes the supervisor's state: its prober. open() and close() run the link's Open
// and Close on the caller's thread (their texts come there) and post their steps to the prober;
// every other thread posts what it noticed. What counts as lost, the recovery and its back-off,
// the threads and the lock order: docs/recovery.md and docs/design.md.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ads/RouterClient.h"
#include "link/AdsWrapper.h"
#include "link/Callback.h"
#include "link/PortUse.h"
#include "link/StageWatch.h"

namespace tarsen {

namespace detail {
class SupervisedClient;
class LifeNotingClient;
class RecoveryPolicy;
class RequestPace;
class PacedClient;
class SupervisorEvents;
struct SupervisorEvent;
struct OpenResult;
struct AttemptResult;
template <class State>
class StatePublisher;
class LineLife;
class ProgramFollower;
class StateReader;
struct HandleRead;
struct Loss;
}  // namespace detail

enum class LinkPhase { Closed, Opening, Open, Lost, Closing };
// "closed", "opening", "open", "lost", "closing".
const char* phaseName(LinkPhase phase) noexcept;
[[deprecated("use phaseName")]] inline const char* nameOf(LinkPhase phase) noexcept {
    return phaseName(phase);
}

struct LinkState {
    LinkPhase phase = LinkPhase::Closed;
    // Lost, and Opening during a recovery: why the link was lost, in words, with the code.
    std::string reason;
    std::int32_t status = 0;     // the status code behind the loss, 0 when it was the ADS state
    std::uint16_t adsState = 0;  // the ADS state behind the loss, when it was one
    // Lost with recovery: the attempt that comes next, and when (Opening: the attempt that
    // runs). 0 and none without recovery.
    unsigned attempt = 0;
    std::optional<std::chrono::steady_clock::time_point> nextAttempt;
    // One more with each Open that the supervisor runs (the operator's and each recovery's);
    // 0 before the first. The stage watch's readings carry the generation they were read on.
    std::uint64_t generation = 0;
    // What the latest program check found that does not fit, one sentence per variable (see
    // link/ProgramCheck.h): after a failed Open, after a new program, and from the stage watch
    // when a value did not fit. Empty when all fit or nothing was checked; an Open that got every
    // handle clears it.
    std::vector<std::string> program;
    // The PLC was restarted or its program loaded again since the link's previous open (or may
    // have been: the connection to it was lost, or it was in config mode), so values taught
    // before may be gone until the PLC's own are read back. Set from the first sign on, and on
    // the Open that follows; false on the first open and after a STOP or a silent line that kept
    // the program.
    bool plcRestarted = false;
    // The program check's sentence for the target variable when it does not fit what the link
    // writes (another type or size), known after an Open once per symbol version: a jog would
    // write no target the PLC takes, so hosts refuse jogs with this sentence while it is set.
    std::string targetUnfit;
    // Lost, and Opening during a recovery: the Error texts that the recovery's latest Close
    // raised (releasing handles on a PLC that went or restarted). They are the recovery's, shown
    // under the loss they belong to, never as its reason; an open or the operator's open() or
    // close() clears them.
    std::vector<std::string> recoveryTexts;

    // Lost, or a recovery attempt runs: the PLC or the way to it went, and `reason` says why.
    bool lostOrRecovering() const {
        return phase == LinkPhase::Lost || (phase == LinkPhase::Opening && attempt > 0);
    }

    bool operator==(const LinkState&) const = default;
};

// A reading of the stage watch that a host may act on (a jog's direction): of the link's current
// generation, while the link is open, or while it is lost to STOP (the PLC still answers and the
// stage stands).
struct LiveSample {
    StageSample sample;
    bool inStop = false;  // lost to STOP: the position is the PLC's, but nothing moves
};

// What a reading of the stage watch is worth to a host, by the link's state.
enum class ReadingWorth {
    Live,    // of the current generation, the link open
    InStop,  // of the current generation, the link lost to STOP: the PLC's position, nothing moves
    Held,    // of the current generation, the link neither open nor in STOP (or never opened)
    Stale,   // of a generation before the current one: read before a loss or a new Open
};
ReadingWorth worthOf(const StageSample& sample, const LinkState& state) noexcept;

// A reading as the supervisor relays it to hosts: the watch's sample (with the reason of a value
// not read) and its worth by the link's state as it came.
struct LinkReading {
    StageSample sample;
    ReadingWorth worth = ReadingWorth::Held;

    // Live or in STOP: the position is where the stage is.
    bool current() const noexcept {
        return worth == ReadingWorth::Live || worth == ReadingWorth::InStop;
    }
};

struct SupervisorOptions {
    bool recover = false;
    std::chrono::milliseconds stateReadInterval{1000};  // the ADS state is read this often at rest
    // The back-off: the first wait before an attempt, doubled each time up to maxRetry. While the
    // PLC is in STOP or config mode its state is read every firstRetry instead.
    std::chrono::milliseconds firstRetry{500};
    std::chrono::milliseconds maxRetry{5000};
    // A link lost again within this time after a recovery opened it is the same outage: the
    // back-off goes on growing instead of starting from firstRetry again.
    std::chrono::milliseconds resetBackoffAfter{30000};
    // What the link, the supervisor and the stage watch send, counted together whatever the PLC
    // does: at most maxRequests in any requestWindow, and at most maxConnections connection
    // attempts in any connectionWindow. A call beyond that waits for room.
    unsigned maxRequests = 80;
    std::chrono::milliseconds requestWindow{1000};
    unsigned maxConnections = 4;
    std::chrono::milliseconds connectionWindow{5000};
    // The stage watch: none, on the link's client (PortUse::Shared, the direct link), or on a
    // client of its own (PortUse::Own).
    std::optional<PortUse> watch;
    ads::RouterClient* watchRouter = nullptr;  // PortUse::Own: its client, which outlives this
    StageWatch::Options watchOptions;
};

class LinkSupervisor {
  public:
    using LinkFactory = std::function<std::unique_ptr<AdsWrapper>(ads::RouterClient&)>;
    using StateSink = Callback<const LinkState&>;
    using ReadingSink = Callback<const LinkReading&>;

    // `router` must outlive this object. The link is made by `makeLink` on a client that forwards
    // to `router` (a host's derived link works as it is); nothing is sent before open().
    LinkSupervisor(ads::RouterClient& router, LinkFactory makeLink, SupervisorOptions options);
    // stop(), which closes a link opened since its last release (its Close's texts go to the
    // subscribers still there); then the link is destroyed, and a link never opened runs Close
    // in its own final release, as AdsWrapper's destructor does. So subscribers that the host's
    // members serve must be gone first: scoped subscriptions declared after those members, or a
    // close() and stop() in the host's destructor (docs/lifetimes.md). Never throws.
    ~LinkSupervisor();
    LinkSupervisor(const LinkSupervisor&) = delete;
    LinkSupervisor& operator=(const LinkSupervisor&) = delete;

    AdsWrapper& link() noexcept { return *link_; }
    // The stage watch, when the options asked for one.
    StageWatch* watch() noexcept { return watch_.get(); }
    // The watch's latest reading when a host may act on it (see LiveSample); nothing otherwise:
    // no watch, no reading of the current generation yet, or the link not open (nor in STOP).
    std::optional<LiveSample> liveSample() const;

    // The operator's Open: runs the link's Open, then supervises it. True when the link is open.
    bool open();
    // The operator's Close: ends the supervision (and the recovery: an attempt that runs, an Open
    // among them, is ended and its result dropped), stops the stage watch, and releases the link
    // with Dispose(), which runs its Close. The link stays closed; open() opens it again. Possible
    // in every phase, `opening` included.
    void close();
    // Lets the recovery finish the step it is in, ends the supervisor's threads, and releases
    // the link with Dispose(): Close's texts come before it returns, never after. Safe to call
    // twice; not while open() or close() runs on another thread.
    void stop();

    LinkState state() const;
    // True on the thread that raises the link's texts while a recovery's Close runs: an Error
    // text raised then is the recovery's (LinkState::recoveryTexts), not the operator's failure.
    bool raisingRecoveryText() const noexcept {
        return std::this_thread::get_id() == recoveryClose_.load();
    }
    void subscribe(StateSink sink) { subscribers_.add(std::move(sink)); }
    void unsubscribe(const StateSink& sink) { subscribers_.remove(sink); }
    // subscribe() as a scoped object: unsubscribes when it goes, before or after the supervisor.
    [[nodiscard]] Subscription subscribeScoped(StateSink sink) {
        return subscribers_.subscribe(std::move(sink));
    }

    // The watch's readings with their worth, from the watch's thread (as StageWatch::subscribe).
    void subscribeReadings(ReadingSink sink) { readers_.add(std::move(sink)); }
    void unsubscribeReadings(const ReadingSink& sink) { readers_.remove(sink); }
    [[nodiscard]] Subscription subscribeReadingsScoped(ReadingSink sink) {
        return readers_.subscribe(std::move(sink));
    }

  private:
    using Clock = std::chrono::steady_clock;
    using Loss = detail::Loss;
    using Event = detail::SupervisorEvent;
    using OpenResult = detail::OpenResult;
    using Outcome = detail::AttemptResult;
    struct Job;  // an attempt handed to the worker

    // The prober's work.
    void proberLoop();
    Clock::time_point nextWake() const;
    void apply(Event& event);
    void applyOperator(Event& event);
    void applyLoss(Event& event);
    void applyNewProgram(const Event& event);
    void applyRead(const Event& event);
    void staleAtRest(std::optional<std::uint8_t> version);
    void openTick();
    std::optional<detail::HandleRead> restartCheck();
    void lostTick();
    bool onProberThread() const { return std::this_thread::get_id() == prober_.get_id(); }
    void startAttempt();
    void applyAttempt(Event& event);
    // The recovery's worker: runs the attempts that the prober hands it.
    void workerLoop();
    Outcome attempt(const Job& job);
    std::optional<Outcome> awaitLife(const Job& job, Loss& reopen);
    std::optional<Loss> revalidate(std::uint64_t programNewsSince);
    std::optional<Loss> recheck(const Loss& cause);
    std::optional<Loss> staleSinceOpen();
    std::optional<Loss> readByHandle(std::uint32_t handle, std::uint32_t width);
    bool programNews(std::uint64_t since) const;
    void postFound(const Loss& found);
    void tellFound(const Loss& found);
    void askState(bool beside, std::uint64_t ticket);
    void enterLost(Loss loss, bool ofAttempt);
    void enterOpen(const OpenResult* opened);
    void publish();
    bool abandoned() const;  // the attempt that runs is to take no further step

    // On the thread that opens (the caller's or the prober).
    OpenResult openLink(std::uint64_t generation, bool checkAgain);
    void followProgram(OpenResult& result, bool checkAgain);
    Loss failedOpen();
    std::optional<Loss> probe();
    void makeWatch();
    void startWatch();
    void stopWatch(bool evenOwn);

    // On the other threads: what they noticed, posted.
    void post(Event event);
    void postAndWait(Event event);
    void noteStatus(std::int32_t status);  // from the link's client, on the requesting thread
    void noteSilence();                    // from the stage watch's thread
    void noteMismatch(const VariableCheck& check);
    void followOnWatch(const ads::AmsAddr& runtime);             // from the watch's thread
    void noteNewProgram(std::uint8_t before, std::uint8_t now);  // from the client's thread
    static void onConnectionLost(void* context, std::int32_t status);

    ads::RouterClient& router_;
    const SupervisorOptions options_;
    std::unique_ptr<detail::LineLife> life_;
    std::unique_ptr<detail::RequestPace> pace_;
    std::unique_ptr<detail::PacedClient> pacedLink_;    // router_, paced
    std::unique_ptr<detail::PacedClient> pacedWatch_;   // PortUse::Own: the watch's, paced
    std::unique_ptr<detail::SupervisedClient> client_;  // before the link, which talks through it
    std::unique_ptr<detail::LifeNotingClient> watchClient_;  // PortUse::Own: the watch's, noted
    std::unique_ptr<AdsWrapper> link_;
    // On the watch's own connection, else on the link's.
    std::unique_ptr<detail::ProgramFollower> follower_;
    std::unique_ptr<detail::StateReader> reader_;
    std::unique_ptr<StageWatch> watch_;
    Subscribers<const LinkState&> subscribers_;
    Subscribers<const LinkReading&> readers_;
    void relayReading(const StageSample& sample);
    std::unique_ptr<detail::StatePublisher<LinkState>> publisher_;
    std::unique_ptr<detail::SupervisorEvents> events_;
    bool listening_ = false;

    // Shared with the callers: each written by one side only, or atomic.
    std::atomic<std::uint64_t> epochs_{0};       // one per operator's open() or close()
    std::atomic<std::uint64_t> openedEpoch_{0};  // the prober: the last open() that opened
    std::atomic<std::uint64_t> generation_{0};   // the prober: of the Open that runs or ran
    std::atomic<bool> stopping_{false};
    // Set by close() and stop(), cleared by open(): ends a program check that runs.
    std::atomic<bool> checkCancel_{false};
    std::atomic<std::thread::id> recoveryClose_{};  // the worker, while its Close runs
    std::atomic<bool> stopped_{false};              // stop() ran: the link is released
    std::atomic<bool> linkHeld_{false};  // opened since its last release: stop() disposes it
    mutable std::mutex versionLock_;     // guards versionAtOpen_ (the prober's) and targetChecked_
    std::optional<std::uint8_t> versionAtOpen_;  // the program's symbol version, when followed
    std::optional<std::uint8_t> targetChecked_;  // the version whose target was checked
    std::mutex stopLock_;

    // The prober's own: nobody else reads or writes them.
    LinkState work_;
    std::uint64_t epoch_ = 0;  // the operator's open() or close() in force
    std::unique_ptr<detail::RecoveryPolicy> policy_;
    struct Losses;  // the last loss while lost, and a loss seen since the Open that runs began
    std::unique_ptr<Losses> losses_;
    Clock::time_point openBegan_{};
    bool restartSeen_ = false;    // since the last open: see LinkState::plcRestarted
    Clock::time_point lifeFrom_;  // lost to a silence: a sign of life after this ends it
    bool lifeTried_ = false;      // an attempt on a sign of life ran for this loss
    std::uint64_t readTicket_ = 0;
    bool attemptRunning_ = false;
    bool publishedOpen_ = false;  // the state last published said open
    Clock::time_point nextRead_{};
    std::atomic<std::uint64_t> programNews_{0};  // the prober: new programs and stale handles
    std::thread prober_;

    std::mutex workLock_;  // guards job_; taken alone
    std::condition_variable workWake_;
    std::unique_ptr<Job> job_;
    std::thread worker_;
};

}  // namespace tarsen
