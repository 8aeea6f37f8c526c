#include "panel/ControlDesk.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <nlohmann/json.hpp>
#include <utility>

#include "link/AdsWrapper.h"
#include "link/detail/RealFormat.h"

namespace tarsen::panel {

namespace {

using Json = nlohmann::json;
using Kind = Command::Kind;

struct KindName {
    Kind kind;
    std::string_view name;
    std::string_view title;
};
constexpr std::array<KindName, 8> kKinds{{
    {Kind::Open, "open", "Open"},
    {Kind::Close, "close", "Close"},
    {Kind::Up, "up", "Up"},
    {Kind::Down, "down", "Down"},
    {Kind::Left, "left", "Left"},
    {Kind::Right, "right", "Right"},
    {Kind::Pin1, "pin1", "Pin 1"},
    {Kind::Opposite, "opposite", "Opposite"},
}};

Json pointJson(const std::optional<Point>& point) {
    if (!point) return nullptr;
    return Json{{"x", point->x}, {"y", point->y}};
}

}  // namespace

std::optional<Command::Kind> commandKindOf(std::string_view name) {
    for (const KindName& entry : kKinds)
        if (entry.name == name) return entry.kind;
    return std::nullopt;
}

std::string_view titleOf(Command::Kind kind) {
    for (const KindName& entry : kKinds)
        if (entry.kind == kind) return entry.title;
    return {};
}

bool isJog(Kind kind) {
    return kind == Kind::Up || kind == Kind::Down || kind == Kind::Left || kind == Kind::Right;
}

bool isTeach(Kind kind) {
    return kind == Kind::Pin1 || kind == Kind::Opposite;
}

std::string_view nameOf(LinkState state) {
    switch (state) {
        case LinkState::Closed:
            return "closed";
        case LinkState::Opening:
            return "opening";
        case LinkState::Open:
            return "open";
        case LinkState::Busy:
            return "busy";
    }
    return {};
}

// ---- the link -------------------------------------------------------------------------------

// The panel's AdsWrapper: every text goes to the pages as it comes. Quiet at its end, when the
// pages are gone and a link that was never opened has nothing to release.
class ControlDesk::Link : public AdsWrapper {
  public:
    Link(ads::RouterClient& router, ControlDesk& owner) : AdsWrapper(router) {
        add_Message(MessageDelegate([&owner, this](AdsWrapper&, const std::string& text) {
            lastMessage = text;
            owner.publishText("message", text);
        }));
        add_Error(ErrorDelegate([&owner, this](AdsWrapper&, const std::string& text) {
            ++errorCount;
            owner.publishText("error", text);
            if (owner.options_.reasonSource) {
                const std::string reason = owner.options_.reasonSource();
                if (!reason.empty()) owner.publishText("reason", reason);
            }
        }));
    }
    ~Link() override {
        quiet_ = true;
        try {
            Dispose();
        } catch (...) {
        }
    }

    std::string lastMessage;
    std::size_t errorCount = 0;

  protected:
    void OnError(const std::string& text) override {
        if (!quiet_) AdsWrapper::OnError(text);
    }
    void OnMessage(const std::string& text) override {
        if (!quiet_) AdsWrapper::OnMessage(text);
    }

