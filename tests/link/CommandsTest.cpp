// The jog and teach commands: their requests, bytes and texts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <clocale>
#include <functional>
#include <map>
#include <stdexcept>

#include "tests/support/RecordingLink.h"
#include "tests/support/ScopedLocale.h"
#include "tests/support/ScriptedRouter.h"

namespace tarsen::test {
namespace {

using ::testing::ElementsAre;

// After Open, handles are 100 + row - 1: row 1 (Y forward) 100 ... row 11 (target) 110.
constexpr std::uint32_t kYForward = 100, kYBackward = 101, kXBackward = 102, kXForward = 103,
                        kSavePin1 = 104, kSaveOpposite = 105, kPin1X = 106, kPin1Y = 107,
                        kOppX = 108, kOppY = 109, kTarget = 110;

const std::string kTargetText =
    "ADS communication error: Not able to write into the PLC variable GVL_VISU.grTargetPosition, "
    "ErrorID ";
const std::string kLeftTargetText =
    "ADS communication error: Not able to write into the PLC variable GVL_VISU.grTargetPosition, "
    "ErrorID.\n ErrorID:";
std::string flagText(const std::string& variable) {
    return "ADS communication error: Not able to write into the PLC variable GVL_VISU." + variable +
           ", ErrorID ";
}

struct Jog {
    const char* name;
    void (AdsWrapper::*command)();
    std::uint32_t flagHandle;
    std::string targetText;
    std::string flagText;
};

const Jog kJogs[] = {
    {"ButtonUp", &AdsWrapper::ButtonUp, kYForward, kTargetText, flagText("gbMoveY_FW")},
    {"ButtonDown", &AdsWrapper::ButtonDown, kYBackward, kTargetText, flagText("gbMoveY_BW")},
    {"ButtonLeft", &AdsWrapper::ButtonLeft, kXBackward, kLeftTargetText, flagText("gbMoveX_BW")},
    {"ButtonRight", &AdsWrapper::ButtonRight, kXForward, kTargetText, flagText("gbMoveX_FW")},
};

// An opened link whose router then answers each request by its index offset.
struct OpenedLink {
    std::map<std::uint32_t, Answer> answers;  // by index offset; absent means success
    ScriptedRouter router;
    RecordingLink link{router};  // declared last: its final Close still finds the answers

