// The live view of the stage: the position (GVL_VISU.grPosPin1X and grPosPin1Y), whether it
// moves (the four move flags) and the PLC's target, on device notifications "on change", with a
// heartbeat on one of them every second. It never writes a PLC variable.
//
// A host subscribes to the readings (from the watch's own thread, never with a lock held that a
// call of this class takes) and starts it; each reading says its age (the PLC's time stamp, when
// it arrived, the link's generation) and, per group, the code that kept a value from being read.
// No value read before a lost connection, a stop or a new generation is given again as live.
// Options are checked at construction (std::invalid_argument names the option). Subscribers and
// sinks must outlive the watch or be removed before it goes: none is called once stop() returns.
//
// The connection (link/PortUse.h), the silence, polling when notifications are refused, values
// and samples that do not fit, and the back-off of starting over: docs/recovery.md, "The stage
// watch".
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "ads/RouterClient.h"
#include "link/Callback.h"
#include "link/PortUse.h"
#include "link/ProgramCheck.h"

namespace tarsen {

// What the watch knows of the stage. Each group has its own status: a move flag that cannot be
// read does not hide the position.
struct StageSample {
    std::int32_t positionStatus = 0;  // 0, or the code that kept X or Y from being read
    // The client's account of the failure behind positionStatus, taken on the watch's thread as
    // that request failed; empty when the position was read or the client said nothing.
    std::string positionReason;
    float x = 0.0F;
    float y = 0.0F;
    std::int32_t flagsStatus = 0;  // 0, or the code that kept a move flag from being read
    bool moving = false;           // valid when flagsStatus is 0
    std::int32_t targetStatus = 0;
    float target = 0.0F;
    // The PLC refused notifications: values are read every poll interval. `refusal` is its code.
    bool polled = false;
    std::int32_t refusal = 0;
    // The PLC's time stamp of the newest value in this reading, as its notification carried it
    // (FILETIME: 100 ns units since 1601-01-01 UTC); 0 when none of its values came by
    // notification on this connection (a polled reading, or the reads that start a connection).
    std::uint64_t plcTime = 0;
    // When its newest value arrived here (or, for a reading of failures only, when it was made).
    std::chrono::steady_clock::time_point receivedAt{};
    // The link's generation it was read on (see StageWatch::setGeneration).
    std::uint64_t generation = 0;

    bool positionKnown() const noexcept { return positionStatus == 0; }
    // Whether two readings say the same of the stage and of where it was read, whatever their age.
    bool sameContent(const StageSample& other) const noexcept;
    bool operator==(const StageSample&) const = default;
};

class StageWatch {
  public:
    struct Options {
        std::int32_t adsPort = 851;
        std::chrono::milliseconds cycle{10};          // the PLC checks for a change this often
        std::chrono::milliseconds pollInterval{100};  // without notifications
        // Starting over (see above) waits this long the first time, twice as long each time
        // after, up to maxRetry: the supervisor's back-off.
        std::chrono::milliseconds firstRetry{500};
        std::chrono::milliseconds maxRetry{5000};
        std::chrono::milliseconds heartbeat{1000};  // the cycle of the cyclic notification
        // No sample for this long, while on notifications, is silence (a few heartbeats missed).
        std::chrono::milliseconds silenceLimit{2500};
    };
    using ReadingSink = Callback<const StageSample&>;
    // Told of every status code that a request of the watch got, other than 0, from the watch's
    // thread (the supervisor hears of a stale program or a lost connection this way).
    using StatusSink = std::function<void(std::int32_t status)>;
    // Told once per silence (see above), from the watch's thread, before its check read.
    using SilenceSink = std::function<void()>;
    // Told once per variable and connection of a value that does not fit (see above), from the
    // watch's thread, with the program check of that variable; its sentence says what a person
    // reads (when the PLC describes the variable as fitting, what came instead).
    using MismatchSink = std::function<void(const VariableCheck&)>;

    // `router` must outlive this object. Makes no call before start().
    StageWatch(ads::RouterClient& router, PortUse use, Options options);
    StageWatch(ads::RouterClient& router, PortUse use) : StageWatch(router, use, Options{}) {}
    // stop(). Never throws.
    ~StageWatch();
    StageWatch(const StageWatch&) = delete;
    StageWatch& operator=(const StageWatch&) = delete;

