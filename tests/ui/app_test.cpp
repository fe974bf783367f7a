/*
 * Checks the start-up helpers of the app: how the search path is extended and written back to the
 * environment, when the log filter variable gets its default, how a folder window is titled and
 * configured, and that opening a repository window hands the caller a new root on that folder
 * without touching the caller's own title.
 */
#include "ui/app.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "fixtures/fixtures.h"
#include "fixtures/model_server.h"
#include "runtime/testing/test_app.h"
#include "services/store.h"
#include "ui/window_root.h"

namespace quenlith::ui {
namespace {

// Folders appended after the inherited path, in this order, each only if not already present; the
// expected strings below are built from it.
const std::string kExtras =
    "/opt/homebrew/bin:/opt/homebrew/sbin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";

TEST(ExtendedPath, KeepsOldEntriesFirstDropsBlanksAndRepeats) {
  struct Case {
    const char* name;
    std::optional<std::string> old_path;
    std::optional<std::string> home;
    std::string expected;
  };
  // Traces: " a : b :a: b :" trims each piece to a, b, a, b and an empty last piece, so repeats
  // and blanks drop and a:b is followed by every extra. "/usr/bin" already on the path keeps its
  // place between /x and /y and is skipped among the extras. Matching is exact, so /USR/BIN does
  // not stand for /usr/bin.
  const Case cases[] = {
      {"repeats, padding and an empty last piece", " a : b :a: b :", std::nullopt,
       "a:b:" + kExtras},
      {"a folder already on the path keeps its place", "/x:/usr/bin:/y", std::nullopt,
       "/x:/usr/bin:/y:/opt/homebrew/bin:/opt/homebrew/sbin:/usr/local/bin:/bin:/usr/sbin:/sbin"},
      {"unset path", std::nullopt, std::nullopt, kExtras},
      {"home adds its toolchain folder last", "/x", "/home/u",
       "/x:" + kExtras + ":/home/u/.cargo/bin"},
      {"case matters", "/USR/BIN", std::nullopt, "/USR/BIN:" + kExtras},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extended_path(c.old_path, c.home), c.expected) << c.name;
    // A second start inherits the first one's path and changes nothing.
    EXPECT_EQ(extended_path(extended_path(c.old_path, c.home), c.home), c.expected) << c.name;
  }
}

TEST(ExtendedPath, AugmentedPathWritesTheEnvironment) {
  // ScopedEnv sets both variables for this test only; the empty middle piece must be dropped and
  // home's folder must come last.
  testing::ScopedEnv path("PATH", std::string("/first::/usr/bin"));
  testing::ScopedEnv home("HOME", std::string("/home/someone"));
  augmented_path();
  EXPECT_EQ(
      std::string(std::getenv("PATH")),
      "/first:/usr/bin:/opt/homebrew/bin:/opt/homebrew/sbin:/usr/local/bin:/bin:/usr/sbin:/sbin:"
      "/home/someone/.cargo/bin");
}

// Only an unset value or one that isn't text takes the default; an empty string is kept as it
// stands, and so is any other text.
TEST(LogFilter, DefaultOnlyWhenUnsetOrNotText) {
  struct Case {
    std::optional<std::string> before;
    std::string after;
  };
  const Case cases[] = {
      {std::nullopt, "info,http=warn"},
      {"", ""},
      {"debug", "debug"},
      {std::string("\xff\xfe"), "info,http=warn"},
  };
  for (const auto& c : cases) {
    testing::ScopedEnv filter(kLogFilterVar, c.before);
    default_log_filter();
    const char* now = std::getenv(kLogFilterVar);
    ASSERT_NE(now, nullptr);
    EXPECT_EQ(std::string(now), c.after) << c.before.value_or("(unset)");
  }
}

TEST(Windows, TitlesAndConfiguration) {
  // The title uses the folder's last name whether or not the path ends in a slash; the root keeps
  // "/" as its name.
  EXPECT_EQ(folder_window_title("/tmp/x/repos"), "Quenlith 0.1.15 — repos");
  EXPECT_EQ(folder_window_title("/tmp/x/repos/"), "Quenlith 0.1.15 — repos");
  EXPECT_EQ(folder_window_title("/"), "Quenlith 0.1.15 — /");
  // A byte that isn't valid text turns into the replacement character rather than failing.
  EXPECT_EQ(folder_display_name("/tmp/caf\xff"), "caf\xEF\xBF\xBD");

  const runtime::WindowConfig config = window_config("Quenlith 0.1.15");
  EXPECT_EQ(config.title, "Quenlith 0.1.15");
  EXPECT_EQ(config.width, 1240);
  EXPECT_EQ(config.height, 820);
  // Beside the settings folder, under the same local data folder.
  EXPECT_EQ(std::filesystem::path(config.data_dir),
            services::config_dir().parent_path() / "Quenlith");
  EXPECT_EQ(std::filesystem::path(config.data_dir).filename(), "Quenlith");
}

TEST(Windows, OpenRepoWindowOpensTheFolderAndLeavesTheCallerAlone) {
  testing::TempDir dir;
  const auto folder = dir / "repos";
  testing::git_init(folder / "one");

  testing::FakeWindow caller;
  open_repo_window(caller, folder.string());
  open_repo_window(caller, folder.string());  // twice: two independent windows
  // Each call adds one entry to the fake's opened list, and an empty titles list shows the
  // caller's own title was never changed.
  ASSERT_EQ(caller.opened.size(), 2u);
  EXPECT_TRUE(caller.titles.empty());
  for (const auto& opened : caller.opened) {
    // Every new window gets the configuration built from the folder's title, as window_config
    // would give it.
    EXPECT_EQ(opened.config, window_config("Quenlith 0.1.15 — repos"));
  }

  // The new tree is the root on that folder.
  testing::TestApp app(std::move(caller.opened[0].root));
  // The top bar shows the folder path and no welcome screen is mounted, so the root opened
  // straight on the folder.
  EXPECT_EQ(app.get(".topbar-path").text(), folder.string());
  EXPECT_FALSE(app.has(".welcome"));
}

}  // namespace
}  // namespace quenlith::ui
