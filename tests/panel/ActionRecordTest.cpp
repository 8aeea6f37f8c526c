// The record of what was done: the line of an action, the file's bound and its generations, the
// pace of refusals, and the last teaches read back from a record.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "panel/ActionRecord.h"

namespace tarsen::panel {
namespace {

using Json = nlohmann::json;
using ::testing::HasSubstr;

// 2027-01-04T15:02:03.120Z
const std::chrono::system_clock::time_point kTime =
    std::chrono::system_clock::time_point(std::chrono::seconds(1'799'074'923)) +
    std::chrono::milliseconds(120);

// An accepted Pin 1 teach whose taught position agrees with its text: X 12.5, Y 10. The replaced
// position differs in x alone (40 against 12.5), so a line that mixed up the two would show. The
// role stays at its default, which the line test below reads back as "operator".
Action teach() {
    Action action;
    action.time = kTime;
    action.page = "1a2b3c4d";
    action.kind = tools::CommandKind::Pin1;
    action.accepted = true;
    action.texts = {
        {"message", "Current position\n X: 12.5\n Y: 10\n will be saved as Pin1 Position"}};
    action.taught = Point{12.5, 10};
    action.replaced = Point{40, 10};
    return action;
}

// A jog that was turned down: `accepted` keeps its default, which the line test reads back as
// false. Being no teach, it sets neither a taught nor a replaced position.
Action refusal(const std::string& page) {
    Action action;
    action.time = kTime;
    action.page = page;
    action.role = Role::Viewer;
    action.kind = tools::CommandKind::Right;
    action.target = 30.0F;
    action.texts = {{"refused", "Right refused: this page may only look"}};
    return action;
}

// Json::parse throws on a line that is not whole JSON, so a torn or split line fails the test
// instead of being skipped. A path without a file gives an empty list, which shows as a wrong
// count.
std::vector<Json> linesOf(const std::string& path) {
    std::ifstream in(path);
    std::vector<Json> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(Json::parse(line));
    return lines;
}

TEST(ActionLine, HoldsWhoDidWhatWithItsResult) {
    const std::string line = actionLine(teach());
    ASSERT_EQ(line.back(), '\n');
    EXPECT_EQ(line.find('\n'), line.size() - 1) << "the text's line feeds are escaped";
    EXPECT_EQ(
        Json::parse(line),
        (Json{{"time", "2027-01-04T15:02:03.120Z"},
              {"page", "1a2b3c4d"},
              {"role", "operator"},
              {"command", "pin1"},
              {"accepted", true},
              {"texts",
               {{{"kind", "message"},
                 {"text", "Current position\n X: 12.5\n Y: 10\n will be saved as Pin1 Position"}}}},
              {"taught", {{"x", 12.5}, {"y", 10.0}}},
              {"replaced", {{"x", 40.0}, {"y", 10.0}}}}));

    // With no position known, the two keys must stay in the line as null. Dropping them would make
    // a failed teach look like an action that teaches nothing, such as the jog below, whose line
    // has no "taught" at all.
    Action failed = teach();
    failed.taught.reset();
    failed.replaced.reset();
    const Json unknown = Json::parse(actionLine(failed));
    EXPECT_TRUE(unknown["taught"].is_null() && unknown["replaced"].is_null())
        << "a teach says what it does not know";

    const Json jog = Json::parse(actionLine(refusal("p"), 7));
    EXPECT_EQ(jog["role"], "viewer");
    EXPECT_EQ(jog["target"], 30.0);
    EXPECT_EQ(jog["accepted"], false);
    EXPECT_EQ(jog["unrecordedRefusals"], 7);
    EXPECT_FALSE(jog.contains("taught")) << "only a teach has taught positions";

    Action badTarget = refusal("p");
    badTarget.target = std::numeric_limits<float>::quiet_NaN();
    EXPECT_TRUE(Json::parse(actionLine(badTarget))["target"].is_null()) << "still JSON";
}

struct RecordFile : ::testing::Test {
    std::filesystem::path folder;
    std::string path;

    void SetUp() override {
        folder = std::filesystem::temp_directory_path() /
                 ("tarsen-action-record-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder);
        path = (folder / "record.jsonl").string();
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
};

TEST_F(RecordFile, IsBoundedByItsSizeAndKeepsItsGenerationsWholeLines) {
    // The lines appended below carry "page0" to "page10" instead of the eight characters of
    // teach(), so they are two or three bytes shorter than lineBytes. Three of them fit in 3 *
    // lineBytes and a fourth does not, which fixes the points of rotation.
    const std::size_t lineBytes = actionLine(teach()).size();
    ActionRecord::Limits limits;
    limits.fileBytes = 3 * lineBytes;  // three lines a file
    limits.generations = 2;
    std::string problem;
    auto record = ActionRecord::open(path, limits, problem);
    ASSERT_TRUE(record) << problem;
    for (int i = 0; i < 11; ++i) {
        Action action = teach();
        action.page = "page" + std::to_string(i);
        record->append(action);
    }
    record.reset();
    // 11 lines: 9 and 10 in the file, 6 to 8 in .1, 3 to 5 in .2; 0 to 2 are gone.
    const auto pagesOf = [](const std::vector<Json>& lines) {
        std::vector<std::string> pages;
        for (const Json& line : lines) pages.push_back(line["page"]);
        return pages;
    };
    EXPECT_THAT(pagesOf(linesOf(path)), ::testing::ElementsAre("page9", "page10"));
    EXPECT_THAT(pagesOf(linesOf(path + ".1")), ::testing::ElementsAre("page6", "page7", "page8"));
    EXPECT_THAT(pagesOf(linesOf(path + ".2")), ::testing::ElementsAre("page3", "page4", "page5"));
    EXPECT_FALSE(std::filesystem::exists(path + ".3"));

    // Opened again, it appends and goes on from the size it has.
    record = ActionRecord::open(path, limits, problem);
    ASSERT_TRUE(record) << problem;
    // The file still holds page9 and page10. The first teach fits as its third line; the second
    // passes the bound and rotates, which leaves one line in the file and three in .1. A size
    // counted from zero on opening would have left four lines in one file.
    record->append(teach());
    record->append(teach());
    EXPECT_EQ(linesOf(path).size(), 1U);
    EXPECT_EQ(linesOf(path + ".1").size(), 3U);
}

TEST_F(RecordFile, RefusalsAreRecordedAtAPaceAndTheRestCounted) {
    ActionRecord::Limits limits;
    limits.refusalBurst = 3;
    limits.refusalsPerSecond = 0.001;  // none more within the test
    std::string problem;
    auto record = ActionRecord::open(path, limits, problem);
    ASSERT_TRUE(record) << problem;
    // Three refusals use up the burst and are written; the other 47 are only counted. The teach is
    // no refusal, so it is written at once and carries that count. The third refusal came before
    // anything was left out and so has no count.
    for (int i = 0; i < 50; ++i) record->append(refusal("flood"));
    record->append(teach());
    const std::vector<Json> lines = linesOf(path);
    ASSERT_EQ(lines.size(), 4U) << "three refusals, then the teach: a flood rotates nothing out";
    EXPECT_EQ(lines.back()["command"], "pin1");
    EXPECT_EQ(lines.back()["unrecordedRefusals"], 47);
    EXPECT_FALSE(lines[2].contains("unrecordedRefusals"));
}

TEST_F(RecordFile, TheLastTeachesAreReadBackFromTheFileAndItsGenerations) {
    {
        // Each stream here is a temporary, destroyed at the end of its statement, so its file is
        // closed and complete before the record is opened.
        std::ofstream(path + ".1") << actionLine(teach());  // Pin 1, older
        Action opposite = teach();
        opposite.kind = tools::CommandKind::Opposite;
        opposite.taught = Point{80, 90};
        opposite.page = "old";
        std::ofstream(path + ".2") << actionLine(opposite);
        Action newer = teach();
        newer.taught = Point{1, 2};
        newer.page = "newer";
        Action failed = teach();
        failed.taught.reset();  // a teach with an error taught nothing
        Action refused = teach();
        refused.accepted = false;
        refused.taught = Point{5, 5};
        // The usable teach comes first and three lines follow that must not replace it: one with a
        // null position, one not accepted though it holds 5, 5, and one cut off before its end.
        // Taking simply the last line would give the wrong position.
        std::ofstream(path) << actionLine(newer) << actionLine(failed) << actionLine(refused)
                            << "{\"time\":\"half a line, a crash";
    }
    std::string problem;
    const auto record = ActionRecord::open(path, {}, problem);
    ASSERT_TRUE(record) << problem;
    const LastTeaches& last = record->lastTeaches();
    ASSERT_TRUE(last.pin1 && last.opposite);
    EXPECT_EQ(last.pin1->position.x, 1.0);
    EXPECT_EQ(last.pin1->page, "newer");
    EXPECT_EQ(last.pin1->at, "2027-01-04T15:02:03.120Z");
    EXPECT_EQ(last.opposite->position.y, 90.0) << "from the oldest generation";
}

TEST_F(RecordFile, OneThatCannotBeOpenedSaysWhy) {
    std::string problem;
    // The missing part is the folder, which opening does not create; the caller gets null and the
    // reason in `problem`.
    EXPECT_FALSE(ActionRecord::open((folder / "no-such-folder" / "r").string(), {}, problem));
    EXPECT_THAT(problem, HasSubstr("cannot open the record"));
}

}  // namespace
}  // namespace tarsen::panel
