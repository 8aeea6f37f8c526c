// The panel's parts that need no socket: the Gate's verdicts, the taught position read back from a
// teach text, the position event, and the event hub's order and bounds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "panel/ControlDesk.h"
#include "panel/EventHub.h"
#include "panel/Gate.h"
#include "panel/PositionJson.h"
#include "panel/TaughtPosition.h"
#include "tests/support/ScriptedRouter.h"

namespace tarsen::panel {
namespace {

constexpr const char* kToken = "0123456789abcdef0123456789abcdef";
constexpr const char* kViewerToken = "fedcba9876543210fedcba9876543210";
const PanelTokens kTokens{kToken, kViewerToken};

// ---- the gate -------------------------------------------------------------------------------

TEST(PanelGate, TheTokenMustMatchWholeAndTellsWhosePageItIs) {
    Gate gate(kTokens, "127.0.0.1", 8080);
    const std::string token = kToken;
    const std::string viewer = kViewerToken;
    struct Case {
        std::string candidate;
        std::optional<Role> role;
    };
    // Besides the two whole tokens, which name their roles, the candidates are near misses: 31 of
    // the 32 characters, the first character alone, one character too many, and the same digits in
    // capitals. An empty candidate matches neither token.
    const std::vector<Case> cases = {
        {token, Role::Operator},
        {viewer, Role::Viewer},
        {"", std::nullopt},
        {"wrong", std::nullopt},
        {token.substr(0, token.size() - 1), std::nullopt},  // a proper prefix
        {viewer.substr(0, 1), std::nullopt},
        {token + "0", std::nullopt},
        {"0123456789ABCDEF0123456789ABCDEF", std::nullopt},  // another case
    };
    for (const Case& c : cases) EXPECT_EQ(gate.roleOf(c.candidate), c.role) << c.candidate;

    // New tokens: the old ones are refused from here on, the one kept still works.
    const std::string newOperator = "00000000000000000000000000000001";
    // Both tokens are replaced in one call, so the viewers' token is passed again to keep it. The
    // check below shows the old one with a path that is free without a token, and is refused: a
    // token that is shown must match.
    gate.setTokens({newOperator, viewer});
    EXPECT_EQ(gate.roleOf(token), std::nullopt);
    EXPECT_EQ(gate.roleOf(newOperator), Role::Operator);
    EXPECT_EQ(gate.roleOf(viewer), Role::Viewer);
    EXPECT_EQ(gate.check({"GET", "/", "127.0.0.1:8080", "", token, true}).status, 403);
}

TEST(PanelGate, HostAndOriginMustNameThePanel) {
    struct Case {
        std::uint16_t port;
        std::string host;
        std::string origin;
        int status;
    };
    // Status 0 lets the request through. The loopback names pass beside the name the panel listens
    // on, the host in Origin is compared without regard to case, and an empty Origin counts as
    // none sent.
    const std::vector<Case> cases = {
        {8080, "127.0.0.1:8080", "", 0},
        {8080, "localhost:8080", "http://LOCALHOST:8080", 0},
        {8080, "[::1]:8080", "http://[::1]:8080", 0},
        {8080, "panel.lan:8080", "", 0},  // the name it listens on
        {8080, "127.0.0.1", "", 403},     // the default port is 80, not ours
        {8080, "127.0.0.1:80", "", 403},
        {8080, "127.0.0.1:8080x", "", 403},
        {8080, "evil.example:8080", "", 403},  // a name made to resolve here (DNS rebinding)
        {8080, "", "", 403},
        {8080, "127.0.0.1:8080", "http://127.0.0.1:8081", 403},  // another page on this machine
        {8080, "127.0.0.1:8080", "https://127.0.0.1:8080", 403},
        {8080, "127.0.0.1:8080", "null", 403},
        {8080, "127.0.0.1:8080", "http://127.0.0.1", 403},
        {80, "127.0.0.1", "http://127.0.0.1", 0},  // browsers leave the default port out
        {80, "127.0.0.1:80", "http://127.0.0.1", 0},
        {80, "localhost", "http://localhost:80", 0},
        {80, "127.0.0.1:8080", "", 403},
        {80, "127.0.0.1", "http://127.0.0.1:8080", 403},
    };
    for (const Case& c : cases) {
        const Gate gate(kTokens, "panel.lan", c.port);
        const Verdict verdict = gate.check({"GET", "/", c.host, c.origin, "", true});
        EXPECT_EQ(verdict.status, c.status)
            << "port " << c.port << ", Host '" << c.host << "', Origin '" << c.origin << "'";
    }
}

TEST(PanelGate, ThePagesFilesAreFreeAndTheRestNeedsTheToken) {
    const Gate gate(kTokens, "127.0.0.1", 8080);
    const std::string wrongCase = "0123456789ABCDEF0123456789ABCDEF";
    struct Case {
        std::string method;
        std::string path;
        std::string token;
        bool asset;
        int status;
    };
    // The rows fix the order of the rules. A wrong token is refused even for a page file, where
    // none is needed. POST to /api/command without a token gives 403, while PUT to it with the
    // token gives 405, so the token is weighed before the method; POST to a free file gets as far
    // as the method.
    const std::vector<Case> cases = {
        {"GET", "/", "", true, 0},  // a reload, after the address bar was cleaned
        {"GET", "/", kToken, true, 0},
        {"GET", "/", "nope", true, 403},  // a wrong address is told so at once
        {"GET", "/", std::string(kToken).substr(0, 31), true, 403},
        {"GET", "/", wrongCase, true, 403},
        {"HEAD", "/panel.js", "", true, 0},
        {"GET", "/ws", "", false, 0},  // its token comes in its first message
        {"GET", "/state", "", false, 403},
        {"GET", "/state", wrongCase, false, 403},
        {"GET", "/state", kToken, false, 0},  // then not found
        {"GET", "/", kViewerToken, true, 0},
        {"GET", "/state", kViewerToken, false, 0},
        {"POST", "/", "", true, 405},
        {"POST", "/api/command", "", false, 403},
        {"PUT", "/api/command", kToken, false, 405},
    };
    for (const Case& c : cases) {
        const Verdict verdict =
            gate.check({c.method, c.path, "127.0.0.1:8080", "", c.token, c.asset});
        EXPECT_EQ(verdict.status, c.status) << c.method << " " << c.path << " '" << c.token << "'";
    }
}

TEST(PanelGate, TokensAreRandomHex) {
    const std::string a = makeToken();
    EXPECT_EQ(a.size(), 32U);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
    EXPECT_NE(a, makeToken());
}

// ---- the taught position --------------------------------------------------------------------

TEST(TaughtPosition, IsReadFromTheTeachTextInAnyDecimalSeparator) {
    struct Case {
        std::string text;
        std::optional<Point> expected;
    };
    // Point or comma may separate the decimals, and an exponent is read too. What gives no
    // position: nan, inf, a number too large for a double (1e999), characters left over after the
    // number (1.5x), an empty or missing X, and a text that does not begin as a teach text does.
    // One bad coordinate spoils both: X 1 with Y -inf gives nothing.
    const std::vector<Case> cases = {
        {"Current position\n X: 12.5\n Y: 10\n will be saved as Pin1 Position", Point{12.5, 10}},
        {"Current position\n X: 60,5\n Y: -0,25\n will be saved as Pin1 Position",
         Point{60.5, -0.25}},  // a comma locale
        {"Current position\n X: 1e+06\n Y: 3\n will be saved as Opposite Position", Point{1e6, 3}},
        {"Current position\n X: nan\n Y: 10\n will be saved as Pin1 Position", std::nullopt},
        {"Current position\n X: -nan\n Y: 10\n will be saved as Pin1 Position", std::nullopt},
        {"Current position\n X: inf\n Y: 10\n will be saved as Pin1 Position", std::nullopt},
        {"Current position\n X: 1\n Y: -inf\n will be saved as Pin1 Position", std::nullopt},
        {"Current position\n X: 1e999\n Y: 2\n will be saved as Pin1 Position", std::nullopt},
        {"Current position\n X: 1.5x\n Y: 2\n", std::nullopt},
        {"Current position\n X: \n Y: 2\n", std::nullopt},
        {"Current position\n Y: 2\n", std::nullopt},
        {"Save the position X: 1\n Y: 2\n", std::nullopt},  // not a teach text
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto point = positionOfTeachText(c.text);
        ASSERT_EQ(point.has_value(), c.expected.has_value()) << c.text;
        if (point) {
            EXPECT_EQ(point->x, c.expected->x) << c.text;
            EXPECT_EQ(point->y, c.expected->y) << c.text;
        }
    }
}

// ---- the position event ---------------------------------------------------------------------

// What the page shows of a reading: why it is not read, the values it could not read, its worth
// and age, and whether the taught positions are known.
TEST(PositionEvent, TellsWhatWasReadWhatWasNotAndWhatTheReadingIsWorth) {
    using Clock = std::chrono::steady_clock;
    // One instant serves both the sample and positionJson, so the age comes out as exactly 1500 ms
    // however long the test takes.
    const Clock::time_point now = Clock::now();
    // Starts from a complete, readable sample, which `change` then alters in the respects the case
    // is about. That parameter is `auto` so that each case can pass a lambda of its own.
    const auto reading = [&](ReadingWorth worth, auto change) {
        LinkReading made{StageSample{}, worth};
        made.sample.x = 12.5F;
        made.sample.y = 10.0F;
        made.sample.target = 30.0F;
        made.sample.receivedAt = now - std::chrono::milliseconds(1500);
        change(made.sample);
        return made;
    };
    const auto asIs = [](StageSample&) {};
    struct Case {
        const char* what;
        // In order: the reading, if there is one; whether the link is lost rather than closed; the
        // taught Pin 1 and Opposite; and whether the PLC may have forgotten them.
        PositionFacts facts;
        nlohmann::json expected;  // the members the event must hold, with these values
        std::vector<std::string> absent;
    };
    const std::vector<Case> cases = {
        {"closed",
         {std::nullopt, false, {}, false},
         {{"ok", false}, {"error", "not read while the link is closed"}, {"pin1", nullptr}},
         {"x", "live", "taughtNote"}},
        {"lost",
         {std::nullopt, true, {}, false},
         {{"ok", false}, {"error", "not read while the link is lost"}},
         {"x"}},
        {"position not read",
         {reading(ReadingWorth::Live,
                  [](StageSample& s) {
                      // With a status other than 0 the event gives no x at all, rather than a
                      // value that was not read; the status goes into the error text and the
                      // reason stands beside it.
                      s.positionStatus = 1864;
                      s.positionReason = "the PLC did not answer";
                  }),
          false,
          {},
          false},
         {{"ok", false}, {"error", "not read, ErrorID 1864"}, {"reason", "the PLC did not answer"}},
         {"x", "live"}},
        {"live, flags and target not read",
         {reading(ReadingWorth::Live,
                  [](StageSample& s) {
                      // Flags and target fail separately from the position: x and y are still
                      // shown as live, `moving` and `target` are null, and no targetText is
                      // written. Null says not known, where false would claim that the stage is at
                      // rest.
                      s.flagsStatus = 1808;
                      s.target = std::numeric_limits<float>::quiet_NaN();
                  }),
          false,
          {Point{1, 2}, std::nullopt},
          false},
         {{"ok", true},
          {"xText", "12.5"},
          {"yText", "10"},
          {"moving", nullptr},
          {"flagsError", "not read, ErrorID 1808"},
          {"target", nullptr},
          {"live", true},
          {"pin1", {{"x", 1.0}, {"y", 2.0}}},
          {"opposite", nullptr}},
         {"targetText", "stale", "inStop"}},
        {"in STOP, polled",
         {reading(ReadingWorth::InStop,
                  [](StageSample& s) {
                      s.polled = true;
                      s.refusal = 1793;
                  }),
          false,
          {},
          false},
         {{"live", true},
          {"inStop", true},
          {"moving", false},
          {"targetText", "30"},
          {"polled", true},
          {"refusal", 1793}},
         {"stale"}},
        {"stale, its age at the time given",
         {reading(ReadingWorth::Stale, asIs), false, {}, false},
         {{"ok", true},
          {"live", false},
          {"stale", true},
          {"ageMs", 1500},
          {"readAtMs", EventHub::clockMs(now - std::chrono::milliseconds(1500))}},
         {"inStop"}},
        {"held: neither live nor stale",
         {reading(ReadingWorth::Held, asIs), false, {}, false},
         {{"live", false}},
         {"stale", "ageMs"}},
        {"taught may be gone, one missing",
         {std::nullopt, false, {Point{1, 2}, std::nullopt}, true},
         {{"taughtNote", "not known since the PLC was restarted or its program loaded"}},
         {}},
        {"taught may be gone, both taught again",
         {std::nullopt, false, {Point{1, 2}, Point{3, 4}}, true},
         {},
         {"taughtNote"}},
    };
    // The last two cases differ in the Opposite position alone: the note needs both the flag and a
    // missing position, so teaching both again removes it even though the flag is still set.
    for (const Case& c : cases) {
        const nlohmann::json event = nlohmann::json::parse(positionJson(c.facts, now));
        // The fallback "(absent)" tells a missing key from one that is null: `pin1` must be there
        // as null when nothing is taught. A case whose `expected` is empty checks just the absent
        // keys.
        for (const auto& [key, value] : c.expected.items())
            EXPECT_EQ(event.value(key, nlohmann::json("(absent)")), value) << c.what << ": " << key;
        for (const std::string& key : c.absent)
            EXPECT_FALSE(event.contains(key)) << c.what << ": " << key;
    }
}

// ---- the hub --------------------------------------------------------------------------------

// The clock is the hub's time at the join, on the clock of the times the events carry.
TEST(PanelEventHub, AJoinerGetsHelloTheClockTheLatestAndTheHistoryThenWhatFollowsInOrder) {
    // The hub keeps two events of history and a ring of eight. Of the two states, Latest keeps the
    // newer; of the three texts, History drops n 1 and keeps 2 and 3. The joiner is thus sent
    // hello, clock, one state and two texts.
    EventHub hub(R"({"travel":1})", 2, 8);
    hub.publish("state", R"({"link":"closed"})", EventHub::Keep::Latest);
    hub.publish("state", R"({"link":"open"})", EventHub::Keep::Latest);
    for (const char* text : {R"({"n":1})", R"({"n":2})", R"({"n":3})"})
        hub.publish("text", text, EventHub::Keep::History);
    const std::int64_t before = EventHub::clockMs(std::chrono::steady_clock::now());
    auto joined = hub.join();
    const std::int64_t after = EventHub::clockMs(std::chrono::steady_clock::now());
    std::vector<std::string> frames;
    for (const Frame& f : joined.frames) frames.push_back(*f);
    ASSERT_GE(frames.size(), 2U);
    const auto clock = nlohmann::json::parse(frames[1]);
    EXPECT_EQ(clock["event"], "clock");
    EXPECT_GE(clock["data"]["nowMs"].get<std::int64_t>(), before);
    EXPECT_LE(clock["data"]["nowMs"].get<std::int64_t>(), after);
    // The clock frame holds the time of the join, so it is checked between two readings taken
    // around it and removed before the exact comparison.
    frames.erase(frames.begin() + 1);
    EXPECT_THAT(frames, ::testing::ElementsAre(R"({"event":"hello","data":{"travel":1}})",
                                               R"({"event":"state","data":{"link":"open"}})",
                                               R"({"event":"text","data":{"n":2}})",
                                               R"({"event":"text","data":{"n":3}})"));
    std::vector<Frame> more;
    // joined.next is the place after the events already handed over. Starting from it, the first
    // pull finds nothing and the next finds the one event published since.
    ASSERT_TRUE(hub.pull(joined.next, more));
    EXPECT_TRUE(more.empty()) << "what it got on joining is not sent again";
    hub.publish("text", R"({"n":4})", EventHub::Keep::History);
    ASSERT_TRUE(hub.pull(joined.next, more));
    ASSERT_EQ(more.size(), 1U);
    EXPECT_EQ(*more[0], R"({"event":"text","data":{"n":4}})");
}

TEST(PanelEventHub, AReaderFurtherBehindThanTheRingIsToldSo) {
    EventHub hub("{}", 10, 4);
    auto joined = hub.join();
    // Five events after the join do not fit in a ring of four, so the first is gone before the
    // reader asks for it, although the history could hold ten. pull returns false instead of
    // leaving a gap unnoticed; the way on is to join anew.
    for (int i = 0; i < 5; ++i) hub.publish("text", "{}", EventHub::Keep::History);
    std::vector<Frame> out;
    EXPECT_FALSE(hub.pull(joined.next, out));
    auto late = hub.join();
    EXPECT_TRUE(hub.pull(late.next, out));
}

// The hub calls a plain function with a shared target whose type it does not know; wake casts it
// back to the Counter that was given with it. Pairing wake with a target of another type would
// break that cast.
struct Counter {
    int wakes = 0;
    static void wake(const std::shared_ptr<void>& target) {
        ++static_cast<Counter*>(target.get())->wakes;
    }
};

TEST(PanelEventHub, ListenersAreWokenUntilRemoved) {
    EventHub hub("{}");
    auto counter = std::make_shared<Counter>();
    const EventHub::Listener listener{&Counter::wake, counter};
    hub.addListener(listener);
    hub.publish("text", "{}", EventHub::Keep::History);
    // Removal compares the function and the target, so the caller need not keep the listener
    // object it added. The count ends at 1: the first publish woke it, the second came after the
    // removal.
    hub.removeListener(EventHub::Listener{&Counter::wake, counter});  // an equal copy
    hub.publish("text", "{}", EventHub::Keep::History);
    EXPECT_EQ(counter->wakes, 1);
}

// A failed Open raises several error texts; the reason behind them is told once, and again for
// the next operation or when it changes.
TEST(PanelLinkReasons, AreToldOnceAnOperationWhileTheyStayTheSame) {
    test::ScriptedRouter router;
    // Each call the link makes fails with the same ErrorID and returns no data, so each step of an
    // operation has an error to report.
    router.answer = [](const test::Call&) { return test::Answer{1861, {}}; };
    EventHub hub("{}", 1000, 4096);
    std::string reason = "the PLC did not answer";
    PanelLink link(router, hub, [&] { return reason; });
    // A new join returns the whole history, so this is the total so far, not what came since the
    // last count. With room for 1000 events nothing drops out in between.
    const auto reasonsTold = [&] {
        std::size_t count = 0;
        for (const Frame& f : hub.join().frames)
            if (f->find(R"("kind":"reason")") != std::string::npos) ++count;
        return count;
    };
    const auto errorsTold = [&] {
        std::size_t count = 0;
        for (const Frame& f : hub.join().frames)
            if (f->find(R"("kind":"error")") != std::string::npos) ++count;
        return count;
    };

    link.beginOperation();
    link.SavePos1();  // its reads and its flag write fail: two error texts
    ASSERT_EQ(errorsTold(), 2U);
    EXPECT_EQ(reasonsTold(), 1U);

    link.beginOperation();
    link.ButtonUp();
    EXPECT_EQ(reasonsTold(), 2U) << "a new operation tells it again";

    link.beginOperation();
    reason = "the connection was lost";
    link.ButtonUp();
    EXPECT_EQ(reasonsTold(), 3U);
    reason = "another";
    // Still the same operation, but the reason is not the one told last, so it is told again: 1
    // after SavePos1, 2 and 3 after the next two operations, 4 here.
    link.ButtonDown();
    EXPECT_EQ(reasonsTold(), 4U) << "a reason that changes is told";
    link.end(false);
}

}  // namespace
}  // namespace tarsen::panel
