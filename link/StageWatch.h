// The live view of the stage, on device notifications: the position (GVL_VISU.grPosPin1X and
// grPosPin1Y), the four move flags (gbMoveY_FW, gbMoveY_BW, gbMoveX_BW, gbMoveX_FW: any of them
// TRUE means an axis moves or is about to) and the target (grTargetPosition, so that a panel shows
// the PLC's target after a reload). It never writes a PLC variable.
//
// Each variable gets a handle and a notification "on change" checked every 10 ms; the PLC sends a
// value only when it changed. One variable (X, or the first of the others whose value fits) has
// one more notification, sent every second whether it changed or not: a heartbeat. At rest nothing
// else comes, and without it a restarted PLC program (its notifications end, its ADS state stays
// RUN) or a silent line (a pulled cable) would look just like a stage that does not move. When no
// sample of any notification came for `silenceLimit` the watch tells its host (onSilence) and
// reads the heartbeat's variable once by its handle: a stale handle (1809) or an answer makes
// handles and notifications anew, a time-out keeps them. When the PLC refuses notifications (1793
// service not supported, 1811 transmission mode not supported, or any code of its own; or its
// answers to them do not fit, 1876) the watch reads the values every `pollInterval` instead,
// whatever the replies, and says so in every reading (`polled`, with the code of the refusal).
// In STOP the PLC still answers reads and sends notifications: the watch reads on.
//
// Lifetime: subscribers must outlive the watch, or be removed before it goes; its readings come up
// to the end of stop() (docs/lifetimes.md).
//
// Readings go to subscribers, from the watch's own thread (never from the router client's thread
// that delivers the notifications, nor with a lock held that a call of this class takes). Each
// says its age: the PLC's time stamp of its newest value, when that arrived here, and the link's
// generation it was read on. No value read before a lost connection, a stop or a new generation
// is ever given again as live.
//
// The connection, chosen at construction (link/PortUse.h):
//   - PortUse::Own: a router client of its own (a second TcpRouterClient to the same router); the
//     watch opens and closes its port, notices a lost connection and connects again (after its
//     wait, below).
//   - PortUse::Shared: the link's router client over the direct link. Its notifications travel
//     on the link's connection, so it runs only while the link is open: the host (the
//     supervisor) starts it after Open and stops it before Close, and restart()s it after a
//     reconnect. It never opens or closes that port.
//
// Handles. They are made once per connection and kept while it stands: a read that times out
// keeps them and the next read uses them again. They are made anew only when the connection was
// lost (the PLC dropped them with it: nothing is released) or when the PLC says they are stale
// (1809, a changed or restarted PLC program: the old ones are released first). stop() deletes the
// notifications and releases the handles.
//
// Starting over. Every path by which the watch drops what it made and makes it again on its own
// (a connection that failed or was lost, stale handles, a silent PLC that still answers) first
// waits: `firstRetry` (0.5 s) the first time, twice as long each time after, up to `maxRetry`
// (5 s), as the supervisor's recovery does; a connection that stood for `maxRetry` starts the
// wait from the beginning again. Each time counts in attempts(). While it waits, its readings say
// why nothing is read (each status holds the code) and carry no value. The host's restart() and
// start() do not wait: the host's own recovery paces them.
//
// Values that do not fit. A variable whose reply has another length than its type (1876 from our
// client), or that the PLC refuses for its size (1797), keeps its handle and the connection: its
// status holds that code, it is not asked again on that connection, and the host is told once
// (onMismatch) with the program check of that variable (one request: link/ProgramCheck.h). The
// other variables are read on.
//
// Lifetimes: `router`, the subscribers and the sinks must outlive the watch, or be removed (and
// the watch stopped) before they go; once stop() returns, none of them is called.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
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
    // Before start(): where the codes go (see StatusSink).
    void onStatus(StatusSink sink) { statusSink_ = std::move(sink); }
    // Before start(): who hears of a silence.
    void onSilence(SilenceSink sink) { silenceSink_ = std::move(sink); }
    // Before start(): who hears of a variable that does not fit.
    void onMismatch(MismatchSink sink) { mismatchSink_ = std::move(sink); }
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

    // Touched by the watch's thread only, outside the lock.
    std::array<Slot, kCount> slots_{};
    bool portOpen_ = false;
    bool connected_ = false;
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
    bool misfitSample_ = false;      // a slot's sample of another width was taken (under lock_ too)
    unsigned answeredSilences_ = 0;  // silences in a row whose check read was answered

    struct SinkContext {
        StageWatch* watch;
        std::size_t slot;
    };
    // One per slot for its notification on change, then one per slot for the heartbeat.
    std::array<SinkContext, 2 * kCount> contexts_{};

    mutable std::mutex controlLock_;  // start, stop and restart, one at a time
    mutable std::mutex lock_;         // guards what follows
    std::condition_variable wake_;
    bool stopping_ = false;
    bool lost_ = false;
    bool restartAsked_ = false;
    bool refresh_ = false;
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
