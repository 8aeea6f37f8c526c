// The panel's side of the link: the operator's commands run through one AdsWrapper on one worker
// thread, one at a time, and the stage is watched through the read-only monitor about ten times a
// second. Everything that happens goes out as events of the hub:
//   state     {"link": "closed" | "opening" | "open" | "busy", "running": "Open" | null}
//   text      {"kind": "message" | "error" | "reason" | "command" | "refused", "text": "..."}
//   position  {"ok": true, "x": 12.5, "y": 10, "xText": "12.5", "yText": "10", "moving": false,
//              "pin1": {"x": .., "y": ..} | null, "opposite": .. | null}
//             or {"ok": false, "error": "not read, ErrorID 1864", "pin1": .., "opposite": ..}
// `message` and `error` are the link's Message and Error texts as they came; a `reason` follows an
// error with the router client's account of the failure, when it has one.
//
// A command that comes while another runs is refused, not queued: a jog that waited behind an
// Open would move the stage long after the operator pressed it. A teach is refused while the
// stage moves (a moving stage saves another position than the one shown), and jogs and teaches
// are refused while the link is closed.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "ads/RouterClient.h"
#include "link/StageMonitor.h"
#include "panel/EventHub.h"

namespace tarsen::panel {

struct Command {
    enum class Kind { Open, Close, Up, Down, Left, Right, Pin1, Opposite };
    Kind kind;
    float target = 0.0F;  // the jogs move toward it
};

// "open", "close", "up", "down", "left", "right", "pin1", "opposite".
std::optional<Command::Kind> commandKindOf(std::string_view name);
// The name a page shows: "Open", "Right", "Pin 1", ...
std::string_view titleOf(Command::Kind kind);

struct TaughtPositions {
    struct Point {
        double x;
        double y;
    };
    std::optional<Point> pin1;
    std::optional<Point> opposite;
};

enum class LinkState { Closed, Opening, Open, Busy };
std::string_view nameOf(LinkState state);

struct OperatorOptions {
    std::int32_t adsPort = 851;
    // The monitor shares the link's router client: it reads only while the link is open and its
    // handles are released before the link closes.
    bool monitorShared = false;
    std::chrono::milliseconds pollInterval{100};
    // Where the taught positions come from (the in-process virtual PLC knows them). Without it
    // they are taken from the teach texts of the link, when no error followed.
    std::function<TaughtPositions()> taughtSource;
    // Why the router client's last call failed (TcpRouterClient::lastError), told after each
    // Error text; none when not given.
    std::function<std::string()> reasonSource;
};

class Operator {
  public:
    struct Outcome {
        bool accepted;
        std::string reason;  // why it was refused
    };

    // `linkRouter` and `monitor` must outlive this object; the threads start here.
    Operator(ads::RouterClient& linkRouter, StageMonitor& monitor, EventHub& hub,
             OperatorOptions options);
    ~Operator();
    Operator(const Operator&) = delete;
    Operator& operator=(const Operator&) = delete;

    // Takes the command for the worker, or refuses it; either way the pages are told.
    Outcome submit(const Command& command);
    // Tells the pages that a request was refused before it became a command.
    void refuse(std::string_view what, std::string_view reason);

    // Refuses every further command, waits for the running one, closes the link when it is
    // open (its texts go out as usual), and stops both threads. Safe to call twice.
    void shutdown();

    LinkState state() const;

  private:
    class Link;

    void workLoop();
    void pollLoop();
    void run(const Command& command);
    void publishState();
    void publishStateLocked();  // with mutex_ held
    void publishText(std::string_view kind, std::string_view text);
    void publishPosition(const StageReading& reading, bool readable);
    std::optional<StageReading> readStage();
    std::optional<StageReading> readStageLocked();
    bool stageMoves();
    std::optional<std::string> refusal(const Command& command);
    // With mutex_ held: the command that runs or waits to run, and the state that follows.
    std::optional<Command::Kind> activeLocked() const;
    LinkState stateLocked() const;

    EventHub& hub_;
    OperatorOptions options_;
    StageMonitor& monitor_;
    std::unique_ptr<Link> link_;

    mutable std::mutex mutex_;          // guards what follows, up to the threads
    std::condition_variable wake_;      // the worker: a command, or stop
    std::condition_variable pollWake_;  // the poller: the worker is done
    bool linkOpen_ = false;             // an Open ran, and no Close since
    std::optional<Command> pending_;
    std::optional<Command::Kind> running_;
    bool stopping_ = false;
    bool workerDone_ = false;
    TaughtPositions taughtFromTexts_;

    std::mutex monitorMutex_;              // one reader of the monitor at a time
    bool monitorAllowed_ = false;          // with a shared client: the link is open
    std::atomic<bool> lastMoving_{false};  // as the last reading that worked saw it

    std::thread worker_;
    std::thread poller_;
};

}  // namespace tarsen::panel
