// The panel's server over loopback, against the in-process virtual PLC: who gets in (token, Host,
// Origin, methods), how commands are taken or refused, and what the pages are told.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <clocale>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "ads/TcpRouterClient.h"
#include "link/StageMonitor.h"
#include "panel/EventHub.h"
#include "panel/Operator.h"
#include "panel/Server.h"
#include "sim/VirtualPlc.h"
#include "tests/support/ScopedLocale.h"

namespace tarsen::panel {
namespace {

using Json = nlohmann::json;
using std::chrono::milliseconds;
using ::testing::HasSubstr;

constexpr const char* kToken = "0123456789abcdef0123456789abcdef";

struct Event {
    std::string name;
    Json data;
};

// One page following /events on a thread of its own.
class EventReader {
  public:
    EventReader(std::uint16_t port, const std::string& cookie) : client_("127.0.0.1", port) {
        client_.set_read_timeout(std::chrono::seconds(5));
        thread_ = std::thread([this, port, cookie] {
            const httplib::Headers headers{{"Cookie", cookie},
                                           {"Host", "127.0.0.1:" + std::to_string(port)}};
            auto result = client_.Get("/events", headers, [this](const char* data, std::size_t n) {
                std::lock_guard lock(mutex_);
                raw_.append(data, n);
                parse();
                arrived_.notify_all();
                return !done_;
            });
            std::lock_guard lock(mutex_);
            ended_ = true;
            arrived_.notify_all();
        });
    }
    ~EventReader() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        thread_.join();
    }

    // Waits until `condition(events)` holds; false after `timeout`.
    template <class Condition>
    bool waitFor(Condition condition, milliseconds timeout = milliseconds(10'000)) {
        std::unique_lock lock(mutex_);
        return arrived_.wait_for(lock, timeout, [&] { return condition(events_); });
    }
    std::vector<Event> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    bool waitForEnd(milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return arrived_.wait_for(lock, timeout, [&] { return ended_; });
    }

  private:
    void parse() {
        for (std::size_t end; (end = raw_.find("\n\n")) != std::string::npos;) {
            const std::string block = raw_.substr(0, end);
            raw_.erase(0, end + 2);
            const auto nameAt = block.find("event: ");
            const auto dataAt = block.find("\ndata: ");
            if (nameAt != 0 || dataAt == std::string::npos) continue;
            events_.push_back({block.substr(7, dataAt - 7), Json::parse(block.substr(dataAt + 7))});
        }
    }

    httplib::Client client_;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::string raw_;
    std::vector<Event> events_;
    bool done_ = false;
    bool ended_ = false;
    std::thread thread_;
};

std::vector<std::string> textsOf(const std::vector<Event>& events, const std::string& kind) {
    std::vector<std::string> out;
    for (const Event& e : events)
        if (e.name == "text" && e.data["kind"] == kind) out.push_back(e.data["text"]);
    return out;
}

std::vector<std::string> statesOf(const std::vector<Event>& events) {
    std::vector<std::string> out;
    for (const Event& e : events)
        if (e.name == "state") out.push_back(e.data["link"]);
    return out;
}

struct PanelServer : ::testing::Test {
    sim::VirtualPlc plc{[] {
        sim::ServerOptions options;
        options.stage.speed = 100.0;
        return options;
    }()};
    std::unique_ptr<ads::TcpRouterClient> linkRouter;
    std::unique_ptr<ads::TcpRouterClient> monitorRouter;
    std::unique_ptr<StageMonitor> monitor;
    std::unique_ptr<EventHub> hub;
    std::unique_ptr<Operator> operatorSide;
    std::unique_ptr<Server> server;
    std::string host;    // the Host header of the panel's own requests
    std::string cookie;  // the Cookie header that carries the token

