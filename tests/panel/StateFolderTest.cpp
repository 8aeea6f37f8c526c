// The panel's state folder: made for its owner alone, its default, and its files written whole
// and private.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "panel/StateFolder.h"

namespace tarsen::panel {
namespace {

namespace fs = std::filesystem;

#if !defined(_WIN32)
// A folder of the test's own, gone at its end.
struct Scratch {
    fs::path root = [] {
        std::string pattern = (fs::temp_directory_path() / "panel-state-XXXXXX").string();
        return fs::path(::mkdtemp(pattern.data()));
    }();
    ~Scratch() {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
};

// Sets (or, with nullopt, unsets) environment variables for the test's length.
class ScopedEnvironment {
  public:
    void set(const char* name, std::optional<std::string> value) {
        const char* before = std::getenv(name);
        saved_.push_back({name, before ? std::optional<std::string>(before) : std::nullopt});
        apply(name, value);
    }
    ~ScopedEnvironment() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) apply(it->first, it->second);
    }

  private:
    static void apply(const std::string& name, const std::optional<std::string>& value) {
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

fs::perms modeOf(const fs::path& path) {
    return fs::status(path).permissions() & fs::perms::mask;
}

TEST(PanelStateFolder, IsMadeOrClosedToItsOwnerAlone) {
    Scratch scratch;
    const fs::path fresh = scratch.root / "a" / "b" / "panel";
    const StateFolder made = stateFolder(fresh);
    ASSERT_EQ(made.problem, "");
    EXPECT_EQ(made.path, fresh);
    EXPECT_EQ(modeOf(fresh), fs::perms::owner_all);

    const fs::path open = scratch.root / "open";
    fs::create_directory(open);
    fs::permissions(open, fs::perms::all);
    EXPECT_EQ(stateFolder(open).problem, "");
    EXPECT_EQ(modeOf(open), fs::perms::owner_all) << "a folder that others could read is closed";

    const fs::path file = scratch.root / "file";
    std::ofstream(file) << "x";
    const StateFolder notAFolder = stateFolder(file);
    EXPECT_TRUE(notAFolder.path.empty());
    EXPECT_NE(notAFolder.problem.find(file.string()), std::string::npos) << notAFolder.problem;
}

TEST(PanelStateFolder, TheDefaultIsTheServicesThenTheUsersStateFolder) {
    ScopedEnvironment environment;
    environment.set("STATE_DIRECTORY", "/var/lib/tarsen-panel:/var/lib/other");
    environment.set("XDG_STATE_HOME", "/home/op/.state");
    environment.set("HOME", "/home/op");
    EXPECT_EQ(defaultStateFolder(), fs::path("/var/lib/tarsen-panel"));
    environment.set("STATE_DIRECTORY", std::nullopt);
    EXPECT_EQ(defaultStateFolder(), fs::path("/home/op/.state/tarsen/panel"));
    environment.set("XDG_STATE_HOME", "");
    EXPECT_EQ(defaultStateFolder(), fs::path("/home/op/.local/state/tarsen/panel"));
    environment.set("HOME", std::nullopt);
    EXPECT_EQ(defaultStateFolder(), fs::path());
    EXPECT_NE(stateFolder().problem.find("--state-dir"), std::string::npos);
}

TEST(PanelStateFolder, AFileIsWrittenPrivateAndReplacedWhole) {
    Scratch scratch;
    const fs::path file = scratch.root / "token";
    ASSERT_EQ(writePrivateFile(file, "first"), "");
    EXPECT_EQ(modeOf(file), fs::perms::owner_read | fs::perms::owner_write);
    std::ofstream(scratch.root / "token.new") << "left by a crash";
    ASSERT_EQ(writePrivateFile(file, "second"), "");
    EXPECT_EQ(readWholeFile(file), "second");
    EXPECT_EQ(modeOf(file), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_FALSE(fs::exists(scratch.root / "token.new"));
    EXPECT_EQ(readWholeFile(scratch.root / "none"), std::nullopt);
    EXPECT_NE(writePrivateFile(scratch.root / "no" / "such" / "folder", "x"), "");
}
#endif

}  // namespace
}  // namespace tarsen::panel
