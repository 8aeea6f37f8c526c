#include "panel/PanelProcess.h"

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <ostream>
#include <thread>

#include "panel/Gate.h"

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

}  // namespace

std::unique_ptr<EventHub> makePanelHub(const PanelOptions& options) {
    const nlohmann::json hello{{"travel", {{"min", options.travelMin}, {"max", options.travelMax}}},
                               {"sim", options.sim}};
    return std::make_unique<EventHub>(hello.dump());
}

PanelExit runPanel(const PanelOptions& options, EventHub& hub, LinkSupervisor& supervisor,
                   PanelLink& link, ControlDeskOptions deskOptions,
                   const std::atomic<bool>& stopRequested, std::ostream& out, std::ostream& err) {
    auto desk = std::make_unique<ControlDesk>(supervisor, link, hub, std::move(deskOptions));
    Server server(*desk);
    const Server::Started started =
        server.start(options.listenHost, options.listenPort, makeToken(), options.transport);
    if (!started.ok) {
        err << "tarsen panel: cannot listen on " << options.listenHost << ":" << options.listenPort
            << ": " << started.reason << "\n";
        return {1, false};
    }
    out << "panel at " << server.address() << "\n";
    if (options.transport.tls)
        out << "certificate SHA-256 " << options.transport.tls->fingerprint
            << (options.certificateNote.empty() ? "" : " (" + options.certificateNote + ")")
            << "\n";
    out << std::flush;

    while (!stopRequested) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The link is closed first; its texts still reach the pages.
    std::thread closer;
    if (!shutDownWithin(*desk, options.closeLimit, closer)) {
        err << "tarsen panel: the link did not close within " << options.closeLimit.count() / 1000
            << " s (the PLC does not answer); leaving without closing it\n";
        server.stop();
        closer.detach();
        (void)desk.release();  // the waiting thread still uses it; the process ends now
        return {1, true};
    }
    closer.join();
    server.stop();
    return {0, false};
}

}  // namespace tarsen::panel
