// A link that lives through its PLC's life: owns one AdsWrapper (and, when asked, the stage watch),
// notices when the PLC goes, says why, and brings the link back when the PLC returns.
//
// What counts as lost, while the link is open:
//   - the connection to the router is gone (the client's connection listener or its connection
//     state; 1862, 1864 from any request);
//   - a request got no reply within the time-out (1861): a silent line, as a pulled cable gives;
//   - the PLC program changed or restarted: a new symbol version, or 1809 (stale handles);
//   - the PLC is not in RUN (ReadState gives STOP, config mode or any other state; 1810).
// Each reason comes from what the supervisor saw itself, when it saw it: the code of the request
// that failed (an Open's own, not another thread's), a state it read, a sample that did not come.
// A failure of a request sent before the link's current open is no loss of it. At rest nothing
// else asks the PLC anything, so a thread of the supervisor's own reads the ADS state once every
// `stateReadInterval` (1 s), not while the watch's heartbeat is overdue. With a stage watch on
// notifications, its heartbeat (a cyclic sample every second) shows the line and the program
// alive at no cost: when no sample came for the watch's `silenceLimit` (2.5 s) the link is lost
// at once with 1861 ("the PLC sent nothing"), whatever the reply time-out. A new program is told by
// the PLC's symbol version (0xF008), read at each Open and then followed by an on-change
// notification on the link's connection: no request at rest. A client without ReadState (1793) is
// supervised by its connection and the codes of the link's requests only.
//
// Why an Open failed is told from its own requests: a runtime port not found (6) has the system
// service read (AMS port 10000: 15 is config mode); a connection closed before any reply by a PLC
// that served this run is a PLC restarting or switching to config mode; and a refusal by the PLC
// has the program checked (link/ProgramCheck.h) beside the link, whose sentences then are the
// reason and LinkState::program. AdsWrapper's requests, texts, order and pauses stay as they are.
//
// Recovery (off by default): attempts first `firstRetry` (0.5 s) after the loss, then after twice
// the wait each time, up to `maxRetry` (5 s). After STOP an attempt reads the runtime's state
// (every firstRetry while it lasts; the watch reads on); after a lost or refused connection or a
// runtime not found it first looks at the system beside the link (config mode is read every
// firstRetry) and goes on only once it runs; after a silence it waits for a sign of life and keeps
// the connection that stood through it when it holds. Then Close and Open, until Open gets every
// handle and the PLC is in RUN; the link is open again then, one generation more. Close and Open
// give their usual texts through the link's Error and Message. After a loss on our side of the link
// (1861, 1862, 1864) the link's requests fail at once with that code until the next Open connects
// again, so that neither the host's commands nor the recovery's Close wait out a time-out per
// request on a dead line. Without recovery a loss is reported and the link stays lost until the
// operator opens or closes it.
//
// The operator's open() starts the supervision, also when that Open failed (recovery then tries
// again); close() ends it and closes: a link the operator closed stays closed. Either one, made
// while a recovery attempt runs, waits for that attempt's operation to end (the link's operation
// lock) and drops its result.
//
// Threads. open() and close() run on the caller's thread (the link's texts come on it); the
// host's commands run on the link (link().ButtonUp()) and serialize with the recovery's Close and
// Open through the link's own operation lock. Hosts refuse commands while state() is not Open.
// During a recovery the link's texts come on the prober thread; their subscribers must not call
// open(), close() or stop(). State subscribers are called from a snapshot, with no lock held,
// never on a thread that reads a socket. States are raised one at a time and in order; the thread
// that changes the state while a subscriber runs leaves it to the raising thread, which raises the
// newest state next (a state that a newer one replaced meanwhile is skipped). A subscriber must not
// call stop().
//
// Locks. The link's operation lock comes before the supervisor's own: a request of the link, made
// under the link's lock, tells the supervisor of its code, which takes the supervisor's lock. So
// the supervisor never calls the link, nor waits for a thread that does, while it holds its own.
//
// Shutdown: close() first when the operator's Close is meant, then stop(). stop() lets the prober
// finish the step it is in (a request, or the one operation of a recovery attempt that runs: its
// Close or its Open, with their pauses; requests on a dead line fail at once), ends it, stops the
// stage watch, and then releases the link: Dispose() when the supervisor opened it since its last
// release, so that Close's texts come before stop() returns. After stop() the supervisor is done:
// open() returns false and close() only reports the link closed; neither raises a text.
//
// Lifetime. The subscribers of the link's Error and Message (and of the supervisor's states and
// the watch's readings) must outlive the supervisor, or be removed before it goes: its thread and
// the link's release call them up to the end of stop(). A host that calls close() and stop() in
// its destructor may declare the members its subscribers use before or after the supervisor:
// close() releases the link with Dispose() (Close, and the link marked released), stop() disposes
// a link opened since, and the destruction that follows raises no text. A link that was never
// opened is left to its own final release, which runs Close as AdsWrapper's destructor does (a
// host whose subscribers go first removes them, or closes once). See docs/lifetimes.md.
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
class LineLife;
class ProgramFollower;
class StateReader;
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

struct SupervisorOptions {
    bool recover = false;
    std::chrono::milliseconds stateReadInterval{1000};  // the ADS state is read this often at rest
    // The back-off: the first wait before an attempt, doubled each time up to maxRetry. While the
    // PLC is in STOP or config mode its state is read every firstRetry instead.
    std::chrono::milliseconds firstRetry{500};
    std::chrono::milliseconds maxRetry{5000};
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