    void SetUp() override { build(false); }
    // `sharedMonitor`: the monitor reads through the link's router client, as over the direct
    // link, which `direct` chooses.
    void build(bool sharedMonitor, bool direct = false) {
        ASSERT_TRUE(plc.start());
        ads::TcpRouterClient::Direct toPlc;
        toPlc.host = "127.0.0.1";
        toPlc.port = plc.port();
        toPlc.plcNetId = sim::kDefaultNetId;
        linkRouter = direct ? std::make_unique<ads::TcpRouterClient>(toPlc)
                            : std::make_unique<ads::TcpRouterClient>("127.0.0.1", plc.port());
        monitorRouter = std::make_unique<ads::TcpRouterClient>("127.0.0.1", plc.port());
        monitor = sharedMonitor
                      ? std::make_unique<StageMonitor>(*linkRouter, StageMonitor::PortUse::Shared)
                      : std::make_unique<StageMonitor>(*monitorRouter, StageMonitor::PortUse::Own);
        hub = std::make_unique<EventHub>(R"({"travel":{"min":0,"max":100}})");
        OperatorOptions options;
        options.monitorShared = sharedMonitor;
        options.pollInterval = milliseconds(20);
        operatorSide = std::make_unique<Operator>(*linkRouter, *monitor, *hub, options);
        server = std::make_unique<Server>(*operatorSide, *hub);
        ASSERT_TRUE(server->start("127.0.0.1", 0, kToken));
        host = "127.0.0.1:" + std::to_string(server->port());
        cookie = "tarsen_panel_" + std::to_string(server->port()) + "=" + kToken;
    }
    void TearDown() override {
        if (operatorSide) operatorSide->shutdown();
        server.reset();
        operatorSide.reset();  // before the monitor and the routers it uses
    }

    httplib::Client client() {
        httplib::Client c("127.0.0.1", server->port());
        c.set_read_timeout(std::chrono::seconds(10));
        return c;
    }
    httplib::Headers ownHeaders() const { return {{"Host", host}, {"Cookie", cookie}}; }

    int post(const Json& body, httplib::Headers headers, Json* reply = nullptr) {
        auto c = client();
        auto result = c.Post("/api/command", headers, body.dump(), "application/json");
        if (!result) return -1;
        if (reply) *reply = Json::parse(result->body, nullptr, false);
        return result->status;
    }
    int command(const Json& body, Json* reply = nullptr) { return post(body, ownHeaders(), reply); }

