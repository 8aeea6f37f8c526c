/*
 * Starts a virtual PLC in this process, links a console to it over loopback, and then either hands
 * the console to someone typing lines or plays a fixed round of jogs and teach commands. The
 * commands travel through the link, while the printed positions are read straight from the
 * runtime, so they show what the PLC did. The order of the locals matters: the PLC is made first
 * and destroyed last, after the setup and the console that use it.
 */
#include "app/Demo.h"

#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include "app/Console.h"
#include "app/LineInput.h"
#include "sim/VirtualPlc.h"
#include "tools/Endpoint.h"
#include "tools/LinkSetup.h"

namespace tarsen::app {

using tools::CommandKind;
using tools::formatEndpoint;
using tools::LinkSettings;
using tools::LinkSetup;
using tools::stdinIsTerminal;

namespace {

constexpr auto kMoveTimeout = std::chrono::seconds(30);

std::string formatPosition(const sim::Position& p) {
    char text[96];
    // %g prints at most six significant digits, so 12.5 shows as 12.5 and two numbers stay far
    // below the 96 bytes.
    std::snprintf(text, sizeof text, "X %g Y %g", p.x, p.y);
    return text;
}

struct Jog {
    const char* name;
    void (AdsWrapper::*command)();
    float target;
};

}  // namespace

int runDemo(bool interactive) {
    sim::VirtualPlc plc;  // loopback, a free port
    if (!plc.start()) {
        std::cerr << "tarsen demo: cannot start the virtual PLC on loopback\n";
        return 1;
    }
    std::cout << "virtual PLC listening on " << formatEndpoint(plc.host(), plc.port()) << std::endl;
    ConsoleStreams streams(std::cout, std::cerr);
    LinkSettings settings;
    settings.host = plc.host();
    settings.port = plc.port();
    LinkSetup setup(settings);
    ConsoleLink* link = nullptr;
    LinkSupervisor& supervisor = setup.supervise([&](ads::RouterClient& router) {
        auto made = std::make_unique<ConsoleLink>(router, streams);
        // The supervisor gets the link itself; this plain pointer is what the Console and the jogs
        // use, so supervise() must have run the factory before it returns.
        link = made.get();
        return made;
    });
    ConsoleOptions options;
    options.watchOwnsPort = true;
    Console console(supervisor, *link, streams, options);
    if (interactive) {
        LineInput input(std::cin, std::cout, stdinIsTerminal(), "tarsen> ");
        return console.runLines(input);
    }

    auto showStage = [&](const char* when) {
        plc.runtime().waitUntilIdle(kMoveTimeout);
        std::cout << "stage " << when << ": " << formatPosition(plc.runtime().position())
                  << std::endl;
    };
    auto jog = [&](const Jog& step) {
        std::cout << "jog " << step.name << " to " << step.target << std::endl;
        // The target goes first, so that the move the button starts finds it.
        link->set_TargetPosition(step.target);
        (link->*step.command)();
        showStage("after the move");
    };

    console.run({CommandKind::Open});
    showStage("at the start");
    jog({"right", &AdsWrapper::ButtonRight, 12.5F});
    jog({"up", &AdsWrapper::ButtonUp, 20.0F});
    console.run({CommandKind::Pin1});
    jog({"left", &AdsWrapper::ButtonLeft, 5.0F});
    jog({"down", &AdsWrapper::ButtonDown, 2.5F});
    console.run({CommandKind::Opposite});
    plc.runtime().waitUntilIdle(kMoveTimeout);
    if (auto pin1 = plc.runtime().taughtPin1())
        std::cout << "taught Pin 1 position: " << formatPosition(*pin1) << std::endl;
    if (auto opposite = plc.runtime().taughtOpposite())
        std::cout << "taught opposite position: " << formatPosition(*opposite) << std::endl;
    console.run({CommandKind::Close});
    // Finished while the PLC still runs, hence before stop().
    const int code = console.finish();
    plc.stop();
    return code;
}

}  // namespace tarsen::app