    void subscribe(ReadingSink sink) { readers_.add(std::move(sink)); }
    void unsubscribe(const ReadingSink& sink) { readers_.remove(sink); }
    // subscribe() as a scoped object: unsubscribes when it goes, before or after the watch.
    [[nodiscard]] Subscription subscribeScoped(ReadingSink sink) {
        return readers_.subscribe(std::move(sink));
    }
    // Before start(): where the codes go (see StatusSink).
    void onStatus(StatusSink sink) { statusSink_ = std::move(sink); }
    // Before start(): who hears of a silence.
    void onSilence(SilenceSink sink) { silenceSink_ = std::move(sink); }
    // Before start(): who hears of a variable that does not fit.
    void onMismatch(MismatchSink sink) { mismatchSink_ = std::move(sink); }
    // What a host keeps on the watch's connection beside it (the program's follower): `up` once
    // a connection stands (handles, notifications and first values made), with the runtime's
    // address; `down` before it goes, while its requests may still go out. Both on the watch's
    // thread, with no lock held, `down` only after an `up`.
    struct ConnectionHooks {
        std::function<void(const ads::AmsAddr& runtime)> up;
        std::function<void()> down;
    };
    // Before start().
    void onConnection(ConnectionHooks hooks) { hooks_ = std::move(hooks); }
    const Options& options() const noexcept { return options_; }

    // Starts the thread that connects and watches; does nothing when it runs.
    void start();
    // Deletes the notifications, releases the handles (closes an own port) and ends the thread.
    // Returns within one time-out of the router client. Safe to call when stopped.
    void stop();
    // Asks the thread to end and returns at once; stop() then waits for it. So that a host can
    // end several things within one time-out.
    void requestStop();
    // Makes handles and notifications anew (after the PLC restarted or the connection came back),
    // at once.
    void restart();

    // The latest reading goes out once more at the watch's next turn, even when nothing in it
    // changed: what it is worth to a host may have (the link became open).
    void raiseAgain();

    // The link's generation: the supervisor gives one more with each Open. Readings from then
    // on carry it, and every value in them came after this call (the watch reads them all again
    // at once over a connection that stands).
    void setGeneration(std::uint64_t generation);

    // The latest reading of the current generation: nothing after start(), setGeneration() or a
    // lost connection until the next reading, which holds only values that came after (or, when
    // nothing can be read, no value and the codes of why). Its time fields are the newest, also
    // when a sample brought no other change (subscribers are raised only for a change).
    std::optional<StageSample> last() const;
    bool running() const;
    // Whether a connection of the watch stands (handles, notifications and first values made, the
    // host told through `up`) with nothing asked since that makes it start anew: false from a
    // restart() or a lost connection on, until the connection made after it stands. So that a host
    // knows when what it sees comes from the watch's notifications again after a restart.
    bool connectionStands() const;
    // How often the watch started over on its own since it was made, each time after its wait.
    std::uint64_t attempts() const;

  private:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t kCount = 7;
    struct Slot {
        std::uint32_t handle = 0;
        std::uint32_t notification = 0;
        bool hasNotification = false;
        std::uint8_t bytes[4] = {};
        std::int32_t status = ads::status::NoError;
        std::uint64_t stamp = 0;  // the PLC's time stamp of the value; 0 when read by handle
        Clock::time_point arrivedAt{};
        bool misfit = false;        // its value did not fit, on this connection
        bool sampleMisfit = false;  // a sample of its notification did not fit
        bool told = false;          // and the host heard of it
    };
    // What other threads asked for, taken at the top of each turn of the watch's thread.
    struct Turn {
        bool lost = false;     // the client's listener told of a lost connection
        bool restart = false;  // the host's restart()
        bool refresh = false;  // a new generation
        bool again = false;    // the host's raiseAgain()
        std::uint64_t generation = 0;
        std::uint64_t connection = 0;
    };
    // Starting over on its own: what goes, and the code its readings show while it waits.
    struct StartOver {
        bool release = false;  // the connection stands: give the PLC back what it holds for us
        std::int32_t status = ads::status::NoError;
    };

