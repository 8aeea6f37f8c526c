// The operator's command vocabulary: names, parsing, and what reaches the link.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/ScriptedRouter.h"
#include "tools/OperatorCommands.h"

namespace tarsen::test {

using tools::CommandKind;
using tools::commandKindOf;
using tools::commandName;
using tools::drivesLink;
using tools::OperatorCommand;
using tools::OperatorLink;
using tools::parseCommand;
using tools::runOnLink;
using tools::titleOf;
namespace {

// Takes the words as exactly one command: parseCommand moves `at` past the words it used, and a
// word left over turns a good command into nullopt. No problem text is set here in that case.
std::optional<OperatorCommand> parseAll(const std::vector<std::string>& words,
                                        std::string& problem) {
    std::size_t at = 0;
    auto command = parseCommand(words, at, problem);
    if (command && at != words.size()) return std::nullopt;
    return command;
}

TEST(OperatorCommands, EveryNameParsesInAnyCaseBackToItsKind) {
    for (CommandKind kind :
         {CommandKind::Open, CommandKind::Close, CommandKind::Up, CommandKind::Down,
          CommandKind::Left, CommandKind::Right, CommandKind::Pin1, CommandKind::Opposite,
          CommandKind::Where, CommandKind::Help, CommandKind::Quit}) {
        std::string upper(commandName(kind));
        // toupper is undefined for a negative char, so each letter goes through unsigned char
        // first.
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        EXPECT_EQ(commandKindOf(upper), kind) << upper;
        EXPECT_FALSE(titleOf(kind).empty());
    }
    EXPECT_EQ(titleOf(CommandKind::Pin1), "Pin 1");
    // Names match as a whole: the first letters of pin1 and a name with a trailing space are both
    // refused.
    EXPECT_FALSE(commandKindOf("pin"));
    EXPECT_FALSE(commandKindOf("open "));
}

TEST(OperatorCommands, ValuesAreParsedOrRefusedWithTheWord) {
    std::string problem;
    auto target = parseAll({"Target", "-2.5"}, problem);
    ASSERT_TRUE(target);
    EXPECT_EQ(target->kind, CommandKind::Target);
    EXPECT_EQ(target->target, -2.5F);
    // NaN is unequal to itself, so this needs isnan rather than a comparison; the word is accepted
    // in mixed case.
    EXPECT_TRUE(std::isnan(parseAll({"target", "NaN"}, problem)->target));
    EXPECT_EQ(parseAll({"wait", "3600000"}, problem)->wait.count(), 3'600'000);

    const struct {
        std::vector<std::string> words;
        std::string problem;
    } refused[] = {
        {{"rigth"}, "unknown command 'rigth'"},
        {{"target"}, "target needs a value"},
        {{"target", "12,5"}, "target needs a number, not '12,5'"},
        {{"target", ""}, "target needs a number, not ''"},
        {{"target", "1e39"}, "target 1e39 is beyond the range of a REAL"},
        {{"wait", "3600001"}, "wait needs milliseconds from 0 to 3600000, not '3600001'"},
        {{"wait", "-1"}, "wait needs milliseconds"},
    };
    for (const auto& c : refused) {
        // Cleared so that a text left by the row before cannot satisfy this one.
        problem.clear();
        EXPECT_FALSE(parseAll(c.words, problem)) << c.words[0];
        // A position of 0 from rfind means that the text starts with the expected words, so a row
        // may give just the beginning, as the one for -1 does.
        EXPECT_EQ(problem.rfind(c.problem, 0), 0U) << problem;
    }
}

TEST(OperatorCommands, OnlyTheLinksCommandsReachIt) {
    ScriptedRouter router;
    OperatorLink link(router);
    for (CommandKind kind :
         {CommandKind::Where, CommandKind::Wait, CommandKind::Help, CommandKind::Quit}) {
        EXPECT_FALSE(drivesLink(kind));
        EXPECT_FALSE(runOnLink(link, {kind}));
    }
    EXPECT_TRUE(router.calls.empty());

    EXPECT_TRUE(runOnLink(link, {CommandKind::Target, 7.5F}));
    EXPECT_EQ(link.get_TargetPosition(), 7.5F);
    EXPECT_TRUE(router.calls.empty()) << "a target is kept until a jog writes it";
    EXPECT_TRUE(runOnLink(link, {CommandKind::Open}));
    EXPECT_FALSE(router.calls.empty());
}

// A link that never opened ends without the texts of a Close; an announced end shows them, once.
TEST(OperatorCommands, OperatorLinkEndsQuietlyOrWithItsTexts) {
    for (const bool announce : {false, true}) {
        ScriptedRouter router;
        // The delegate keeps a reference to this list, so it is declared outside the link's scope.
        // The count is taken after that scope closes and so includes whatever the link's
        // destructor might announce.
        std::vector<std::string> texts;
        {
            OperatorLink link(router);
            link.add_Message(AdsWrapper::MessageDelegate(
                [&texts](AdsWrapper&, const std::string& text) { texts.push_back(text); }));
            link.end(announce);
            // The second end must add nothing: with announce set, the count below stays at 1.
            link.end(announce);
            // back() is reached only when announcing, since it is undefined on an empty list.
            EXPECT_EQ(link.lastMessage(), announce ? texts.back() : "");
        }
        EXPECT_EQ(texts.size(), announce ? 1U : 0U);
    }
}

}  // namespace
}  // namespace tarsen::test