    // `router` must outlive this object. The link is made by `makeLink` on a client that forwards
    // to `router` (a host's derived link works as it is); nothing is sent before open().
    LinkSupervisor(ads::RouterClient& router, LinkFactory makeLink, SupervisorOptions options);
    // stop(), which closes a link opened since its last release (its Close's texts go to the
    // subscribers still there); then the link is destroyed, and a link never opened runs Close
    // in its own final release, as AdsWrapper's destructor does. So subscribers that the host's
    // members serve must be gone first: scoped subscriptions declared after those members, or a
    // close() and stop() in the host's destructor (see Lifetime above). Never throws.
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
    // Ends the prober thread, and with it the recovery, and releases the link (see Shutdown
    // above). Safe to call twice; not while open() or close() runs on another thread.
    void stop();

    LinkState state() const;
    void subscribe(StateSink sink) { subscribers_.add(std::move(sink)); }
    void unsubscribe(const StateSink& sink) { subscribers_.remove(sink); }
    // subscribe() as a scoped object: unsubscribes when it goes, before or after the supervisor.
    [[nodiscard]] Subscription subscribeScoped(StateSink sink) {
        return subscribers_.subscribe(std::move(sink));
    }

  private:
    using Clock = std::chrono::steady_clock;
    using Loss = detail::Loss;

    void proberLoop();
    bool openStep(std::unique_lock<std::mutex>& lock, Clock::time_point& nextRead);
    bool lostStep(std::unique_lock<std::mutex>& lock, Clock::time_point& nextRead);
    void enterOpen(std::unique_lock<std::mutex>& lock);
    auto newsSince(std::uint64_t version) const;  // a wait's predicate, with lock_ held
    std::optional<Loss> probe();
    std::optional<Loss> openLink(bool checkAgain);
    void followProgram(bool checkAgain);
    Loss failedOpen();
    // What an attempt came to: open again (with an Open, or the connection found to hold), or
    // still lost.
    struct Outcome {
        std::unique_ptr<Loss> loss;
        bool reopened = true;
    };
    Outcome attempt(const Loss& cause);
    Outcome awaitLife(const Loss& cause);
    std::optional<Loss> revalidate();
    void tellFound(const Loss& found);
    void askState(bool beside);  // with lock_ held
    void noteRead(std::uint64_t ticket, Clock::time_point sentAt, std::int32_t status,
                  std::uint16_t adsState);  // from the state reader's thread
    std::optional<Loss> takeRead();         // with lock_ held
    std::optional<Loss> recheck(const Loss& cause);
    bool abandoned() const;  // the attempt that runs is to take no further step
    void enterLost(std::unique_lock<std::mutex>& lock, Loss loss);
    void noteStatus(std::int32_t status);  // from the link's client, on the requesting thread
    void noteLoss(Loss loss);
    void noteSilence();                                          // from the stage watch's thread
    void noteMismatch(const VariableCheck& check);               // from the stage watch's thread
    void noteNewProgram(std::uint8_t before, std::uint8_t now);  // from the client's thread
    static void onConnectionLost(void* context, std::int32_t status);
    void publish();
    std::chrono::milliseconds retryDelay(unsigned attempt) const;
    void startWatch();
    void stopWatch(bool evenOwn);

    ads::RouterClient& router_;
    const SupervisorOptions options_;
    std::unique_ptr<detail::LineLife> life_;
    std::unique_ptr<detail::SupervisedClient> client_;  // before the link, which talks through it
    std::unique_ptr<detail::LifeNotingClient> watchClient_;  // PortUse::Own: the watch's, noted
    std::unique_ptr<AdsWrapper> link_;
    std::unique_ptr<detail::ProgramFollower> follower_;  // on the link's connection
    std::unique_ptr<detail::StateReader> reader_;
    std::unique_ptr<StageWatch> watch_;
    Subscribers<const LinkState&> subscribers_;
    bool listening_ = false;

    mutable std::mutex lock_;  // guards what follows
    std::condition_variable wake_;
    LinkState state_;
    std::uint64_t version_ = 0;                  // of state_, raised in order
    std::uint64_t epoch_ = 0;                    // one per operator's open() or close()
    std::unique_ptr<Loss> pending_;              // noticed on another thread, for the prober
    std::unique_ptr<Loss> loss_;                 // the last loss, while lost
    bool restartSeen_ = false;                   // since the last open: see LinkState::plcRestarted
    std::optional<std::uint8_t> versionAtOpen_;  // the program's symbol version, when followed
    Clock::time_point lifeFrom_;  // lost to a silence: a sign of life after this ends it
    bool lifeTried_ = false;      // an attempt on a sign of life ran for this loss
    // The reader's latest state read: its ticket, and what it came to while open.
    struct Read {
        Clock::time_point sentAt;
        std::int32_t status = 0;
        std::uint16_t adsState = 0;
    };
    std::uint64_t readTicket_ = 0;
    std::optional<Read> read_;
    bool stopping_ = false;
    bool stopped_ = false;   // stop() ran: the link is released
    bool linkHeld_ = false;  // opened since its last release: stop() disposes it
    // Set by close() and stop(), cleared by open(): ends a program check that runs.
    std::atomic<bool> checkCancel_{false};
    std::thread prober_;

    bool publishing_ = false;  // a thread raises states
    bool republish_ = false;   // the state changed while it did
    std::optional<LinkState> raised_;
    std::mutex stopLock_;
};

}  // namespace tarsen
