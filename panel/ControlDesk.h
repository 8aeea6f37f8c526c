// The panel's side of the link, today: the operator's commands run through one AdsWrapper on one
// worker thread, one at a time, and the stage is watched through the read-only monitor about ten
// times a second. Everything that happens goes out as the events of panel/Controls.h.
//
// A command that comes while another runs is refused, not queued: a jog that waited behind an
// Open would move the stage long after the operator pressed it. A teach is refused while the
// stage moves (a moving stage saves another position than the one shown), and jogs and teaches
// are refused while the link is closed. Taking or refusing a command never waits for the PLC.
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
#include "panel/Controls.h"
#include "panel/EventHub.h"
#include "panel/PlcTarget.h"
#include "panel/TaughtPosition.h"

namespace tarsen::panel {

struct TaughtPositions {
    std::optional<Point> pin1;
    std::optional<Point> opposite;
};

enum class LinkState { Closed, Opening, Open, Busy };
std::string_view nameOf(LinkState state);

struct ControlDeskOptions {
    std::int32_t adsPort = 851;
    // The monitor shares the link's router client: it reads only while the link is open and its
    // handles are released before the link closes.
    bool monitorShared = false;
    std::chrono::milliseconds pollInterval{100};
    // Where the taught positions come from (the in-process virtual PLC knows them). Without it
    // they are taken from the teach texts of the link, when no error followed.
    std::function<TaughtPositions()> taughtSource;
    // Why the link's router client last failed (TcpRouterClient::lastError), told after each
    // Error text; none when not given.
    std::function<std::string()> reasonSource;
    // Why the monitor's last read failed, told with a position that was not read.
    std::function<std::string()> monitorReasonSource;
    // The monitor's router client: when given, the PLC's target is read through it too.
    ads::RouterClient* monitorRouter = nullptr;
};

class ControlDesk final : public Controls {
  public:
    // `linkRouter`, `monitor` and `hub` must outlive this object; the threads start here.
    ControlDesk(ads::RouterClient& linkRouter, StageMonitor& monitor, EventHub& hub,
                ControlDeskOptions options);
    ~ControlDesk() override;
    ControlDesk(const ControlDesk&) = delete;
    ControlDesk& operator=(const ControlDesk&) = delete;

    Outcome submit(const Command& command) override;
    void refuse(std::string_view what, std::string_view reason) override;
    EventHub& events() override { return hub_; }
    // Also waits for the running command and stops both threads.
    void shutdown() override;

    LinkState state() const;

  private:
    class Link;

    void workLoop();
    void pollLoop();
    void run(const Command& command);
    void publishState();
    void publishStateLocked();  // with mutex_ held
    void publishText(std::string_view kind, std::string_view text);
    void publishPosition(const StageReading& reading, bool readable, std::optional<float> target);
    std::optional<StageReading> readStage(std::optional<float>& target);
    std::optional<std::string> refusal(const Command& command);
    // With mutex_ held: the command that runs or waits to run, and the state that follows.
    std::optional<Command::Kind> activeLocked() const;
    LinkState stateLocked() const;

    EventHub& hub_;
    ControlDeskOptions options_;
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
    // The stage may move: a reading said so, or a jog ran after the last reading. A teach is
    // refused on it without asking the PLC, so that taking a command never waits for the wire.
    bool mayMove_ = false;
    std::uint64_t jogsRun_ = 0;

    std::mutex monitorMutex_;               // one reader of the monitor at a time
    bool monitorAllowed_ = false;           // with a shared client: the link is open
    std::unique_ptr<PlcTarget> plcTarget_;  // guarded by monitorMutex_

    std::thread worker_;
    std::thread poller_;
};

}  // namespace tarsen::panel
