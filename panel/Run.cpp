#include "panel/Run.h"

#include <memory>
#include <nlohmann/json.hpp>
#include <ostream>
#include <thread>

#include "ads/TcpRouterClient.h"
#include "link/StageMonitor.h"
#include "panel/EventHub.h"
#include "panel/Gate.h"
#include "panel/Operator.h"
#include "panel/Server.h"
#include "sim/VirtualPlc.h"

namespace tarsen::panel {

namespace {

TaughtPositions taughtBy(const sim::StageView& stage) {
    const auto point = [](const std::optional<sim::Position>& p) {
        return p ? std::optional(TaughtPositions::Point{p->x, p->y}) : std::nullopt;
    };
    return {point(stage.taughtPin1()), point(stage.taughtOpposite())};
}

}  // namespace

int runPanel(const PanelOptions& options, const std::atomic<bool>& stopRequested, std::ostream& out,
             std::ostream& err) {
    std::unique_ptr<sim::VirtualPlc> plc;
    std::string routerHost = options.routerHost;
    std::uint16_t routerPort = options.routerPort;
    if (options.sim) {
        sim::ServerOptions simOptions;  // loopback, a free port
        simOptions.stage.x = {options.travelMin, options.travelMax};
        simOptions.stage.y = {options.travelMin, options.travelMax};
        plc = std::make_unique<sim::VirtualPlc>(simOptions);
        if (!plc->start()) {
            err << "tarsen panel: cannot start the virtual PLC on loopback\n";
            return 1;
        }
        routerHost = plc->host();
        routerPort = plc->port();
    }

    // Through a router the monitor looks through a port of its own, beside the link's. Over the
    // direct link it shares the link's connection: the PLC's router keeps one per sender NetId.
    std::unique_ptr<ads::TcpRouterClient> linkRouter;
    std::unique_ptr<ads::TcpRouterClient> monitorRouter;
    if (options.plcNetId) {
        ads::TcpRouterClient::Direct direct;
        direct.host = routerHost;
        direct.port = routerPort;
        direct.timeout = options.timeout;
        direct.plcNetId = options.plcNetId;
        direct.localNetId = options.localNetId;
        direct.localPort = options.localPort;
        linkRouter = std::make_unique<ads::TcpRouterClient>(direct);
    } else {
        linkRouter =
            std::make_unique<ads::TcpRouterClient>(routerHost, routerPort, options.timeout);
        monitorRouter =
            std::make_unique<ads::TcpRouterClient>(routerHost, routerPort, options.timeout);
    }
    StageMonitor monitor(monitorRouter ? *monitorRouter : *linkRouter,
                         monitorRouter ? StageMonitor::PortUse::Own : StageMonitor::PortUse::Shared,
                         options.adsPort);

    const nlohmann::json hello{{"travel", {{"min", options.travelMin}, {"max", options.travelMax}}},
                               {"sim", options.sim}};
    EventHub hub(hello.dump());
    OperatorOptions operatorOptions;
    operatorOptions.adsPort = options.adsPort;
    operatorOptions.monitorShared = !monitorRouter;
    operatorOptions.reasonSource = [&linkRouter] { return linkRouter->lastError(); };
    if (plc) operatorOptions.taughtSource = [&plc] { return taughtBy(plc->runtime()); };
    Operator operatorSide(*linkRouter, monitor, hub, operatorOptions);

    Server server(operatorSide, hub);
    if (!server.start(options.listenHost, options.listenPort, makeToken())) {
        err << "tarsen panel: cannot listen on " << options.listenHost << ":" << options.listenPort
            << "\n";
        return 1;
    }
    out << "panel at " << server.address() << std::endl;

    while (!stopRequested) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    operatorSide.shutdown();  // the link is closed first, its texts still reach the pages
    server.stop();
    if (plc) plc->stop();
    return 0;
}

}  // namespace tarsen::panel
