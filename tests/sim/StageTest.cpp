/*
 * Drives a simulated stage by explicit cycle calls, so a test can state the exact position after
 * each step. Most tests write a target and a request flag into a ProcessImage, pass it to the
 * stage's cycle, then check the position and whether the flag was cleared. The same image carries
 * requests in and results out, so its contents persist from one cycle to the next within a test.
 * The Runtime tests go one level up, where values travel as bytes through read and write.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "sim/detail/Runtime.h"
#include "sim/detail/Stage.h"

namespace tarsen::sim {
namespace {

// Speed 1 unit/s at a 10 ms cycle: 0.01 units per cycle, so 100 cycles move one unit.
StageConfig slowStage() {
    StageConfig config;
    // Room to the limits from here: 10 units either way in X, 5 up and 15 down in Y. Expected
    // positions throughout the tests are counted from (10, 10).
    config.start = {10.0, 10.0};
    config.x = {0.0, 20.0};
    config.y = {-5.0, 15.0};
    // Units per second: with the default 10 ms cycle, 100 x 0.01 = 1. The step counts in the tests
    // rest on this product, so a change to the speed or to the default cycle shifts them.
    config.speed = 100.0;  // 1 unit per cycle
    return config;
}

struct StageFixture : ::testing::Test {
    // Must stay declared before the stage: members are initialised in declaration order, and the
    // stage is built from it.
    StageConfig config = slowStage();
    Stage stage{config};
    ProcessImage image;

    // Places a request without moving anything; the next cycle acts on it. All directions share
    // one target variable, so a second jog overwrites the target of the first.
    void jog(VarId flag, float target) {
        image.setReal(VarId::TargetPosition, target);
        image.setFlag(flag, true);
    }
    // Cycles before it asks, so a request that ends at once gives 1 and a move from 10 to 12.5
    // gives 3. A stage still busy after the limit gives -1, which the callers' comparisons with 0
    // or 1 catch.
    int cyclesUntilIdle(int limit = 1000) {
        for (int n = 1; n <= limit; ++n) {
            stage.cycle(image);
            if (stage.idle(image)) return n;
        }
        return -1;
    }
};

TEST(StageDefaults, StartsInsideItsLimitsAndShowsTheLivePosition) {
    const StageConfig config;
    EXPECT_GE(config.start.x, config.x.min);
    EXPECT_LE(config.start.x, config.x.max);
    EXPECT_GE(config.start.y, config.y.min);
    EXPECT_LE(config.start.y, config.y.max);
    EXPECT_EQ(config.cycle.count(), 10);

    Runtime runtime(config);
    EXPECT_EQ(runtime.position(), config.start);
    for (VarId id : {VarId::PosPin1X, VarId::PosOpoPin1X}) {
        ProcessImage image;
        // A read gives raw bytes; storing them in a scratch image lets real() decode them. No
        // cycle has run yet, so the position must be readable from construction on.
        image.store(id, PlcType::Real, runtime.read(id, PlcType::Real).view());
        EXPECT_FLOAT_EQ(image.real(id), static_cast<float>(config.start.x));
    }
}

struct MoveCase {
    VarId flag;
    float target;
    // Holds both axes, so a case also proves that the other axis stayed at 10.
    Position end;
};

void PrintTo(const MoveCase& c, std::ostream* out) {
    *out << symbolOf(c.flag).name << " toward " << c.target;
}

class StageMoves : public StageFixture, public ::testing::WithParamInterface<MoveCase> {};

TEST_P(StageMoves, DrivesItsAxisToTheTargetOrTheLimitAndClearsTheFlag) {
    const MoveCase c = GetParam();
    jog(c.flag, c.target);
    // Each case is longer than one step, so a result of 1 would mean a refused or jumped move, and
    // -1 one that did not end.
    ASSERT_GT(cyclesUntilIdle(), 1);
    // Exact comparison works because the targets have exact float values and the last step is
    // shortened to land on them: 11, 12, 12.5.
    EXPECT_EQ(stage.position(), c.end);
    EXPECT_FALSE(image.flag(c.flag));
    stage.publish(image);
    EXPECT_FLOAT_EQ(image.real(VarId::PosPin1X), static_cast<float>(c.end.x));
    EXPECT_FLOAT_EQ(image.real(VarId::PosPin1Y), static_cast<float>(c.end.y));
    EXPECT_FLOAT_EQ(image.real(VarId::PosOpoPin1X), static_cast<float>(c.end.x));
    EXPECT_FLOAT_EQ(image.real(VarId::PosOpoPin1Y), static_cast<float>(c.end.y));
}

// Between them the cases take from 3 cycles (X to 12.5) to 15 (Y down to -5), far below the
// helper's limit of 1000.
INSTANTIATE_TEST_SUITE_P(EachDirection, StageMoves,
                         ::testing::Values(MoveCase{VarId::MoveX_FW, 12.5F, {12.5, 10.0}},
                                           MoveCase{VarId::MoveX_BW, 2.25F, {2.25, 10.0}},
                                           MoveCase{VarId::MoveY_FW, 14.0F, {10.0, 14.0}},
                                           MoveCase{VarId::MoveY_BW, -1.5F, {10.0, -1.5}},
                                           // Beyond the travel limits: the axis stops at the limit.
                                           MoveCase{VarId::MoveX_FW, 1000.0F, {20.0, 10.0}},
                                           MoveCase{VarId::MoveX_BW, -1000.0F, {0.0, 10.0}},
                                           MoveCase{VarId::MoveY_FW, 1000.0F, {10.0, 15.0}},
                                           MoveCase{VarId::MoveY_BW, -1000.0F, {10.0, -5.0}}));

TEST_F(StageFixture, MovesAtItsSpeedOneStepPerCycle) {
    jog(VarId::MoveX_FW, 13.0F);
    stage.cycle(image);  // sees the flag and makes the first step
    EXPECT_DOUBLE_EQ(stage.position().x, 11.0);
    stage.cycle(image);
    EXPECT_DOUBLE_EQ(stage.position().x, 12.0);
    EXPECT_TRUE(image.flag(VarId::MoveX_FW)) << "the flag stays set while the axis moves";
    // The step that arrives also clears the flag; no further cycle is needed.
    stage.cycle(image);
    EXPECT_DOUBLE_EQ(stage.position().x, 13.0);
    EXPECT_FALSE(image.flag(VarId::MoveX_FW));
}

TEST_F(StageFixture, ATargetBehindOrOnTheAxisClearsTheFlagWithoutAMove) {
    // The flag sets the direction and the target must lie strictly ahead in it. From 10, 9 is
    // behind X+, 11 behind X-, 10.5 behind Y-, and 10 is the place itself. As nothing moves, the
    // cases can share one stage.
    for (auto [flag, target] :
         {std::pair{VarId::MoveX_FW, 9.0F}, std::pair{VarId::MoveX_BW, 11.0F},
          std::pair{VarId::MoveY_FW, 10.0F}, std::pair{VarId::MoveY_BW, 10.5F}}) {
        jog(flag, target);
        stage.cycle(image);
        EXPECT_FALSE(image.flag(flag));
        EXPECT_EQ(stage.position(), (Position{10.0, 10.0}));
    }
}

TEST_F(StageFixture, TakesTheTargetAsItWasWhenTheFlagWasSeen) {
    jog(VarId::MoveY_FW, 13.0F);
    stage.cycle(image);
    // Equals the position after the first step, so a stage that read the target anew would stop at
    // 11 instead of 13.
    image.setReal(VarId::TargetPosition, 11.0F);  // the next jog's target, written mid-move
    EXPECT_GT(cyclesUntilIdle(), 0);
    EXPECT_DOUBLE_EQ(stage.position().y, 13.0);
}

TEST_F(StageFixture, BothAxesMoveAtOnceAndAFlagOfAMovingAxisWaits) {
    jog(VarId::MoveX_FW, 14.0F);
    stage.cycle(image);
    // Replaces the shared target with 8 while X is under way to 14; X must keep its own.
    jog(VarId::MoveY_BW, 8.0F);
    stage.cycle(image);
    EXPECT_DOUBLE_EQ(stage.position().x, 12.0);
    EXPECT_DOUBLE_EQ(stage.position().y, 9.0);
    image.setFlag(VarId::MoveX_BW, true);  // target still 8: waits for the X move to end
    // Y arrives at 8 in this cycle and X at 14 in the next, which leaves the X- flag still set. It
    // is taken up afterwards with the target found then, 8, and brings X back from 14.
    stage.cycle(image);
    stage.cycle(image);
    EXPECT_DOUBLE_EQ(stage.position().x, 14.0);
    EXPECT_TRUE(image.flag(VarId::MoveX_BW));
    EXPECT_GT(cyclesUntilIdle(), 0);
    EXPECT_EQ(stage.position(), (Position{8.0, 8.0}));
}

TEST_F(StageFixture, TeachFlagsStoreTheLivePositionAndAreCleared) {
    EXPECT_FALSE(stage.taughtPin1());
    jog(VarId::MoveX_FW, 12.0F);
    ASSERT_GT(cyclesUntilIdle(), 0);
    image.setFlag(VarId::SavePosAsPin1, true);
    // A pending teach request counts as work, so waiting for idle also waits for the teaching.
    EXPECT_FALSE(stage.idle(image));
    stage.cycle(image);
    EXPECT_FALSE(image.flag(VarId::SavePosAsPin1));
    EXPECT_EQ(stage.taughtPin1(), (Position{12.0, 10.0}));
    EXPECT_FALSE(stage.taughtOpposite());

    jog(VarId::MoveY_BW, 7.0F);
    ASSERT_GT(cyclesUntilIdle(), 0);
    image.setFlag(VarId::SavePosAsOpposite, true);
    stage.cycle(image);
    EXPECT_FALSE(image.flag(VarId::SavePosAsOpposite));
    EXPECT_EQ(stage.taughtOpposite(), (Position{12.0, 7.0}));
    // The two taught positions are separate: teaching the second leaves the first as it was.
    EXPECT_EQ(stage.taughtPin1(), (Position{12.0, 10.0}));
}

TEST_F(StageFixture, TeachesThePositionHeldWhenTheFlagWasSeenEvenWithAJogBehindIt) {
    image.setFlag(VarId::SavePosAsPin1, true);
    jog(VarId::MoveX_BW, 5.0F);  // written in the same cycle, right after the teach flag
    // One cycle serves both requests, teaching before stepping; the other order would store X as
    // 9.
    stage.cycle(image);
    EXPECT_EQ(stage.taughtPin1(), (Position{10.0, 10.0}));
    EXPECT_DOUBLE_EQ(stage.position().x, 9.0);
}

TEST_F(StageFixture, LogsOneLinePerMoveEvent) {
    std::vector<std::string> lines;
    const Logger log = [&](std::string_view line) { lines.emplace_back(line); };
    jog(VarId::MoveX_FW, 12.0F);
    // The move ends in the second cycle, so the other three prove that an idle stage logs nothing.
    for (int i = 0; i < 5; ++i) stage.cycle(image, log);
    // From 12, a target of 1 lies behind X+, which gives the refusal line.
    jog(VarId::MoveX_FW, 1.0F);
    stage.cycle(image, log);
    ASSERT_EQ(lines.size(), 3U);
    EXPECT_NE(lines[0].find("X+"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("ended at 12"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find("refused"), std::string::npos) << lines[2];
}

TEST(RuntimeCycle, WaitUntilIdleSeesAMoveEndThatTheCycleDrives) {
    StageConfig config = slowStage();
    Runtime runtime(config);
    // Serves here as an encoder that turns the values into the bytes that write takes.
    ProcessImage values;
    values.setReal(VarId::TargetPosition, 12.0F);
    values.setFlag(VarId::MoveX_FW, true);
    runtime.write(VarId::TargetPosition, PlcType::Real, values.bytes(VarId::TargetPosition));
    runtime.write(VarId::MoveX_FW, PlcType::Bool, values.bytes(VarId::MoveX_FW));
    EXPECT_FALSE(runtime.idle());
    // Waiting does not advance the stage: with no call to cycle, the move is still open when the
    // time runs out.
    EXPECT_FALSE(runtime.waitUntilIdle(std::chrono::milliseconds(1)));
    // Two steps reach 12; the third is spare.
    for (int i = 0; i < 3; ++i) runtime.cycle();
    EXPECT_TRUE(runtime.waitUntilIdle(std::chrono::milliseconds(0)));
    EXPECT_EQ(runtime.position(), (Position{12.0, 10.0}));
    // Kept in a variable so that begin and end below come from the same object.
    const ProcessImage::Value flag = runtime.read(VarId::MoveX_FW, PlcType::Bool);
    EXPECT_EQ(std::vector<std::uint8_t>(flag.view().begin(), flag.view().end()),
              std::vector<std::uint8_t>{0});
}

}  // namespace
}  // namespace tarsen::sim