    OpenedLink() {
        link.Open();
        link.texts.clear();
        router.calls.clear();
        router.answer = [this](const Call& call) {
            auto found = answers.find(call.indexOffset);
            return found == answers.end() ? Answer{} : found->second;
        };
    }
};

std::vector<std::uint8_t> floatBytes(float value) {
    return bytesOf(value);
}

TEST(Jog, EachCommandWritesTheTargetThenTrueToItsFlagAndRaisesNothing) {
    for (const Jog& jog : kJogs) {
        OpenedLink t;
        t.link.set_TargetPosition(-7.25F);
        (t.link.*jog.command)();
        ASSERT_EQ(t.router.calls.size(), 2U) << jog.name;
        const Call& target = t.router.calls[0];
        const Call& flag = t.router.calls[1];
        EXPECT_EQ(target.kind, CallKind::Write);
        EXPECT_EQ(target.indexGroup, ads::ADSIGRP_SYM_VALBYHND);
        EXPECT_EQ(target.indexOffset, kTarget);
        EXPECT_EQ(target.written, floatBytes(-7.25F));
        EXPECT_EQ(flag.kind, CallKind::Write);
        EXPECT_EQ(flag.indexGroup, ads::ADSIGRP_SYM_VALBYHND);
        EXPECT_EQ(flag.indexOffset, jog.flagHandle) << jog.name;
        EXPECT_THAT(flag.written, ElementsAre(1));
        ASSERT_TRUE(flag.addr.has_value());
        EXPECT_EQ(flag.addr->port, 851);
        for (const Call& call : t.router.calls) {
            EXPECT_TRUE(t.router.addressedAsGiven(call)) << jog.name << ": Open's address block";
        }
        EXPECT_TRUE(t.link.texts.empty()) << jog.name;
    }
}

TEST(Jog, TargetGoesOutLeastSignificantByteFirst) {
    OpenedLink t;
    t.link.ButtonUp();  // never set: 0.0
    EXPECT_THAT(t.router.calls[0].written, ElementsAre(0, 0, 0, 0));
    t.link.set_TargetPosition(12.5F);
    t.link.ButtonRight();
    EXPECT_THAT(t.router.calls[2].written, ElementsAre(0x00, 0x00, 0x48, 0x41));
}

TEST(Jog, AFailedTargetWriteEndsTheJogWithItsTextAndNoFlagWrite) {
    for (const Jog& jog : kJogs) {
        struct Pattern {
            std::int32_t target, flag;
            std::size_t requests;  // a flag is written only after a target the PLC took
            std::vector<Text> expected;
        };
        const Pattern patterns[] = {
            {1808, 0, 1, {{Text::Error, jog.targetText + "1808"}}},
            {0, 1861, 2, {{Text::Error, jog.flagText + "1861"}}},
            {1864, 1862, 1, {{Text::Error, jog.targetText + "1864"}}},
        };
        for (const Pattern& p : patterns) {
            OpenedLink t;
            t.answers[kTarget] = {p.target, {}};
            t.answers[jog.flagHandle] = {p.flag, {}};
            (t.link.*jog.command)();
            ASSERT_EQ(t.router.calls.size(), p.requests) << jog.name;
            EXPECT_EQ(t.router.calls[0].indexOffset, kTarget);
            EXPECT_EQ(t.link.texts, p.expected) << jog.name;
        }
    }
}

TEST(Jog, OppositeDirectionsBothWriteTrueAndNothingEverWritesFalse) {
    OpenedLink t;
    t.link.ButtonUp();
    t.link.ButtonDown();
    t.link.ButtonUp();
    ASSERT_EQ(t.router.calls.size(), 6U);
    EXPECT_EQ(t.router.calls[1].indexOffset, kYForward);
    EXPECT_EQ(t.router.calls[3].indexOffset, kYBackward);
    EXPECT_EQ(t.router.calls[4].indexOffset, kTarget);
    EXPECT_EQ(t.router.calls[5].indexOffset, kYForward);
    for (std::size_t i = 1; i < 6; i += 2) EXPECT_THAT(t.router.calls[i].written, ElementsAre(1));
}

TEST(Jog, AThrowingErrorCallbackLeavesTheFlagWriteUnsent) {
    OpenedLink t;
    t.answers[kTarget] = {1808, {}};
    t.link.add_Error([](AdsWrapper&, const std::string&) { throw std::runtime_error("operator"); });
    EXPECT_THROW(t.link.ButtonUp(), std::runtime_error);
    ASSERT_EQ(t.router.calls.size(), 1U);
    EXPECT_EQ(t.router.calls[0].indexOffset, kTarget);
}

struct Teach {
    const char* name;
    void (AdsWrapper::*command)();
    std::uint32_t xHandle, yHandle, flagHandle;
    std::string readText;
    std::string successEnd;
    std::string writeText;
};

const Teach kTeaches[] = {
    {"SavePos1", &AdsWrapper::SavePos1, kPin1X, kPin1Y, kSavePin1,
     "ADS communication error : Not able to read the PLC variable GVL_VISU.grPosPin1X / "
     "GVL_VISU.grPosPin1Y, ErrorID ",
     "\n will be saved as Pin1 Position", flagText("gbSavePosAsPin1")},
    {"SaveAsOpposite", &AdsWrapper::SaveAsOpposite, kOppX, kOppY, kSaveOpposite,
     "ADS communication error: Not able to read the PLC variable GVL_VISU.grPosOpoPin1X / "
     "GVL_VISU.grPosOpoPin1Y, ErrorID ",
     "\n will be saved as Opposite Position", flagText("gbSavePosAsOpposite")},
};

TEST(Teach, ReadsXThenYReportsThePositionThenWritesTrueToItsFlag) {
    for (const Teach& teach : kTeaches) {
        OpenedLink t;
        t.answers[teach.xHandle] = {0, floatBytes(12.5F)};
        t.answers[teach.yHandle] = {0, floatBytes(-0.25F)};
        (t.link.*teach.command)();
        ASSERT_EQ(t.router.calls.size(), 3U);
        EXPECT_EQ(t.router.calls[0].kind, CallKind::Read);
        EXPECT_EQ(t.router.calls[0].indexGroup, ads::ADSIGRP_SYM_VALBYHND);
        EXPECT_EQ(t.router.calls[0].indexOffset, teach.xHandle);
        EXPECT_EQ(t.router.calls[0].readLength, 4U);
        EXPECT_EQ(t.router.calls[1].kind, CallKind::Read);
        EXPECT_EQ(t.router.calls[1].indexOffset, teach.yHandle);
        EXPECT_EQ(t.router.calls[1].readLength, 4U);
        EXPECT_EQ(t.router.calls[2].kind, CallKind::Write);
        EXPECT_EQ(t.router.calls[2].indexOffset, teach.flagHandle);
        EXPECT_THAT(t.router.calls[2].written, ElementsAre(1));
        for (const Call& call : t.router.calls) {
            EXPECT_EQ(call.indexGroup, ads::ADSIGRP_SYM_VALBYHND) << teach.name;
            EXPECT_TRUE(t.router.addressedAsGiven(call)) << teach.name << ": Open's address block";
        }
        EXPECT_EQ(t.link.texts,
                  (std::vector<Text>{
                      {Text::Message, "Current position\n X: 12.5\n Y: -0.25" + teach.successEnd}}))
            << teach.name;
    }
}

TEST(Teach, EveryFailurePatternRaisesOneReadTextOrTheMessageThenTheWriteText) {
    for (const Teach& teach : kTeaches) {
        struct Pattern {
            const char* name;
            std::int32_t x, y, write;
            std::vector<Text> expected;
        };
        const std::string success = "Current position\n X: 1\n Y: 2" + teach.successEnd;
        const Pattern patterns[] = {
            {"X fails", 1808, 0, 0, {{Text::Error, teach.readText + "1808"}}},
            {"Y fails", 0, 1861, 0, {{Text::Error, teach.readText + "1861"}}},
            {"both fail: Y's code", 1808, 1861, 0, {{Text::Error, teach.readText + "1861"}}},
            {"write fails after good reads",
             0,
             0,
             1862,
             {{Text::Message, success}, {Text::Error, teach.writeText + "1862"}}},
            {"all fail",
             1808,
             1864,
             1862,
             {{Text::Error, teach.readText + "1864"}, {Text::Error, teach.writeText + "1862"}}},
        };
        for (const Pattern& p : patterns) {
            OpenedLink t;
            t.answers[teach.xHandle] = {p.x, floatBytes(1.0F)};
            t.answers[teach.yHandle] = {p.y, floatBytes(2.0F)};
            t.answers[teach.flagHandle] = {p.write, {}};
            (t.link.*teach.command)();
            EXPECT_EQ(t.router.calls.size(), 3U) << teach.name << ": " << p.name;
            EXPECT_EQ(t.link.texts, p.expected) << teach.name << ": " << p.name;
        }
    }
}

TEST(Commands, BeforeOpenAndAfterCloseSendWithNoAddressAndTheHandlesAsTheyAre) {
    ScriptedRouter router;
    router.answer = [](const Call& call) { return Answer{call.addr ? 0 : 1865, {}}; };
    RecordingLink link(router);

    link.ButtonLeft();
    link.SavePos1();
    ASSERT_EQ(router.calls.size(), 4U);  // the jog's target failed: no flag write
    for (const Call& call : router.calls) {
        EXPECT_FALSE(call.addr.has_value());
        EXPECT_EQ(call.indexOffset, 0U);  // before the first Open every handle is 0
    }
    EXPECT_EQ(link.texts, (std::vector<Text>{
                              {Text::Error, kLeftTargetText + "1865"},
                              {Text::Error, kTeaches[0].readText + "1865"},
                              {Text::Error, kTeaches[0].writeText + "1865"},
                          }));

    router.answer = [&](const Call& call) {
        if (call.kind == CallKind::ReadWrite) return router.byDefault(call);
        return Answer{call.addr ? 0 : 1865, {}};
    };
    link.Open();
    link.Close();
    router.calls.clear();
    link.texts.clear();
    // A target write taken even without an address, so that the flag's write follows it.
    router.answer = [](const Call& call) {
        return Answer{call.addr || call.indexOffset == kTarget ? 0 : 1865, {}};
    };
    link.ButtonDown();
    ASSERT_EQ(router.calls.size(), 2U);
    EXPECT_FALSE(router.calls[0].addr.has_value());
    EXPECT_EQ(router.calls[0].indexOffset, kTarget);  // the released numbers stay in the fields
    EXPECT_EQ(router.calls[1].indexOffset, kYBackward);
    EXPECT_EQ(link.texts, (std::vector<Text>{{Text::Error, flagText("gbMoveY_BW") + "1865"}}));
}

TEST(Commands, AFlagWhoseHandleRequestFailedIsWrittenToWhatTheFieldHolds) {
    ScriptedRouter router;
    router.answer = [&](const Call& call) {
        if (call.kind == CallKind::ReadWrite &&
            call.writtenText() == "GVL_VISU.gbSavePosAsOpposite") {
            return Answer{1808, {}};  // the field keeps its 0
        }
        if (call.kind == CallKind::Write && call.indexOffset == 0) return Answer{1808, {}};
        return router.byDefault(call);
    };
    RecordingLink link(router);
    EXPECT_FALSE(link.Open());
    link.texts.clear();
    router.calls.clear();
    link.SaveAsOpposite();
    EXPECT_EQ(router.calls.back().indexOffset, 0U);
    EXPECT_EQ(link.texts.back(), (Text{Text::Error, kTeaches[1].writeText + "1808"}));
}

TEST(Teach, SuccessPausesEvenWithNobodySubscribedAndFailedReadsDoNot) {
    using Clock = std::chrono::steady_clock;
    ScriptedRouter router;
    bool readsFail = false;
    router.answer = [&](const Call& call) {
        if (call.kind == CallKind::Read && readsFail) return Answer{1808, {}};
        return router.byDefault(call);
    };
    AdsWrapper link(router);
    auto start = Clock::now();
    link.SavePos1();
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(150));

    // Without a Message there is no pause: the three requests follow one another at once.
    readsFail = true;
    std::vector<Clock::time_point> errors;
    link.add_Error([&](AdsWrapper&, const std::string&) { errors.push_back(Clock::now()); });
    start = Clock::now();
    link.SaveAsOpposite();
    ASSERT_EQ(errors.size(), 1U) << "the read text";
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(150));
    EXPECT_EQ(router.callsOf(CallKind::Write).size(), 2U) << "the flag write still went out";
    link.Dispose();
}

TEST(Teach, TheSuccessTextUsesTheThreadsDecimalSeparator) {
    ScopedThreadLocale german;
    ASSERT_TRUE(german.ok()) << "the de_DE.UTF-8 locale must be installed (scripts/setup does)";
    OpenedLink t;
    t.answers[kPin1X] = {0, floatBytes(12.5F)};
    t.answers[kPin1Y] = {0, floatBytes(-0.25F)};
    t.link.SavePos1();
    EXPECT_EQ(t.link.texts, (std::vector<Text>{{Text::Message,
                                                "Current position\n X: 12,5\n Y: -0,25\n will be "
                                                "saved as Pin1 Position"}}));
}

}  // namespace
}  // namespace tarsen::test
