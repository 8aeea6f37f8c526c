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

int runPanel(const PanelOptions& options, const volatile std::sig_atomic_t& stopRequested,
             std::ostream& out, std::ostream& err) {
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

    // The monitor looks through a router port of its own, beside the link's.
    ads::TcpRouterClient linkRouter(routerHost, routerPort, options.timeout);
    ads::TcpRouterClient monitorRouter(routerHost, routerPort, options.timeout);
    StageMonitor monitor(monitorRouter, StageMonitor::PortUse::Own, options.adsPort);

    const nlohmann::json hello{{"travel", {{"min", options.travelMin}, {"max", options.travelMax}}},
                               {"sim", options.sim}};
    EventHub hub(hello.dump());
    OperatorOptions operatorOptions;
    operatorOptions.adsPort = options.adsPort;
    if (plc) operatorOptions.taughtSource = [&plc] { return taughtBy(plc->runtime()); };
    Operator operatorSide(linkRouter, monitor, hub, operatorOptions);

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
