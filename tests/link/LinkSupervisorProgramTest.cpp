// The supervisor and the PLC program as it really is: a failed Open explained by the program
// check, a value that does not fit told by the stage watch, and a program loaded again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "link/LinkSupervisor.h"
#include "link/detail/PlcVariables.h"
#include "tests/support/Eventually.h"
#include "tests/support/FakePlc.h"
#include "tests/support/ScriptedRouter.h"
#include "tests/support/Supervised.h"
#include "wire/SymbolEntry.h"

namespace tarsen::test {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
namespace symbols = ads::symbols;

constexpr auto kPatience = 5s;
const std::string kRenamed = "GVL_VISU.grTargetPosition";

// A PLC whose program has the target under another name, GVL_VISU.grTargetPos: the handle by
// name is refused with 1808. It describes its symbols (by name, and the whole table) unless told
// not to.
struct RenamedTarget {
    bool describes = true;
    std::deque<std::string> names;
    std::vector<symbols::SymbolEntry> table;

    RenamedTarget() {
        for (const auto& variable : detail::kPlcVariables) {
            const bool isBool = variable.type == detail::PlcType::Bool;
            const std::string& name = names.emplace_back(
                variable.name == kRenamed ? "GVL_VISU.grTargetPos" : std::string(variable.name));
            table.push_back({0x4040, 0, isBool ? 1U : 4U,
                             isBool ? symbols::type::Bit : symbols::type::Real, 8, name,
                             isBool ? "BOOL" : "REAL", ""});
        }
    }
    static std::vector<std::uint8_t> encoded(const symbols::SymbolEntry& entry) {
        std::vector<std::uint8_t> out(symbols::encodedSize(entry));
        out.resize(symbols::encodeSymbolEntry(out, entry));
        return out;
    }
    std::vector<std::uint8_t> upload() const {
        std::vector<std::uint8_t> out;
        for (const auto& entry : table) {
            const auto bytes = encoded(entry);
            out.insert(out.end(), bytes.begin(), bytes.end());
        }
        return out;
    }
    Answer answer(ScriptedRouter& router, const Call& call) {
        const std::string name = call.writtenText().substr(0, call.writtenText().find('\0'));
        if (call.kind == CallKind::ReadWrite && call.indexGroup == ads::ADSIGRP_SYM_HNDBYNAME &&
            name == kRenamed)
            return {ads::status::SymbolNotFound, {}};
        const bool describing = call.indexGroup == ads::ADSIGRP_SYM_INFOBYNAMEEX ||
                                call.indexGroup == ads::ADSIGRP_SYM_UPLOADINFO2 ||
                                call.indexGroup == ads::ADSIGRP_SYM_UPLOAD;
        if (describing && !describes) return {ads::status::ServiceNotSupported, {}};
        if (call.indexGroup == ads::ADSIGRP_SYM_INFOBYNAMEEX) {
            for (const auto& entry : table) {
                if (entry.name == name) return {0, encoded(entry)};
            }
            return {ads::status::SymbolNotFound, {}};
        }
        if (call.indexGroup == ads::ADSIGRP_SYM_UPLOADINFO2) {
            std::vector<std::uint8_t> counts(symbols::kUploadInfoSize);
            symbols::encodeUploadInfo(counts,
                                      {static_cast<std::uint32_t>(table.size()),
                                       static_cast<std::uint32_t>(upload().size()), 0, 0, 0, 0});
            return {0, counts};
        }
        if (call.indexGroup == ads::ADSIGRP_SYM_UPLOAD) return {0, upload()};
        return router.byDefault(call);
    }
};

TEST(LinkSupervisorProgram, AFailedOpenIsExplainedByTheProgramCheckWhenThePlcDescribesIt) {
    struct Case {
        const char* name;
        bool describes;
        std::string reason;
        std::vector<std::string> program;
    };
    const std::string sentence =
        kRenamed + " is not in the PLC program; closest name: GVL_VISU.grTargetPos";
    const Case cases[] = {
        {"the PLC describes its program",
         true,
         "Open did not get every handle: " + sentence,
         {sentence}},
        {"the PLC refuses symbol information",
         false,
         "Open did not get every handle: symbol not found (ErrorID 1808)",
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedRouter router;
        RenamedTarget plc;
        plc.describes = c.describes;
        router.answer = [&](const Call& call) { return plc.answer(router, call); };
        Supervised t(router, SupervisorOptions{});
        EXPECT_FALSE(t.supervisor.open());
        const LinkState lost = t.supervisor.state();
        EXPECT_EQ(lost.phase, LinkPhase::Lost);
        EXPECT_EQ(lost.status, ads::status::SymbolNotFound);
        EXPECT_EQ(lost.reason, c.reason);
        EXPECT_EQ(lost.program, c.program);
        // The check ran beside the link: the link's own requests and texts are Open's, unchanged.
        const auto texts = t.link->texts();
        EXPECT_EQ(texts.back(),
                  "error: ADS communication error:  \nNot able to create at least one handle , "
                  "ErrorID 1808");
        EXPECT_EQ(router.callsOf(CallKind::ReadWrite).size(),
                  11U + (c.describes ? 11U : 1U))  // the handles, then the check by name
            << "the check asks once per variable, or stops at the first refusal";
    }
}

// A program that Open cannot get past is told as that fault, and tried again at the cap of the
// back-off, not with a full Open after each first pause.
TEST(LinkSupervisorProgram, AProgramFaultIsToldAsSuchAndTriedAgainAtTheCap) {
    ScriptedRouter router;
    RenamedTarget plc;
    router.answer = [&](const Call& call) { return plc.answer(router, call); };
    SupervisorOptions options;
    options.recover = true;
    options.firstRetry = 20ms;
    options.maxRetry = 300ms;
    Supervised t(router, options);
    EXPECT_FALSE(t.supervisor.open());
    ASSERT_TRUE(t.states.waitFor(
        0, [](const LinkState& s) { return s.phase == LinkPhase::Lost && s.attempt >= 3; },
        kPatience));
    const std::string sentence =
        kRenamed + " is not in the PLC program; closest name: GVL_VISU.grTargetPos";
    std::optional<std::chrono::steady_clock::time_point> attemptBefore;
    std::size_t attempts = 0;
    for (const auto& [state, raisedAt] : t.states.entries()) {
        if (state.phase == LinkPhase::Lost) {
            EXPECT_EQ(state.reason, "Open did not get every handle: " + sentence);
        }
        if (state.phase != LinkPhase::Opening || state.attempt == 0) continue;
        ++attempts;
        // An attempt starts no earlier than its wait after the loss before it, which came after
        // the attempt before.
        if (attemptBefore) {
            EXPECT_GE(raisedAt - *attemptBefore, 300ms) << "before the cap";
        }
        attemptBefore = raisedAt;
    }
    EXPECT_GE(attempts, 2U);
}

// A value that does not fit its variable (the PLC refuses the watch's 4-byte read with 1797):
// the link stays open, and the state says which variable and why.
TEST(LinkSupervisorProgram, AValueThatDoesNotFitIsToldInTheStateAndTheLinkStaysOpen) {
    FakePlc plc;
    FakePlcClient client(plc);
    plc.failReadsOf(kRenamed, ads::status::InvalidSize);
    SupervisorOptions options;
    options.watch = PortUse::Shared;
    Supervised t(client, options);
    ASSERT_TRUE(t.supervisor.open());
    ASSERT_TRUE(t.states.waitFor(
        0, [](const LinkState& s) { return !s.program.empty(); }, kPatience));
    const LinkState state = t.supervisor.state();
    EXPECT_EQ(state.phase, LinkPhase::Open);
    ASSERT_EQ(state.program.size(), 1U);
    EXPECT_THAT(state.program[0], HasSubstr(kRenamed));
    t.supervisor.close();
    EXPECT_EQ(t.supervisor.state().program, state.program) << "the latest check stays to be read";
}

// A program downloaded again while the link is open and nothing is sent: the PLC's new symbol
// version is told by its notification, the link is lost with both versions at once (no command,
// no silence waited out), and the recovery makes every handle and notification anew.
TEST(LinkSupervisorProgram, AProgramLoadedAgainIsToldByItsVersionAndTheLinkComesBack) {
    FakePlc plc;
    FakePlcClient client(plc);
    plc.sendCycles();
    SupervisorOptions options;
    options.recover = true;
    options.firstRetry = 20ms;
    options.watch = PortUse::Shared;
    Supervised t(client, options);
    ASSERT_TRUE(t.supervisor.open());
    constexpr std::size_t kNotifications = 7 + 1 + 1;  // the watch's, and one on the version
    ASSERT_TRUE(eventually([&] { return plc.liveNotifications() == kNotifications; }, kPatience));

    const std::size_t from = t.states.size();
    plc.loadProgram();
    const auto lost = t.waitForPhase(from, LinkPhase::Lost, 1s);
    ASSERT_TRUE(lost);
    EXPECT_EQ(lost->reason, "the PLC program was loaded again (symbol version 1 \u2192 2)");
    EXPECT_EQ(lost->status, ads::status::SymbolVersionInvalid);
    EXPECT_TRUE(lost->plcRestarted);
    const auto back = t.waitForPhase(from, LinkPhase::Open, kPatience);
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->plcRestarted);
    EXPECT_THAT(back->program, IsEmpty()) << "checked again: the PLC gives no description";
    EXPECT_TRUE(eventually([&] { return plc.liveNotifications() == kNotifications; }, kPatience));
    EXPECT_TRUE(eventually([&] { return plc.liveHandles() == 11U + 7U; }, kPatience))
        << "the link's and the watch's handles, none stale left";
    const std::size_t texts = t.link->texts().size();
    t.link->ButtonUp();
    EXPECT_EQ(t.link->texts().size(), texts) << "the new handles work";
    t.supervisor.close();
    plc.endCycles();
    EXPECT_EQ(plc.liveHandles(), 0U);
    EXPECT_EQ(plc.liveNotifications(), 0U);
}

}  // namespace
}  // namespace tarsen::test