    void loop();
    Turn takeTurn();  // with lock_ held
    void act(const Turn& turn);
    void waitForNext(std::unique_lock<std::mutex>& lock);
    void takeDelivered();  // with lock_ held
    void startOver(StartOver why);
    void settle();
    bool ownConnectionDown();
    void connect();
    void failConnect(std::int32_t status);
    void disconnect(bool release);
    void releaseAll();
    std::int32_t noted(std::int32_t status);
    std::int32_t makeHandles();
    std::int32_t addNotifications();
    std::int32_t addHeartbeat();
    void fallBackToPolling(std::int32_t refusal);
    bool samplesDropped();
    std::int32_t addNotification(std::size_t context, std::uint32_t handle,
                                 const ads::NotificationSettings& settings, std::uint32_t* id);
    void deleteNotification(Slot& slot);
    void deleteNotifications();
    void readAll();
    void dropDeliveredBefore(std::size_t slot, Clock::time_point asked);
    void markMisfit(std::size_t slot, std::int32_t status);
    void dropMisfitNotifications();
    Clock::time_point silenceDue() const;  // with lock_ held
    void checkSilence();
    void tellMismatches();
    static void onNotification(void* context, const ads::Notification& notification);
    static void onConnectionLost(void* context, std::int32_t status);
    void publish(const Turn& turn);
    StageSample sample() const;

    ads::RouterClient& router_;
    const PortUse use_;
    const Options options_;
    Subscribers<const StageSample&> readers_;
    StatusSink statusSink_;
    SilenceSink silenceSink_;
    MismatchSink mismatchSink_;
    ConnectionHooks hooks_;

    // Touched by the watch's thread only, outside the lock.
    std::array<Slot, kCount> slots_{};
    bool portOpen_ = false;
    bool connected_ = false;
    bool upTold_ = false;  // hooks_.up was called for this connection
    std::optional<ads::AmsAddr> addr_;
    bool polled_ = false;
    std::int32_t refusal_ = 0;
    bool listening_ = false;
    std::optional<std::size_t> heartbeatSlot_;  // the slot of the cyclic notification
    std::uint32_t heartbeat_ = 0;
    std::optional<StartOver> pending_;  // found on this turn, done at its end
    unsigned failures_ = 0;             // starts over since a connection last stood
    Clock::time_point retryAt_{};       // not connected: the next try
    std::optional<Clock::time_point> connectedAt_;
    Clock::time_point nextPoll_{};
    // The latest failed request of the watch's thread: its code and the client's account of it.
    std::int32_t failedStatus_ = 0;
    std::string failedReason_;
    bool misfitSample_ = false;      // a slot's sample of another width was taken (under lock_ too)
    std::uint64_t droppedSeen_ = 0;  // the client's samples too long, as last looked at
    unsigned answeredSilences_ = 0;  // silences in a row whose check read was answered

    struct SinkContext {
        StageWatch* watch;
        std::size_t slot;
    };
    // One per slot for its notification on change, then one per slot for the heartbeat.
    std::array<SinkContext, 2 * kCount> contexts_{};

    mutable std::mutex controlLock_;  // start and stop, one at a time
    mutable std::mutex lock_;         // guards what follows
    std::condition_variable wake_;
    bool stopping_ = false;
    bool lost_ = false;
    bool restartAsked_ = false;
    bool refresh_ = false;
    bool raiseAgain_ = false;
    bool standing_ = false;  // see connectionStands()
    std::uint64_t generation_ = 0;
    std::uint64_t connection_ = 0;  // one more with each loss the client's listener told
    // What the client's thread delivered since the watch's thread last looked.
    bool changed_ = false;
    struct Delivered {
        bool arrived = false;
        bool wrongWidth = false;  // a sample of another width came
        std::array<std::uint8_t, 4> bytes{};
        std::uint64_t stamp = 0;
        Clock::time_point at{};
    };
    std::array<Delivered, kCount> delivered_{};
    std::optional<StageSample> last_;
    std::uint64_t attempts_ = 0;
    bool onNotifications_ = false;  // connected, with a heartbeat: silence counts
    bool silenceTold_ = false;      // this silence was told already
    Clock::time_point lastSampleAt_{};
    std::thread thread_;
};

}  // namespace tarsen
