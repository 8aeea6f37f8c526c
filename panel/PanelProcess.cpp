#include "panel/PanelProcess.h"

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <thread>

#include "panel/Server.h"
#include "panel/Tokens.h"

namespace tarsen::panel {

namespace {

// Shuts the desk down on a thread of its own; true when that ended within `limit`.
bool shutDownWithin(ControlDesk& desk, std::chrono::milliseconds limit, std::thread& closer) {
    struct Done {
        std::mutex mutex;
        std::condition_variable changed;
        bool done = false;
    };
    auto done = std::make_shared<Done>();
    closer = std::thread([&desk, done] {
        desk.shutdown();
        std::lock_guard lock(done->mutex);
        done->done = true;
        done->changed.notify_all();
    });
    std::unique_lock lock(done->mutex);
    return done->changed.wait_for(lock, limit, [&] { return done->done; });
}

void printAddresses(const Server& server, std::ostream& out) {
    out << "panel at " << server.address(Role::Operator) << "\n"
        << "viewer at " << server.address(Role::Viewer) << std::endl;
}

// Once a second, while the panel serves: new tokens in the token file are taken (the pages of
// the old ones are closed), and a failure to write the record is told.
class Housekeeping {
  public:
    Housekeeping(const PanelOptions& options, Server& server, PanelTokens tokens,
                 ActionRecord* record, std::ostream& out, std::ostream& err)
        : options_(options),
          server_(server),
          current_(std::move(tokens)),
          record_(record),
          out_(out),
          err_(err),
          tokenFile_(options.tokenFile) {}

    void tick() {
        // The first look reads the file again: it may have changed while the panel started.
        const bool first = std::exchange(firstTick_, false);
        if (!options_.tokenFile.empty() && (tokenFile_.changed() || first)) takeTokens();
        if (record_ == nullptr) return;
        if (const std::string problem = record_->takeProblem();
            !problem.empty() && problem != lastProblem_)
            err_ << "tarsen panel: " << problem << "\n" << std::flush;
        else if (problem.empty())
            lastProblem_.clear();
    }

  private:
    void takeTokens() {
        const LoadedTokens loaded = loadOrCreateTokens(options_.tokenFile);
        if (!loaded.tokens) {
            err_ << "tarsen panel: " << loaded.problem << "; the tokens stay as they were\n"
                 << std::flush;
            return;
        }
        if (*loaded.tokens == current_) return;
        current_ = *loaded.tokens;
        server_.replaceTokens(current_);
        printAddresses(server_, out_);
    }

    const PanelOptions& options_;
    Server& server_;
    PanelTokens current_;  // the server's
    ActionRecord* record_;
    std::ostream& out_;
    std::ostream& err_;
    FileChange tokenFile_;
    std::string lastProblem_;
    bool firstTick_ = true;
};

// The tokens the panel starts with: the token file's, when one is given, else new ones.
std::optional<PanelTokens> startingTokens(const PanelOptions& options, std::ostream& err) {
    if (options.tokenFile.empty()) return makeTokens();
    LoadedTokens loaded = loadOrCreateTokens(options.tokenFile);
    if (!loaded.tokens) err << "tarsen panel: " << loaded.problem << "\n";
    return std::move(loaded.tokens);
}

// The record, when one is asked for; false when it cannot be opened.
bool openRecord(const PanelOptions& options, std::unique_ptr<ActionRecord>& record,
                std::ostream& err) {
    if (options.recordFile.empty()) return true;
    std::string problem;
    record = ActionRecord::open(options.recordFile, options.recordLimits, problem);
    if (!record) err << "tarsen panel: " << problem << "\n";
    return record != nullptr;
}

void printStarted(const PanelOptions& options, const Server& server, std::ostream& out) {
    printAddresses(server, out);
    if (options.transport.tls)
        out << "certificate SHA-256 " << options.transport.tls->fingerprint
            << (options.certificateNote.empty() ? "" : " (" + options.certificateNote + ")")
            << std::endl;
}

// At rest the main thread sleeps in the signal's wait; it wakes once a second only while a
// token file is watched or a record may have a problem to tell.
void serveUntilStop(const PanelOptions& options, Server& server, const PanelTokens& tokens,
                    ActionRecord* record, const StopWait& waitForStop, std::ostream& out,
                    std::ostream& err) {
    Housekeeping housekeeping(options, server, tokens, record, out, err);
    const bool keepsHouse = !options.tokenFile.empty() || record != nullptr;
    auto nextTick = std::chrono::steady_clock::now();
    while (!waitForStop(keepsHouse ? nextTick : std::chrono::steady_clock::time_point::max())) {
        nextTick += std::chrono::seconds(1);
        housekeeping.tick();
    }
}

}  // namespace

std::unique_ptr<EventHub> makePanelHub(const PanelOptions& options) {
    const nlohmann::json hello{{"travel", {{"min", options.travelMin}, {"max", options.travelMax}}},
                               {"sim", options.sim}};
    return std::make_unique<EventHub>(hello.dump());
}

PanelExit runPanel(const PanelOptions& options, EventHub& hub, LinkSupervisor& supervisor,
                   PanelLink& link, ControlDeskOptions deskOptions, const StopWait& waitForStop,
                   std::ostream& out, std::ostream& err) {
    const std::optional<PanelTokens> tokens = startingTokens(options, err);
    std::unique_ptr<ActionRecord> record;
    if (!tokens || !openRecord(options, record, err)) return {1, false};
    if (record) deskOptions.record = record.get();
    auto desk = std::make_unique<ControlDesk>(supervisor, link, hub, std::move(deskOptions));
    Server server(*desk);
    const Server::Started started =
        server.start(options.listenHost, options.listenPort, *tokens, options.transport);
    if (!started.ok) {
        err << "tarsen panel: cannot listen on " << options.listenHost << ":" << options.listenPort
            << ": " << started.reason << "\n";
        return {1, false};
    }
    printStarted(options, server, out);
    serveUntilStop(options, server, *tokens, record.get(), waitForStop, out, err);
    // The link is closed first; its texts still reach the pages.
    std::thread closer;
    if (!shutDownWithin(*desk, options.closeLimit, closer)) {
        err << "tarsen panel: the link did not close within " << options.closeLimit.count() / 1000
            << " s (the PLC does not answer); leaving without closing it\n";
        server.stop();
        closer.detach();
        (void)desk.release();  // the waiting thread still uses it; the process ends now
        (void)record.release();
        return {1, true};
    }
    closer.join();
    server.stop();
    return {0, false};
}

}  // namespace tarsen::panel