    void openLink(EventReader& page) {
        ASSERT_EQ(command({{"command", "open"}}), 202);
        ASSERT_TRUE(page.waitFor([](const auto& events) {
            const auto states = statesOf(events);
            return !states.empty() && states.back() == "open";
        }));
    }
    bool atRestAt(EventReader& page, double x) {
        return page.waitFor([x](const std::vector<Event>& events) {
            for (auto it = events.rbegin(); it != events.rend(); ++it)
                if (it->name == "position")
                    return it->data["ok"] == true && it->data["moving"] == false &&
                           it->data["x"] == x;
            return false;
        });
    }
};

// ---- who gets in ----------------------------------------------------------------------------

TEST_F(PanelServer, EveryRequestNeedsTheTokenByQueryOrCookie) {
    const std::string port = std::to_string(server->port());
    struct Case {
        std::string path;
        httplib::Headers headers;
        int status;
    };
    const std::vector<Case> cases = {
        {"/", {{"Host", host}}, 403},
        {"/?token=wrong", {{"Host", host}}, 403},
        {"/?token=", {{"Host", host}}, 403},
        {"/panel.js", {{"Host", host}, {"Cookie", "tarsen_panel_" + port + "=nope"}}, 403},
        {"/panel.js", {{"Host", host}, {"Cookie", std::string("tarsen_panel_1=") + kToken}}, 403},
        {"/events", {{"Host", host}}, 403},
        {std::string("/?token=") + kToken, {{"Host", host}}, 200},
        {"/panel.js", {{"Host", host}, {"Cookie", "other=1; " + cookie}}, 200},
        {"/nothing-here", ownHeaders(), 404},
    };
    for (const Case& c : cases) {
        auto result = client().Get(c.path, c.headers);
        ASSERT_TRUE(result) << c.path;
        EXPECT_EQ(result->status, c.status) << c.path;
        EXPECT_EQ(result->get_header_value("Content-Security-Policy"),
                  "default-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'")
            << "every answer, refusals too";
    }
    auto page = client().Get(std::string("/?token=") + kToken, httplib::Headers{{"Host", host}});
    ASSERT_TRUE(page);
    EXPECT_EQ(page->get_header_value("Set-Cookie"), cookie + "; Path=/; HttpOnly; SameSite=Strict");
    EXPECT_THAT(page->body, HasSubstr("<script src=\"/panel.js\" defer></script>"));
    EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
}

TEST_F(PanelServer, AHostOrOriginThatIsNotThePanelsOwnIsRefused) {
    const std::string port = std::to_string(server->port());
    const std::string otherPort = std::to_string(server->port() == 1 ? 2 : server->port() - 1);
    struct Case {
        std::string host;
        std::string origin;  // empty: none sent
        int status;
    };
    const std::vector<Case> cases = {
        {host, "", 200},
        {"localhost:" + port, "", 200},
        {"LOCALHOST:" + port, "http://localhost:" + port, 200},
        {"127.0.0.2:" + port, "", 200},
        {"[::1]:" + port, "http://[::1]:" + port, 200},
        {host, "http://" + host, 200},
        {"evil.example:" + port, "", 403},  // a name made to resolve here (DNS rebinding)
        {"evil.example:" + port, "http://evil.example:" + port, 403},
        {"127.0.0.1", "", 403},
        {"127.0.0.1:" + otherPort, "", 403},
        {host, "http://127.0.0.1:" + otherPort, 403},  // another page on this machine
        {host, "http://evil.example", 403},
        {host, "https://" + host, 403},
        {host, "null", 403},
    };
    for (const Case& c : cases) {
        httplib::Headers headers{{"Cookie", cookie}};
        headers.emplace("Host", c.host);
        if (!c.origin.empty()) headers.emplace("Origin", c.origin);
        auto result = client().Get("/panel.css", headers);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, c.status) << "Host " << c.host << ", Origin " << c.origin;
    }
}

TEST_F(PanelServer, ARefusedRequestMovesNothing) {
    EventReader page(server->port(), cookie);
    openLink(page);
    const Json jog{{"command", "right"}, {"target", 50}};
    EXPECT_EQ(post(jog, {{"Host", host}}), 403) << "no token";
    EXPECT_EQ(post(jog, {{"Host", host}, {"Cookie", cookie}, {"Origin", "http://127.0.0.1:1"}}),
              403)
        << "another origin";
    EXPECT_EQ(
        post(jog, {{"Host", "evil.example:" + std::to_string(server->port())}, {"Cookie", cookie}}),
        403)
        << "another host";
    std::this_thread::sleep_for(milliseconds(200));
    EXPECT_EQ(plc.runtime().position().x, 10.0);
    EXPECT_TRUE(textsOf(page.events(), "command") == std::vector<std::string>{"Open"});
}

TEST_F(PanelServer, CommandsArePostOnlyAndTheRestGetOnly) {
    auto c = client();
    struct Case {
        std::string method;
        std::string path;
        std::string allow;
    };
    for (const Case& k : {Case{"GET", "/api/command", "POST"}, Case{"PUT", "/api/command", "POST"},
                          Case{"DELETE", "/api/command", "POST"}, Case{"POST", "/", "GET, HEAD"},
                          Case{"POST", "/events", "GET, HEAD"}}) {
        httplib::Request request;
        request.method = k.method;
        request.path = k.path;
        request.headers = ownHeaders();
        request.body = R"({"command":"open"})";
        auto result = c.send(request);
        ASSERT_TRUE(result) << k.method << " " << k.path;
        EXPECT_EQ(result->status, 405) << k.method << " " << k.path;
        EXPECT_EQ(result->get_header_value("Allow"), k.allow);
    }
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_EQ(operatorSide->state(), LinkState::Closed) << "no open ran";
}

// ---- commands -------------------------------------------------------------------------------

TEST_F(PanelServer, OneCommandAtATimeAndTheRestRefusedWithTheReason) {
    EventReader page(server->port(), cookie);
    Json reply;
    EXPECT_EQ(command({{"command", "right"}, {"target", 30}}, &reply), 409);
    EXPECT_EQ(reply["reason"], "open the link first");

    ASSERT_EQ(command({{"command", "open"}}, &reply), 202);
    EXPECT_EQ(reply["accepted"], true);
    EXPECT_EQ(command({{"command", "right"}, {"target", 30}}, &reply), 409)
        << "Open takes about two seconds; a jog is not kept for later";
    EXPECT_EQ(reply["reason"], "busy: Open is running");
    EXPECT_EQ(command({{"command", "close"}}, &reply), 409);
    ASSERT_TRUE(page.waitFor([](const auto& events) {
        const auto states = statesOf(events);
        return !states.empty() && states.back() == "open";
    }));
    EXPECT_EQ(command({{"command", "open"}}, &reply), 409);
    EXPECT_EQ(reply["reason"], "the link is open already");

    ASSERT_EQ(command({{"command", "right"}, {"target", 60}}), 202);
    ASSERT_TRUE(page.waitFor([](const std::vector<Event>& events) {
        return events.back().name == "position" && events.back().data["moving"] == true;
    }));
    EXPECT_EQ(command({{"command", "pin1"}}, &reply), 409) << "the stage moves for 500 ms";
    EXPECT_EQ(reply["reason"], "the stage moves; teach at rest");
    ASSERT_TRUE(atRestAt(page, 60.0));
    EXPECT_EQ(command({{"command", "pin1"}}), 202);
    ASSERT_TRUE(page.waitFor([](const std::vector<Event>& events) {
        return !events.empty() && events.back().name == "position" &&
               events.back().data["pin1"] == Json{{"x", 60.0}, {"y", 10.0}};
    })) << "the taught position comes from the teach text";
    EXPECT_EQ(plc.runtime().taughtPin1(), (sim::Position{60.0, 10.0}));

    EXPECT_THAT(textsOf(page.events(), "refused"),
                ::testing::ElementsAre("Right refused: open the link first",
                                       "Right refused: busy: Open is running",
                                       "Close refused: busy: Open is running",
                                       "Open refused: the link is open already",
                                       "Pin 1 refused: the stage moves; teach at rest"));
    EXPECT_THAT(textsOf(page.events(), "command"),
                ::testing::ElementsAre("Open", "Right to 60", "Pin 1"));
}

// The link writes its numbers with the process's decimal separator; the panel still reads the
// taught position back from the teach text.
struct PanelServerInACommaLocale : PanelServer {
    std::string previous;
    void SetUp() override {
        previous = std::setlocale(LC_NUMERIC, nullptr);
        if (std::setlocale(LC_NUMERIC, test::kGermanLocale) == nullptr)
            GTEST_SKIP() << "no German locale on this machine";
        PanelServer::SetUp();
    }
    void TearDown() override {
        PanelServer::TearDown();
        std::setlocale(LC_NUMERIC, previous.c_str());
    }
};

TEST_F(PanelServerInACommaLocale, TheTaughtPositionIsReadFromATextWithADecimalComma) {
    EventReader page(server->port(), cookie);
    openLink(page);
    ASSERT_EQ(command({{"command", "right"}, {"target", 60.5}}), 202);
    ASSERT_TRUE(atRestAt(page, 60.5));
    ASSERT_EQ(command({{"command", "pin1"}}), 202);
    EXPECT_TRUE(page.waitFor([](const std::vector<Event>& events) {
        return !events.empty() && events.back().name == "position" &&
               events.back().data["pin1"] == Json{{"x", 60.5}, {"y", 10.0}};
    }));
    EXPECT_THAT(textsOf(page.events(), "message"), testing::Contains(HasSubstr("X: 60,5")));
}

TEST_F(PanelServer, WhatIsNotACommandIsRefused) {
    EventReader page(server->port(), cookie);
    openLink(page);
    struct Case {
        std::string body;
        int status;
    };
    for (const Case& c :
         {Case{"not json", 400}, Case{"[]", 400}, Case{R"({"command":7})", 400},
          Case{R"({"command":"<b>jump</b>"})", 400},
          Case{R"({"command":"right","target":1e40})", 409},
          Case{R"({"command":"right","target":"12"})", 409}, Case{R"({"command":"right"})", 202}}) {
        auto result = client().Post("/api/command", ownHeaders(), c.body, "application/json");
        ASSERT_TRUE(result) << c.body;
        EXPECT_EQ(result->status, c.status) << c.body;
    }
    ASSERT_TRUE(page.waitFor([](const auto& events) {
        return textsOf(events, "command").size() == 2;  // Open, and the last jog
    }));
    const auto refused = textsOf(page.events(), "refused");
    EXPECT_THAT(refused, ::testing::Contains("Command \"<b>jump</b>\" refused: unknown command"))
        << "sent to the page as the characters that came";
    EXPECT_THAT(refused,
                ::testing::Contains(
                    "Right refused: the target is not a number within the range of a REAL"));
}

// ---- events ---------------------------------------------------------------------------------

TEST_F(PanelServer, EveryPageSeesTheTwelveTextsOfOpenArrive150MsApart) {
    EventReader first(server->port(), cookie);
    EventReader second(server->port(), cookie);
    ASSERT_TRUE(first.waitFor([](const auto& events) { return !events.empty(); }));
    EXPECT_EQ(first.events().front().name, "hello");
    EXPECT_EQ(first.events().front().data["travel"]["max"], 100);

    std::vector<std::chrono::steady_clock::time_point> arrivals;
    std::size_t seen = 0;
    ASSERT_EQ(command({{"command", "open"}}), 202);
    ASSERT_TRUE(first.waitFor([&](const auto& events) {
        const std::size_t now = textsOf(events, "message").size();
        for (; seen < now; ++seen) arrivals.push_back(std::chrono::steady_clock::now());
        return now == 12;
    }));
    ASSERT_TRUE(
        second.waitFor([](const auto& events) { return textsOf(events, "message").size() == 12; }));
    const auto texts = textsOf(first.events(), "message");
    EXPECT_EQ(texts, textsOf(second.events(), "message"));
    EXPECT_EQ(texts.front(), "Open the communication port for the SPS (Runtime system 1).");
    EXPECT_EQ(texts[2], "Create handles to PLC variables: \nGVL_VISU.gbMoveY_BW");
    EXPECT_EQ(texts.back(), "Create handles to PLC variables: \nGVL_VISU.grTargetPosition");
    EXPECT_GE(arrivals.back() - arrivals.front(), milliseconds(11 * 150 - 50))
        << "the texts come as the link raises them, not all at the end";
    EXPECT_TRUE(first.waitFor([](const auto& events) {
        const auto states = statesOf(events);
        return states.size() >= 3 && states.back() == "open";
    }));
    EXPECT_THAT(statesOf(first.events()), ::testing::IsSupersetOf({"closed", "opening", "open"}));

    // A page that comes later gets the state, the position and the texts so far.
    EventReader late(server->port(), cookie);
    ASSERT_TRUE(late.waitFor([](const auto& events) {
        return textsOf(events, "message").size() == 12 && !statesOf(events).empty();
    }));
    EXPECT_EQ(late.events().front().name, "hello");
    EXPECT_EQ(statesOf(late.events()).front(), "open");
    EXPECT_EQ(hub->subscriberCount(), 3U);
}

TEST_F(PanelServer, APageThatLeavesIsLetGo) {
    {
        EventReader page(server->port(), cookie);
        ASSERT_TRUE(page.waitFor([](const auto& events) { return !events.empty(); }));
        EXPECT_EQ(hub->subscriberCount(), 1U);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (hub->subscriberCount() != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(milliseconds(10));
    EXPECT_EQ(hub->subscriberCount(), 0U) << "its stream ends at the next event it cannot take";
}

TEST_F(PanelServer, ThePositionOnTheWayIsSeenAndShutdownClosesTheLinkFirst) {
    EventReader page(server->port(), cookie);
    openLink(page);
    ASSERT_EQ(command({{"command", "up"}, {"target", 20}}), 202);
    ASSERT_TRUE(page.waitFor([](const std::vector<Event>& events) {
        for (const Event& e : events)
            if (e.name == "position" && e.data["ok"] == true && e.data["moving"] == true &&
                e.data["y"] > 10.0 && e.data["y"] < 20.0)
                return true;
        return false;
    })) << "the position on the way is seen";
    EXPECT_EQ(plc.runtime().taughtPin1(), std::nullopt) << "watching teaches nothing";

    operatorSide->shutdown();
    EXPECT_TRUE(page.waitFor([](const auto& events) {
        const auto states = statesOf(events);
        return !states.empty() && states.back() == "closed";
    })) << "the page is told";
    EXPECT_THAT(textsOf(page.events(), "message"),
                ::testing::Contains("Release the handles of the SPS variables."));
    ASSERT_EQ(plc.clientPorts().size(), 1U) << "only the monitor's port is left";
    EXPECT_EQ(plc.handleCount(), 6U) << "the monitor's own six";
    EXPECT_EQ(command({{"command", "open"}}), 409) << "nothing runs after the shutdown";

    server->stop();
    EXPECT_TRUE(page.waitForEnd(milliseconds(5000))) << "the stream ends with the server";
}

// Through a router, and over the direct link (where the PLC's router would not take a second
// connection of the same NetId).
struct PanelServerSharingTheLinksClient : PanelServer, ::testing::WithParamInterface<bool> {
    void SetUp() override { build(true, GetParam()); }
};
INSTANTIATE_TEST_SUITE_P(ThroughARouterOrDirect, PanelServerSharingTheLinksClient,
                         ::testing::Values(false, true));

TEST_P(PanelServerSharingTheLinksClient, ThePositionShowsWhileTheLinkIsOpenAndNoHandleIsLeft) {
    EventReader page(server->port(), cookie);
    const auto lastPosition = [](const std::vector<Event>& events) {
        for (auto it = events.rbegin(); it != events.rend(); ++it)
            if (it->name == "position") return it->data;
        return Json::object();
    };
    ASSERT_TRUE(page.waitFor([&](const auto& events) {
        return lastPosition(events).value("error", "") == "not read while the link is closed";
    }));
    EXPECT_EQ(plc.connectionCount(), 0U) << "the monitor opens no port of its own";

    openLink(page);
    ASSERT_TRUE(atRestAt(page, 10.0));
    EXPECT_EQ(plc.connectionCount(), 1U);
    ASSERT_EQ(command({{"command", "close"}}), 202);
    ASSERT_TRUE(page.waitFor([&](const auto& events) {
        const auto states = statesOf(events);
        return !states.empty() && states.back() == "closed" &&
               lastPosition(events).value("error", "") == "not read while the link is closed";
    }));
    EXPECT_EQ(plc.handleCount(), 0U) << "the monitor's handles went before the link's port";
    EXPECT_TRUE(textsOf(page.events(), "error").empty());
}

}  // namespace
}  // namespace tarsen::panel
