#include "tests/life/LifeRun.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "ads/TcpRouterClient.h"
#include "link/AdsWrapper.h"
#include "sim/VirtualPlc.h"
#include "tests/support/Eventually.h"
#include "tests/support/PlcLog.h"

namespace tarsen::test::life {

namespace {

using namespace std::chrono_literals;

constexpr ads::AmsNetId kOurNetId{{10, 1, 2, 3, 1, 1}};
constexpr Millis kSilenceInOpen{3000};
// How long an armed fault waits for the Open it is to fall into.
constexpr Millis kArmedFor{15'000};

// The host's link: its Errors noted with the thread they came on, so that a command's own are
// told from a recovery's; the texts of a recovery's Close are the recovery's, never a command's
// (LinkSupervisor::raisingRecoveryText). The pause after each Message stays, as a host has it.
class LifeLink : public AdsWrapper {
  public:
    explicit LifeLink(ads::RouterClient& router) : AdsWrapper(router) {
        add_Error([this](AdsWrapper&, const std::string& text) {
            const LinkSupervisor* supervisor = supervisor_.load();
            if (supervisor && supervisor->raisingRecoveryText()) return;
            note(text);
        });
    }
    // The supervisor that owns this link, once it is made.
    void supervisedBy(const LinkSupervisor& supervisor) { supervisor_.store(&supervisor); }
    ~LifeLink() override {
        try {
            Dispose();
        } catch (...) {
        }
    }
    LifeLink(const LifeLink&) = delete;
    LifeLink& operator=(const LifeLink&) = delete;

    std::size_t errorCount() const {
        std::lock_guard guard(lock_);
        return errors_.size();
    }
    // The first Error raised on the calling thread from index `from` on; empty when none.
    std::string firstErrorHereSince(std::size_t from) const {
        std::lock_guard guard(lock_);
        for (std::size_t i = from; i < errors_.size(); ++i)
            if (errors_[i].first == std::this_thread::get_id()) return errors_[i].second;
        return {};
    }

  private:
    void note(const std::string& text) {
        std::lock_guard guard(lock_);
        errors_.emplace_back(std::this_thread::get_id(), text);
    }
    std::atomic<const LinkSupervisor*> supervisor_{nullptr};
    mutable std::mutex lock_;
    std::vector<std::pair<std::thread::id, std::string>> errors_;
};

// The PLC process and the host's clients: through a router the link's and the watch's own;
// direct one client, served by a route for our NetId.
class Plant {
  public:
    Plant(LinkKind kind, PlcLog& log, Millis timeout) : kind_(kind), log_(log) {
        plc_ = std::make_unique<sim::VirtualPlc>(optionsFor(0));
        started_ = plc_->start();
        port_ = plc_->port();
        if (kind == LinkKind::Router) {
            client_ = std::make_unique<ads::TcpRouterClient>("127.0.0.1", port_, timeout);
            watchClient_ = std::make_unique<ads::TcpRouterClient>("127.0.0.1", port_, timeout);
        } else {
            ads::TcpRouterClient::Direct direct;
            direct.host = "127.0.0.1";
            direct.port = port_;
            direct.timeout = timeout;
            direct.plcNetId = sim::kDefaultNetId;
            direct.localNetId = kOurNetId;
            client_ = std::make_unique<ads::TcpRouterClient>(direct);
        }
    }

    bool started() const { return started_; }
    sim::VirtualPlc* plc() { return plc_.get(); }
    ads::TcpRouterClient& client() { return *client_; }

    SupervisorOptions supervision() const {
        SupervisorOptions options;
        options.recover = true;
        options.watch = watchClient_ ? PortUse::Own : PortUse::Shared;
        options.watchRouter = watchClient_.get();
        return options;
    }
    void kill() { plc_.reset(); }
    // On its port again; a few tries, in case the port is not yet free again.
    bool startAgain() {
        for (int attempt = 0; attempt < 20 && !plc_; ++attempt) {
            if (attempt > 0) std::this_thread::sleep_for(50ms);
            plc_ = std::make_unique<sim::VirtualPlc>(optionsFor(port_));
            if (!plc_->start()) plc_.reset();
        }
        return plc_ != nullptr;
    }

  private:
    sim::ServerOptions optionsFor(std::uint16_t port) const {
        sim::ServerOptions options;
        options.port = port;
        options.log = log_.logger();
        if (kind_ == LinkKind::Direct)
            options.routes = {{kOurNetId, sim::Ipv4Address{127, 0, 0, 1}}};
        return options;
    }

    LinkKind kind_;
    PlcLog& log_;
    std::unique_ptr<sim::VirtualPlc> plc_;
    bool started_ = false;
    std::uint16_t port_ = 0;
    std::unique_ptr<ads::TcpRouterClient> client_;
    std::unique_ptr<ads::TcpRouterClient> watchClient_;
};

// What one life records, safe to write from the threads of the run.
class Recorder {
  public:
    // The life's start, from which every time is counted: set before its threads run.
    void startNow() { start_ = Clock::now(); }
    Clock::time_point start() const { return start_; }
    Millis since(Clock::time_point at) const {
        return std::chrono::duration_cast<Millis>(at - start_);
    }
    Millis now() const { return since(Clock::now()); }
    // Rounded down alike before the start and after it, so that differences keep.
    Micros exactly(Clock::time_point at) const { return std::chrono::floor<Micros>(at - start_); }
    void add(FaultMark mark) {
        std::lock_guard guard(lock_);
        observed_.faults.push_back(mark);
    }
    void add(CommandMark mark) {
        std::lock_guard guard(lock_);
        observed_.commands.push_back(std::move(mark));
    }
    void add(const LinkState& state) {
        std::lock_guard guard(lock_);
        states_.emplace_back(Clock::now(), state);
    }
    void note(std::string text) {
        std::lock_guard guard(lock_);
        observed_.notes.push_back(std::move(text));
    }
    Observed take(const PlcLog& log) {
        std::lock_guard guard(lock_);
        for (const auto at : log.connections()) observed_.connections.push_back(exactly(at));
        for (const auto at : log.requests()) observed_.requests.push_back(exactly(at));
        for (const auto& [at, state] : states_) observed_.states.push_back({since(at), state});
        return observed_;
    }
    Observed& observed() { return observed_; }  // once the run's threads have ended

  private:
    Clock::time_point start_ = Clock::now();
    mutable std::mutex lock_;
    Observed observed_;
    std::vector<std::pair<Clock::time_point, LinkState>> states_;
};

// The axis a button moves (0 up and 1 down: Y; 2 left and 3 right: X) and whether it goes up.
bool movesX(std::uint8_t button) {
    return button >= 2;
}
bool forward(std::uint8_t button) {
    return button == 0 || button == 3;
}

void press(AdsWrapper& link, std::uint8_t button) {
    switch (button) {
        case 0:
            return link.ButtonUp();
        case 1:
            return link.ButtonDown();
        case 2:
            return link.ButtonLeft();
        default:
            return link.ButtonRight();
    }
}

// The operator at the console: sends each command at its time while the link is open.
class Operator {
  public:
    Operator(LinkSupervisor& supervisor, LifeLink*& link, Recorder& recorder)
        : supervisor_(supervisor), link_(link), recorder_(recorder) {}

    void run(const std::vector<OperatorCommand>& commands, Clock::time_point start,
             const std::atomic<bool>& stop) {
        for (const OperatorCommand& command : commands) {
            const auto due = start + command.at;
            while (Clock::now() < due && !stop.load()) std::this_thread::sleep_for(5ms);
            if (stop.load()) return;
            recorder_.add(perform(command));
        }
    }

    // Jogs `distance` along the button's axis, the other way when that leaves the travel.
    // Returns the target.
    float jog(std::uint8_t button, float distance) {
        float from = 50.0F;
        if (auto live = supervisor_.liveSample(); live && live->sample.positionKnown())
            from = movesX(button) ? live->sample.x : live->sample.y;
        float target = forward(button) ? from + distance : from - distance;
        if (target > 98.0F || target < 2.0F) {
            button = static_cast<std::uint8_t>(button ^ 1U);  // the same axis, the other way
            target = forward(button) ? from + distance : from - distance;
        }
        supervisor_.link().set_TargetPosition(target);
        press(supervisor_.link(), button);
        return target;
    }

  private:
    CommandMark perform(const OperatorCommand& command) {
        CommandMark mark;
        mark.kind = command.kind;
        mark.begin = recorder_.now();
        const LinkState state = supervisor_.state();
        // A host refuses commands while the link is not open, and jogs while the target does
        // not fit what the link writes.
        if (state.phase != LinkPhase::Open ||
            (command.kind == CommandKind::Jog && !state.targetUnfit.empty())) {
            mark.end = mark.begin;
            mark.what = state.targetUnfit;
            return mark;
        }
        mark.sent = true;
        const std::size_t errorsBefore = link_->errorCount();
        if (command.kind == CommandKind::Jog) {
            jog(command.button, command.distance);
        } else if (command.kind == CommandKind::Teach) {
            if (command.button % 2 == 0)
                supervisor_.link().SavePos1();
            else
                supervisor_.link().SaveAsOpposite();
        } else {
            read(mark);
        }
        if (command.kind != CommandKind::Read) {
            mark.what = link_->firstErrorHereSince(errorsBefore);
            mark.failed = !mark.what.empty();
        }
        mark.end = recorder_.now();
        return mark;
    }

    void read(CommandMark& mark) {
        const auto live = supervisor_.liveSample();
        if (!live) {
            mark.failed = true;
            mark.what = "no reading";
            return;
        }
        if (!live->sample.positionKnown()) {
            mark.failed = true;
            mark.what = "position not read, ErrorID " + std::to_string(live->sample.positionStatus);
            return;
        }
        if (live->sample.plcTime != 0) mark.notifiedAt = recorder_.since(live->sample.receivedAt);
    }

    LinkSupervisor& supervisor_;
    LifeLink*& link_;
    Recorder& recorder_;
};

// A fault that is to fall into the next Open: it fires at the `handle`th handle asked after it
// was armed.
struct Armed {
    EventKind fires;
    std::size_t atHandles;
    Millis until;
};

// Runs the PLC's side of the schedule: each event's beginning and end at its time, and the faults
// armed for an Open once their handle comes.
class Driver {
  public:
    Driver(Plant& plant, PlcLog& log, Recorder& recorder)
        : plant_(plant), log_(log), recorder_(recorder) {}

    void run(const LifeSchedule& schedule, Clock::time_point start) {
        struct Step {
            Millis at;
            std::function<void()> act;
        };
        std::vector<Step> steps;
        for (const LifeEvent& event : schedule.events) {
            steps.push_back({event.at, [this, event] { begin(event); }});
            if (event.length.count() > 0)
                steps.push_back({event.end(), [this, event] { end(event); }});
        }
        std::stable_sort(steps.begin(), steps.end(),
                         [](const Step& a, const Step& b) { return a.at < b.at; });
        std::size_t next = 0;
        while (next < steps.size() || !armed_.empty()) {
            const auto now = Clock::now();
            for (; next < steps.size() && start + steps[next].at <= now; ++next) steps[next].act();
            fireArmed();
            std::this_thread::sleep_for(2ms);
        }
    }

  private:
    sim::Faults* faults() { return plant_.plc() ? &plant_.plc()->faults() : nullptr; }

    void begin(const LifeEvent& event) {
        const Millis now = recorder_.now();
        recorder_.add(FaultMark{now, now + event.length, event.kind});
        if (event.kind == EventKind::Kill || event.kind == EventKind::RestartInOpen ||
            event.kind == EventKind::SilenceInOpen)
            return plant_.kill();
        sim::Faults* f = faults();
        if (!f) return recorder_.note(std::string(nameOf(event.kind)) + ": the PLC was down");
        switch (event.kind) {
            case EventKind::Restart:
                return f->restartRuntime();
            case EventKind::Download:
                return f->downloadProgram();
            case EventKind::ConfigMode:
                return f->enterConfigMode(event.length);
            case EventKind::Stop:
                return f->stopRuntime(event.length);
            case EventKind::Silence:
                return f->silenceLine(event.length);
            case EventKind::LateReplies:
                return f->setReplyDelay(Millis(event.detail));
            case EventKind::OddSamples:
                f->setRealSampleWidth(event.detail);
                return;
            default:
                return;
        }
    }

    void end(const LifeEvent& event) {
        if (event.kind == EventKind::Kill || event.kind == EventKind::RestartInOpen ||
            event.kind == EventKind::SilenceInOpen) {
            if (!plant_.startAgain())
                return recorder_.note("the PLC did not start again: its port is taken");
            if (event.kind != EventKind::Kill) {
                const EventKind fires = event.kind == EventKind::RestartInOpen ? EventKind::Restart
                                                                               : EventKind::Silence;
                armed_.push_back(
                    {fires, log_.handlesAsked() + event.detail, recorder_.now() + kArmedFor});
            }
            return;
        }
        sim::Faults* f = faults();
        if (!f) return;
        if (event.kind == EventKind::LateReplies) f->setReplyDelay(0ms);
        if (event.kind == EventKind::OddSamples) f->setRealSampleWidth(std::nullopt);
    }

    void fireArmed() {
        const std::size_t handles = log_.handlesAsked();
        const Millis now = recorder_.now();
        std::erase_if(armed_, [&](const Armed& armed) {
            if (now > armed.until) {
                recorder_.note(std::string(nameOf(armed.fires)) + " armed for an Open: none came");
                return true;
            }
            if (handles < armed.atHandles) return false;
            sim::Faults* f = faults();
            if (!f) return true;
            if (armed.fires == EventKind::Restart) {
                f->restartRuntime();
                recorder_.add(FaultMark{now, now, EventKind::Restart});
            } else {
                f->silenceLine(kSilenceInOpen);
                recorder_.add(FaultMark{now, now + kSilenceInOpen, EventKind::Silence});
            }
            return true;
        });
    }

    Plant& plant_;
    PlcLog& log_;
    Recorder& recorder_;
    std::vector<Armed> armed_;
};

// After the life: the link open again within the bound, and a jog that reaches its target.
void recoverAndJog(LinkSupervisor& supervisor, Operator& operatorAtDesk, LifeLink*& link,
                   Recorder& recorder, const LifeOptions& options) {
    Observed& seen = recorder.observed();
    for (const FaultMark& fault : seen.faults)
        seen.lastFaultEnd = std::max(seen.lastFaultEnd, fault.end);
    // The bound counts from the last fault's end; the watch's first reading is given at least 5 s.
    const auto deadline = recorder.start() + seen.lastFaultEnd + options.recoveryBound;
    // As every command of the life, the final jog may fail within the excuse after a fault: it
    // comes after it, when what the PLC did at its last fault had its time to be noticed.
    std::this_thread::sleep_until(recorder.start() + seen.lastFaultEnd + kFaultExcuses);
    const auto left = [&deadline] {
        return std::max<Clock::duration>(deadline - Clock::now(), Clock::duration(0));
    };
    if (!eventually([&] { return supervisor.state().phase == LinkPhase::Open; }, left())) {
        seen.finalJog = "not open: " + supervisor.state().reason;
        return;
    }
    seen.openAgainAt = std::max(recorder.now(), seen.lastFaultEnd);
    const auto readingKnown = [&] {
        auto reading = supervisor.liveSample();
        return reading && reading->sample.positionKnown();
    };
    if (!eventually(readingKnown, std::max<Clock::duration>(left(), 5s))) {
        seen.finalJog = "open, but no reading of the stage";
        return;
    }
    const std::size_t errorsBefore = link->errorCount();
    const float target = operatorAtDesk.jog(3, 5.0F);
    const bool reached = eventually(
        [&] {
            auto live = supervisor.liveSample();
            return live && live->sample.positionKnown() &&
                   std::fabs(live->sample.x - target) < 0.01F;
        },
        8s);
    const std::string error = link->firstErrorHereSince(errorsBefore);
    seen.finalJogReached = reached && error.empty();
    seen.finalJog = (reached ? "reached X " : "did not reach X ") + std::to_string(target) +
                    (error.empty() ? "" : ", with the error: " + error);
}

// The operator's Close: closed, nothing left in the PLC, and no connection after it.
void closeAndHold(LinkSupervisor& supervisor, Plant& plant, PlcLog& log, Recorder& recorder) {
    Observed& seen = recorder.observed();
    supervisor.close();
    const std::size_t connections = log.connectionCount();
    // Longer than the longest pause between two attempts.
    std::this_thread::sleep_for(SupervisorOptions{}.maxRetry + 500ms);
    const bool closed = supervisor.state().phase == LinkPhase::Closed;
    const bool quiet = log.connectionCount() == connections;
    const bool empty =
        !plant.plc() || eventually([&] { return plant.plc()->handleCount() == 0; }, 3s);
    seen.closeHeld = closed && quiet && empty;
    seen.close = std::string(closed ? "closed" : "not closed") +
                 (quiet ? "" : ", a connection after the Close") +
                 (empty ? "" : ", handles left in the PLC");
}

}  // namespace

const char* nameOf(LinkKind kind) noexcept {
    return kind == LinkKind::Router ? "through a router" : "direct";
}

Observed live(const LifeSchedule& schedule, LinkKind kind, const LifeOptions& options) {
    PlcLog log;
    Plant plant(kind, log, options.requestTimeout);
    Recorder recorder;
    if (!plant.started()) {
        recorder.note("the PLC did not start");
        return recorder.take(log);
    }
    LifeLink* link = nullptr;
    LinkSupervisor supervisor(
        plant.client(),
        [&link](ads::RouterClient& client) {
            auto made = std::make_unique<LifeLink>(client);
            link = made.get();
            return made;
        },
        plant.supervision());
    link->supervisedBy(supervisor);
    supervisor.subscribe([&recorder](const LinkState& state) { recorder.add(state); });
    Operator operatorAtDesk(supervisor, link, recorder);
    if (!supervisor.open()) recorder.note("the first Open failed");
    eventually([&] { return supervisor.liveSample().has_value(); }, 5s);

    recorder.startNow();
    const auto start = recorder.start();
    std::atomic<bool> stop{false};
    std::thread desk([&] { operatorAtDesk.run(schedule.commands, start, stop); });
    Driver(plant, log, recorder).run(schedule, start);
    // The operator's last commands come after the last event, while the link comes back.
    while (Clock::now() < start + schedule.length + 2s) std::this_thread::sleep_for(10ms);
    stop.store(true);
    desk.join();

    recoverAndJog(supervisor, operatorAtDesk, link, recorder, options);
    closeAndHold(supervisor, plant, log, recorder);
    supervisor.stop();
    return recorder.take(log);
}

}  // namespace tarsen::test::life
