#include "panel/PanelProcess.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <ostream>
#include <thread>

#include "ads/TcpRouterClient.h"
#include "link/StageMonitor.h"
#include "panel/ControlDesk.h"
#include "panel/EventHub.h"
#include "panel/Gate.h"
#include "panel/Server.h"
#include "sim/VirtualPlc.h"

namespace tarsen::panel {

namespace {

TaughtPositions taughtBy(const sim::StageView& stage) {
    const auto point = [](const std::optional<sim::Position>& p) {
        return p ? std::optional(Point{p->x, p->y}) : std::nullopt;
    };
    return {point(stage.taughtPin1()), point(stage.taughtOpposite())};
}

// Everything the panel is made of, in the order it is built; torn down in reverse.
struct Parts {
    std::unique_ptr<sim::VirtualPlc> plc;
    std::unique_ptr<ads::TcpRouterClient> linkRouter;
    std::unique_ptr<ads::TcpRouterClient> monitorRouter;
    std::unique_ptr<StageMonitor> monitor;
    std::unique_ptr<EventHub> hub;
    std::unique_ptr<ControlDesk> desk;
    std::unique_ptr<Server> server;
};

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

PanelExit runPanel(const PanelOptions& options, const std::atomic<bool>& stopRequested,
                   std::ostream& out, std::ostream& err) {
    auto parts = std::make_unique<Parts>();
    std::string routerHost = options.routerHost;
    std::uint16_t routerPort = options.routerPort;
    if (options.sim) {
        sim::ServerOptions simOptions;  // loopback, a free port
        simOptions.stage.x = {options.travelMin, options.travelMax};
        simOptions.stage.y = {options.travelMin, options.travelMax};
        parts->plc = std::make_unique<sim::VirtualPlc>(simOptions);
        if (!parts->plc->start()) {
            err << "tarsen panel: cannot start the virtual PLC on loopback\n";
            return {1, false};
        }
        routerHost = parts->plc->host();
        routerPort = parts->plc->port();
    }

    // Through a router the monitor looks through a port of its own, beside the link's. Over the
    // direct link it shares the link's connection: the PLC's router keeps one per sender NetId.
    if (options.plcNetId) {
        ads::TcpRouterClient::Direct direct;
        direct.host = routerHost;
        direct.port = routerPort;
        direct.timeout = options.timeout;
        direct.plcNetId = options.plcNetId;
        direct.localNetId = options.localNetId;
        direct.localPort = options.localPort;
        parts->linkRouter = std::make_unique<ads::TcpRouterClient>(direct);
    } else {
        parts->linkRouter =
            std::make_unique<ads::TcpRouterClient>(routerHost, routerPort, options.timeout);
        parts->monitorRouter =
            std::make_unique<ads::TcpRouterClient>(routerHost, routerPort, options.timeout);
    }
    ads::TcpRouterClient& monitorRouter =
        parts->monitorRouter ? *parts->monitorRouter : *parts->linkRouter;
    parts->monitor = std::make_unique<StageMonitor>(
        monitorRouter,
        parts->monitorRouter ? StageMonitor::PortUse::Own : StageMonitor::PortUse::Shared,
        options.adsPort);

    const nlohmann::json hello{{"travel", {{"min", options.travelMin}, {"max", options.travelMax}}},
                               {"sim", options.sim}};
    parts->hub = std::make_unique<EventHub>(hello.dump());
    ControlDeskOptions deskOptions;
    deskOptions.adsPort = options.adsPort;
    deskOptions.monitorShared = !parts->monitorRouter;
    ads::TcpRouterClient& linkRouter = *parts->linkRouter;
    deskOptions.reasonSource = [&linkRouter] { return linkRouter.lastError(); };
    deskOptions.monitorReasonSource = [&monitorRouter] { return monitorRouter.lastError(); };
    deskOptions.monitorRouter = &monitorRouter;
    if (parts->plc) {
        sim::VirtualPlc& plc = *parts->plc;
        deskOptions.taughtSource = [&plc] { return taughtBy(plc.runtime()); };
    }
    parts->desk = std::make_unique<ControlDesk>(linkRouter, *parts->monitor, *parts->hub,
                                                std::move(deskOptions));

    parts->server = std::make_unique<Server>(*parts->desk);
    const Server::Started started =
        parts->server->start(options.listenHost, options.listenPort, makeToken());
    if (!started.ok) {
        err << "tarsen panel: cannot listen on " << options.listenHost << ":" << options.listenPort
            << ": " << started.reason << "\n";
        return {1, false};
    }
    out << "panel at " << parts->server->address() << std::endl;

    while (!stopRequested) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The link is closed first; its texts still reach the pages.
    std::thread closer;
    if (!shutDownWithin(*parts->desk, options.closeLimit, closer)) {
        err << "tarsen panel: the link did not close within " << options.closeLimit.count() / 1000
            << " s (the PLC does not answer); leaving without closing it\n";
        parts->server->stop();
        closer.detach();
        (void)parts.release();  // the waiting thread still uses them; the process ends now
        return {1, true};
    }
    closer.join();
    parts->server->stop();
    if (parts->plc) parts->plc->stop();
    return {0, false};
}

}  // namespace tarsen::panel