  private:
    bool quiet_ = false;
};

// ---- the desk ------------------------------------------------------------------------------

ControlDesk::ControlDesk(ads::RouterClient& linkRouter, StageMonitor& monitor, EventHub& hub,
                         ControlDeskOptions options)
    : hub_(hub),
      options_(std::move(options)),
      monitor_(monitor),
      link_(std::make_unique<Link>(linkRouter, *this)) {
    if (options_.monitorRouter)
        plcTarget_ = std::make_unique<PlcTarget>(*options_.monitorRouter, options_.adsPort);
    link_->set_Port(options_.adsPort);
    publishState();
    worker_ = std::thread([this] { workLoop(); });
    poller_ = std::thread([this] { pollLoop(); });
}

ControlDesk::~ControlDesk() {
    shutdown();
}

LinkState ControlDesk::state() const {
    std::lock_guard lock(mutex_);
    return stateLocked();
}

std::optional<Command::Kind> ControlDesk::activeLocked() const {
    if (running_) return running_;
    if (pending_) return pending_->kind;
    return std::nullopt;
}

LinkState ControlDesk::stateLocked() const {
    if (const auto active = activeLocked())
        return *active == Kind::Open ? LinkState::Opening : LinkState::Busy;
    return linkOpen_ ? LinkState::Open : LinkState::Closed;
}

std::optional<std::string> ControlDesk::refusal(const Command& command) {
    if (stopping_) return "the panel is shutting down";
    if (const auto active = activeLocked())
        return "busy: " + std::string(titleOf(*active)) + " is running";
    if (command.kind == Kind::Open && linkOpen_) return "the link is open already";
    if (command.kind != Kind::Open && !linkOpen_)
        return command.kind == Kind::Close ? "the link is closed" : "open the link first";
    if (isTeach(command.kind) && mayMove_) return "the stage moves; teach at rest";
    return std::nullopt;
}

ControlDesk::Outcome ControlDesk::submit(const Command& command) {
    std::string title(titleOf(command.kind));
    const auto refused = [&](const std::string& reason) {
        refuse(title, reason);
        return Outcome{false, reason};
    };
    if (isJog(command.kind) && !command.target) return refused("a jog needs a target");
    if (isJog(command.kind) && !std::isfinite(*command.target))
        return refused("the target is not a number within the range of a REAL");
    std::optional<std::string> why;
    {
        std::lock_guard lock(mutex_);
        why = refusal(command);
        if (!why) {
            pending_ = command;
            // Told under the lock, so that the pages hear of the command before its texts.
            if (isJog(command.kind)) title += " to " + detail::formatReal(*command.target);
            publishText("command", title);
            publishStateLocked();
        }
    }
    if (why) return refused(*why);
    wake_.notify_all();
    return {true, {}};
}

void ControlDesk::refuse(std::string_view what, std::string_view reason) {
    std::string text(what);
    text += " refused: ";
    text += reason;
    publishText("refused", text);
}

void ControlDesk::workLoop() {
    for (;;) {
        std::optional<Command> command;
        bool closingToStop = false;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return pending_.has_value() || stopping_; });
            if (pending_) {
                command = std::exchange(pending_, std::nullopt);
                running_ = command->kind;
            } else if (linkOpen_) {
                command = Command{Kind::Close, std::nullopt};  // stopping: the link is closed first
                running_ = Kind::Close;
                closingToStop = true;
            } else {
                workerDone_ = true;
                break;
            }
        }
        if (closingToStop) publishState();
        run(*command);
        {
            std::lock_guard lock(mutex_);
            running_.reset();
            linkOpen_ = command->kind != Kind::Close;
            if (isJog(command->kind)) {
                ++jogsRun_;
                mayMove_ = true;  // until a reading taken after the jog says otherwise
            }
        }
        publishState();
    }
    pollWake_.notify_all();
}

void ControlDesk::run(const Command& command) {
    Link& link = *link_;
    switch (command.kind) {
        case Kind::Open:
            link.Open();
            if (options_.monitorShared) {
                std::lock_guard lock(monitorMutex_);
                monitorAllowed_ = true;
            }
            break;
        case Kind::Close:
            if (options_.monitorShared) {
                std::lock_guard lock(monitorMutex_);
                if (plcTarget_) plcTarget_->release();
                monitor_.release();  // its handles go before the port they were made on
                monitorAllowed_ = false;
            }
            link.Close();
            break;
        case Kind::Up:
        case Kind::Down:
        case Kind::Left:
        case Kind::Right:
            link.set_TargetPosition(*command.target);
            if (command.kind == Kind::Up) link.ButtonUp();
            if (command.kind == Kind::Down) link.ButtonDown();
            if (command.kind == Kind::Left) link.ButtonLeft();
            if (command.kind == Kind::Right) link.ButtonRight();
            break;
        case Kind::Pin1:
        case Kind::Opposite: {
            const std::size_t errorsBefore = link.errorCount;
            link.lastMessage.clear();
            if (command.kind == Kind::Pin1)
                link.SavePos1();
            else
                link.SaveAsOpposite();
            auto taught = positionOfTeachText(link.lastMessage);
            if (taught && link.errorCount == errorsBefore) {
                std::lock_guard lock(mutex_);
                (command.kind == Kind::Pin1 ? taughtFromTexts_.pin1 : taughtFromTexts_.opposite) =
                    taught;
            }
            break;
        }
    }
}

