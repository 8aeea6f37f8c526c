// The panel's side of the link: the operator's commands run on the supervisor's link on one
// worker thread, one at a time; the stage is shown as the supervisor's stage watch reports it,
// and the supervisor's states go to the pages as they come. Everything that happens goes out as
// the events of panel/Controls.h.
//
// A command that comes while another runs is refused, not queued: a jog that waited behind an
// Open would move the stage long after the operator pressed it. Close is the exception: it is
// taken while an Open runs, the operator's or a recovery attempt, and ends it (the supervisor's
// close() waits for the Open's operation to end, drops its result and closes), so it runs on a
// thread of its own. A teach is refused while the stage moves (a moving stage saves another
// position than the one shown); jogs and teaches are refused unless the link is open, and while
// it is lost (the supervisor brings it back by itself). Taking or refusing a command never waits
// for the PLC.
//
// A page with the viewers' token may only look: the desk refuses its every command. With a record
// (panel/ActionRecord.h) each command a page sent goes into it as it ends, taken or refused, with
// the texts it raised; a teach with the position it taught and the one known before it. The last
// teaches go to the pages with their time (`teaches`), from the record's own lines at the start.
//
// What the pages are told besides the link's own texts: `opened` when the link became open
// (`recovered` when a recovery brought it back), so that a page shows what came before as from
// before; and at the end, `shutdown` texts: the link's errors while the panel ends (a Close
// against a PLC that is gone, say) are texts of the shutdown, not errors of the link.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "link/LinkSupervisor.h"
#include "link/StageWatch.h"
#include "panel/ActionRecord.h"
#include "panel/CommandTexts.h"
#include "panel/Controls.h"
#include "panel/EventHub.h"
#include "panel/PanelLink.h"
#include "panel/TaughtPosition.h"
#include "tools/OperatorCommands.h"

namespace tarsen::panel {

struct ControlDeskOptions {
    // The watch has a port of its own and reads while the link is closed too; else it shares
    // the link's connection and reads only while the link is open.
    bool watchOwnsPort = false;
    // Where the taught positions come from (the in-process virtual PLC knows them). A teach of
    // this panel's, with no error after it, is shown as its text gave it.
    std::function<TaughtPositions()> taughtSource;
    // After a jog the stage counts as moving until a reading shows it moving, or a reading that
    // came at least this long after the jog shows it at rest: the PLC's move flag takes a cycle
    // or two to show, and its reading may be late on a busy line.
    std::chrono::milliseconds jogSettle{300};
    // Where each command a page sent is recorded; none when null. Must outlive the desk.
    ActionRecord* record = nullptr;
};

class ControlDesk final : public Controls {
  public:
    // `supervisor` (with its link, `link`) and `hub` must outlive this object. The worker and
    // the closer start here, and with an own port the stage watch too.
    ControlDesk(LinkSupervisor& supervisor, PanelLink& link, EventHub& hub,
                ControlDeskOptions options);
    ~ControlDesk() override;
    ControlDesk(const ControlDesk&) = delete;
    ControlDesk& operator=(const ControlDesk&) = delete;

    Outcome submit(const Command& command, const Caller& caller) override;
    EventHub& events() override { return hub_; }
    // Refuses further commands, waits for the running ones, closes the link (when it is open,
    // with Close's texts) and stops the supervisor. Safe to call twice.
    void shutdown() override;

  private:
    using Clock = std::chrono::steady_clock;

    void onState(const LinkState& state);
    void onReading(const LinkReading& reading);
    void workLoop();
    void closeLoop();
    // A teach's positions, for the record: the one its text gave and the one known before.
    struct Taught {
        std::optional<Point> taught;
        std::optional<Point> replaced;
        // When it was taught: the record's line and the pages' last teach tell the same time.
        std::optional<std::chrono::system_clock::time_point> at;
    };
    Taught run(const Command& command, const Caller& caller);
    Taught runTeach(tools::CommandKind kind, const Caller& caller);
    std::optional<Point> taughtNow(tools::CommandKind kind);
    void runClose();
    void record(const Command& command, const Caller& caller, bool accepted,
                std::vector<ActionText> texts, const Taught& taught = {});
    void publishTeaches();
    void endLink();
    void publishStateLocked();  // with mutex_ held
    void forgetTaughtLocked();  // with mutex_ held
    // Without a sample: not read, as the link is closed or lost.
    void publishPosition(const std::optional<LinkReading>& reading, bool linkLost);
    std::optional<std::string> refusalLocked(const Command& command) const;
    std::optional<std::string> closeRefusalLocked() const;
    bool mayMoveLocked() const;
    std::optional<tools::CommandKind> activeLocked() const;

    LinkSupervisor& supervisor_;
    PanelLink& link_;
    EventHub& hub_;
    const ControlDeskOptions options_;

    mutable std::mutex mutex_;  // guards what follows, up to the worker
    std::condition_variable wake_;
    LinkState linkState_;             // as the supervisor last raised it
    std::optional<Command> pending_;  // for the worker
    Caller pendingCaller_;            // who sent pending_, then the command that runs
    Caller closeCaller_;              // who sent the Close that is wanted or runs
    LastTeaches lastTeaches_;         // the last teach of each kind with a position, and when
    std::optional<tools::CommandKind> running_;
    bool closeWanted_ = false;  // for the closer
    bool closing_ = false;
    bool stopping_ = false;
    bool ended_ = false;
    TaughtPositions taughtFromTexts_;
    // Forgotten after a PLC restart (LinkState::plcRestarted), once for each generation; unknown
    // from then on, unless the taught source reads them back.
    std::uint64_t taughtForgottenAt_ = 0;
    bool taughtUnknown_ = false;
    // The latest reading, its worth as of the latest state (the relay's until a state comes).
    std::optional<LinkReading> lastReading_;
    // The last jog's end, and whether a reading showed the stage moving since.
    std::optional<Clock::time_point> jogEnded_;
    bool movedSinceJog_ = false;
    bool settledSinceJog_ = false;  // a reading at rest came jogSettle after the jog or later

    std::optional<CommandTexts> texts_;  // with a record: the texts of each command

    std::thread worker_;
    std::thread closer_;
};

}  // namespace tarsen::panel
