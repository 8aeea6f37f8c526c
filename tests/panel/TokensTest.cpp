// The panel's tokens as a token file keeps them: what the file may hold, how it is made, refused
// and renewed, and how a running panel tells that it changed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "panel/Tokens.h"

namespace tarsen::panel {
namespace {

using ::testing::HasSubstr;

const std::string kA = "0123456789abcdef0123456789abcdef";
const std::string kB = "fedcba9876543210fedcba9876543210";

struct TokenFile : ::testing::Test {
    std::filesystem::path folder;
    std::string path;

    void SetUp() override {
#if defined(_WIN32)
        GTEST_SKIP() << "the file's modes are those of POSIX";
#endif
        folder = std::filesystem::temp_directory_path() /
                 ("tarsen-token-file-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder);
        path = (folder / "tokens").string();
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    void write(const std::string& text, std::filesystem::perms mode) {
        std::ofstream(path, std::ios::trunc) << text;
        std::filesystem::permissions(path, mode);
    }
    std::string read() const {
        std::ifstream in(path);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
};

TEST(TokenFileText, HoldsBothTokensOnceEachAsHexDigits) {
    struct Case {
        std::string text;
        bool good;
    };
    const std::vector<Case> cases = {
        {"operator " + kA + "\nviewer " + kB + "\n", true},
        {"viewer " + kB + "\r\noperator " + kA, true},  // another order, CR LF, no last line feed
        {"operator " + kA + "\n", false},               // no viewers' token
        {"operator " + kA + "\nviewer " + kA + "\n", false},  // the same twice: whose page?
        {"operator " + kA + "\noperator " + kA + "\nviewer " + kB + "\n", false},
        {"operator " + kA.substr(1) + "\nviewer " + kB + "\n", false},  // 31 digits
        {"operator 0123456789ABCDEF0123456789ABCDEF\nviewer " + kB + "\n", false},
        {"operator  " + kA + "\nviewer " + kB + "\n", false},
        {"admin " + kA + "\nviewer " + kB + "\n", false},
        {"", false},
    };
    for (const Case& c : cases) {
        std::string problem;
        const auto tokens = parseTokenFile(c.text, problem);
        EXPECT_EQ(tokens.has_value(), c.good) << c.text;
        EXPECT_EQ(problem.empty(), c.good) << c.text;
    }
    std::string problem;
    EXPECT_EQ(parseTokenFile(tokenFileText({kA, kB}), problem), (PanelTokens{kA, kB}));
}

TEST_F(TokenFile, IsMadePrivateOnTheFirstStartAndReadAsItIsAfter) {
    const LoadedTokens first = loadOrCreateTokens(path);
    ASSERT_TRUE(first.tokens) << first.problem;
    EXPECT_TRUE(first.created);
    EXPECT_NE(first.tokens->operatorToken, first.tokens->viewerToken);
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    const LoadedTokens again = loadOrCreateTokens(path);
    ASSERT_TRUE(again.tokens) << again.problem;
    EXPECT_FALSE(again.created);
    EXPECT_EQ(*again.tokens, *first.tokens) << "a bookmarked address works after a restart";
}

TEST_F(TokenFile, OneThatOthersMayReadOrThatIsNoTokenFileIsRefused) {
    // Root may read any file: the mode is checked, not tried, so this holds as root too.
    write(tokenFileText({kA, kB}), std::filesystem::perms::owner_read |
                                       std::filesystem::perms::owner_write |
                                       std::filesystem::perms::group_read);
    LoadedTokens loaded = loadOrCreateTokens(path);
    EXPECT_FALSE(loaded.tokens);
    EXPECT_THAT(loaded.problem, HasSubstr("may be read by others (mode 0640)"));
    EXPECT_EQ(read(), tokenFileText({kA, kB})) << "a refused file is left as it is";

    write("not a token file\n", std::filesystem::perms::owner_read);
    loaded = loadOrCreateTokens(path);
    EXPECT_FALSE(loaded.tokens);
    EXPECT_THAT(loaded.problem, HasSubstr("is not `operator TOKEN` or `viewer TOKEN`"));

    std::filesystem::remove(path);
    std::filesystem::create_directory(path);
    EXPECT_FALSE(loadOrCreateTokens(path).tokens) << "a folder is no token file";
}

TEST_F(TokenFile, RenewingReplacesTheChosenTokenOnlyAndIsSeenAsAChange) {
    write(tokenFileText({kA, kB}),
          std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    FileChange change(path);
    EXPECT_FALSE(change.changed());

    PanelTokens written;
    ASSERT_EQ(renewTokens(path, true, false, written), "");
    EXPECT_NE(written.operatorToken, kA);
    EXPECT_EQ(written.viewerToken, kB) << "the viewers' pages stay";
    EXPECT_EQ(loadOrCreateTokens(path).tokens, written) << "the file holds what was told";
    EXPECT_TRUE(change.changed());
    EXPECT_FALSE(change.changed()) << "once a change";
    EXPECT_FALSE(std::filesystem::exists(path + ".new"));

    ASSERT_EQ(renewTokens(path, false, true, written), "");
    EXPECT_NE(written.viewerToken, kB);
    EXPECT_TRUE(change.changed());
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    // A file that others may read is not renewed: its other token may be known.
    std::filesystem::permissions(path, std::filesystem::perms::others_read,
                                 std::filesystem::perm_options::add);
    EXPECT_THAT(renewTokens(path, true, false, written), HasSubstr("may be read by others"));
}

}  // namespace
}  // namespace tarsen::panel