std::optional<StageReading> ControlDesk::readStage(std::optional<float>& target) {
    std::lock_guard lock(monitorMutex_);
    if (options_.monitorShared && !monitorAllowed_) return std::nullopt;
    const StageReading reading = monitor_.read();
    // Only with the monitor connected: then the client has the port the target is read on.
    if (plcTarget_) target = reading.ok() ? plcTarget_->read() : std::nullopt;
    return reading;
}

void ControlDesk::pollLoop() {
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            if (pollWake_.wait_for(lock, options_.pollInterval, [&] { return workerDone_; })) break;
        }
        std::uint64_t jogsBefore = 0;
        {
            std::lock_guard lock(mutex_);
            jogsBefore = jogsRun_;
        }
        std::optional<float> target;
        const auto reading = readStage(target);
        if (reading && reading->ok()) {
            std::lock_guard lock(mutex_);
            mayMove_ = reading->moving || jogsRun_ != jogsBefore;
        }
        publishPosition(reading.value_or(StageReading{}), reading.has_value(), target);
    }
}

void ControlDesk::publishPosition(const StageReading& reading, bool readable,
                                  std::optional<float> target) {
    TaughtPositions taught;
    if (options_.taughtSource) {
        taught = options_.taughtSource();
    } else {
        std::lock_guard lock(mutex_);
        taught = taughtFromTexts_;
    }
    Json event{{"ok", readable && reading.ok()},
               {"pin1", pointJson(taught.pin1)},
               {"opposite", pointJson(taught.opposite)}};
    if (!readable) {
        event["error"] = "not read while the link is closed";
    } else if (!reading.ok()) {
        event["error"] = "not read, ErrorID " + std::to_string(reading.status);
        if (options_.monitorReasonSource) {
            const std::string reason = options_.monitorReasonSource();
            if (!reason.empty()) event["reason"] = reason;
        }
    } else {
        event["x"] = reading.x;
        event["y"] = reading.y;
        event["xText"] = detail::formatReal(reading.x);
        event["yText"] = detail::formatReal(reading.y);
        event["moving"] = reading.moving;
        if (target) {
            event["target"] = *target;
            event["targetText"] = detail::formatReal(*target);
        }
    }
    hub_.publish("position", event.dump(-1, ' ', false, Json::error_handler_t::replace),
                 EventHub::Keep::Latest);
}

void ControlDesk::publishState() {
    std::lock_guard lock(mutex_);
    publishStateLocked();
}

void ControlDesk::publishStateLocked() {
    Json running = nullptr;
    if (const auto active = activeLocked()) running = titleOf(*active);
    const Json event{{"link", nameOf(stateLocked())}, {"running", running}};
    hub_.publish("state", event.dump(), EventHub::Keep::Latest);
}

void ControlDesk::publishText(std::string_view kind, std::string_view text) {
    // Invalid UTF-8 (a text is meant to be UTF-8, but it came from elsewhere) is replaced, not
    // thrown over.
    const Json event{{"kind", kind}, {"text", text}};
    hub_.publish("text", event.dump(-1, ' ', false, Json::error_handler_t::replace),
                 EventHub::Keep::History);
}

void ControlDesk::shutdown() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (worker_.joinable()) worker_.join();
    if (poller_.joinable()) poller_.join();
}

}  // namespace tarsen::panel
