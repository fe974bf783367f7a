#include "ui/screens/welcome.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fixtures/fixtures.h"
#include "runtime/testing/test_app.h"
#include "services/store.h"
#include "ui/app.h"
#include "ui/desktop.h"

namespace quenlith::ui {
namespace {

namespace fs = std::filesystem;
using services::Registry;

TEST(RememberRecentFolder, FrontWithoutDuplicatesAtMostEight) {
  struct Case {
    const char* name;
    std::vector<std::string> before;
    std::string folder;
    std::vector<std::string> after;
  };
  const Case cases[] = {
      {"empty list", {}, "/a", {"/a"}},
      {"third moves to the front", {"/a", "/b", "/c", "/d"}, "/c", {"/c", "/a", "/b", "/d"}},
      {"ninth drops the oldest",
       {"/1", "/2", "/3", "/4", "/5", "/6", "/7", "/8"},
       "/9",
       {"/9", "/1", "/2", "/3", "/4", "/5", "/6", "/7"}},
      {"letter case makes another entry", {"/Repos"}, "/repos", {"/repos", "/Repos"}},
      {"every copy goes", {"/a", "/b", "/a"}, "/a", {"/a", "/b"}},
  };
  for (const auto& c : cases) {
    Registry r{c.before};
    remember_recent_folder(r, c.folder);
    EXPECT_EQ(r.recent, c.after) << c.name;
  }
}

class WelcomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::remove_all(services::config_dir());
    with_repos = (dir / "repos").string();
    testing::git_init(dir / "repos" / "one");
    without_repos = (dir / "empty").string();
    fs::create_directories(without_repos);
    install_desktop(
        {{}, [this](std::string title, std::function<void(std::optional<std::string>)> done) {
           dialog_titles.push_back(std::move(title));
           dialog_done = std::move(done);
         }});
  }
  void TearDown() override { install_desktop({}); }

  runtime::Element welcome() { return runtime::component(Welcome, props); }
  static std::vector<std::string> row_paths(testing::TestApp& app) {
    std::vector<std::string> out;
    for (auto* n : app.dom().query_all(".repo-list > .repo-row .repo-path"))
      out.push_back(n->text());
    return out;
  }

  // A click on a row, then the folder's scan, which runs on a worker.
  static void open_row(testing::TestApp& app, std::size_t i = 0) {
    app.click(*app.dom().query_all(".repo-row").at(i));
    app.scheduler().run_all_jobs();
  }

  testing::TempDir dir;
  std::string with_repos, without_repos;
  WelcomeProps props{runtime::Signal<services::LlmConfig>(services::LlmConfig{}),
                     runtime::Signal<bool>(true), runtime::Signal<bool>(false)};
  std::vector<std::string> dialog_titles;
  std::function<void(std::optional<std::string>)> dialog_done;
};

TEST_F(WelcomeTest, EmptyListShowsNoRecentBlock) {
  testing::TestApp app(welcome());
  EXPECT_EQ(app.get("h1").text(), "Quenlith");
  EXPECT_EQ(app.get("p.subtitle").text(), "An agentic graph for commit and deploy");
  EXPECT_EQ(app.get(".welcome-pick .field-row > button").class_name(), "btn btn-primary");
  EXPECT_EQ(app.get(".welcome-pick .field-row > button").text(), "Open folder…");
  EXPECT_EQ(app.get(".welcome-pick-note").text(),
            "Every git repository directly inside it becomes available.");
  EXPECT_FALSE(app.has(".repo-hint"));
  EXPECT_FALSE(app.has(".repo-list"));
  std::vector<std::string> actions;
  for (auto* b : app.dom().query_all(".welcome-actions > button")) {
    actions.push_back(b->class_name() + "|" + b->text());
  }
  EXPECT_EQ(actions, (std::vector<std::string>{"btn|Setup", "btn|Model: qwen2.5-coder:14b",
                                               "btn btn-ghost|Dark"}));
}

TEST_F(WelcomeTest, ModelButtonFollowsTheSelectedProvider) {
  testing::TestApp app(welcome());
  props.settings.update([](services::LlmConfig& c) {
    c.kind = services::LlmKind::DeepSeek;
    c.deepseek_model = "deepseek-reasoner";
  });
  app.settle();
  EXPECT_TRUE(app.dom().query_text(".welcome-actions > button", "Model: deepseek-reasoner"));
}

TEST_F(WelcomeTest, ThemeButtonFlipsAndPins) {
  testing::TestApp app(welcome());
  app.click(app.get_text("button", "Dark"));
  EXPECT_TRUE(props.theme_pinned.peek());
  EXPECT_FALSE(props.light.peek());
  EXPECT_EQ(app.get(".welcome-actions .btn-ghost").text(), "Light");
}

// A failed clone left an empty `.git`: not a repository, whatever git would
// find above it.
TEST_F(WelcomeTest, AFolderHoldingOnlyAnEmptyDotGitHasNoRepositories) {
  const std::string failed_clones = (dir / "clones").string();
  fs::create_directories(dir / "clones" / "vendor" / ".git");
  services::save_registry(Registry{{failed_clones}});
  testing::TestApp app(welcome());
  open_row(app);
  EXPECT_EQ(app.get(".welcome-error").text(), "No git repositories found in " + failed_clones);
  EXPECT_TRUE(app.window().opened.empty());
}

TEST_F(WelcomeTest, RecentRowOpensAFolderWithRepositories) {
  services::save_registry(Registry{{without_repos, with_repos}});
  testing::TestApp app(welcome());
  EXPECT_EQ(app.get(".repo-hint").text(), "Recent");
  EXPECT_EQ(row_paths(app), (std::vector<std::string>{without_repos, with_repos}));
  EXPECT_EQ(app.get(".repo-row .repo-label").text(), "empty");
  EXPECT_EQ(app.get(".repo-row .repo-open").text(), "Open ›");
  EXPECT_EQ(app.get(".repo-row .repo-remove").attr("title"), "Forget this folder");

  // No repositories: the error line, nothing else changes.
  open_row(app, 0);
  EXPECT_EQ(app.get(".welcome-error").text(), "No git repositories found in " + without_repos);
  EXPECT_TRUE(app.window().opened.empty());
  EXPECT_EQ(services::load_registry().recent,
            (std::vector<std::string>{without_repos, with_repos}));

  // Repositories: the folder is looked through on a worker, and until it is
  // nothing changes. Then first in the list and on disk, a new window; the
  // error stays.
  app.click(*app.dom().query_all(".repo-row")[1]);
  EXPECT_EQ(app.scheduler().pending_jobs(), 1u);
  EXPECT_TRUE(app.window().opened.empty());
  EXPECT_EQ(row_paths(app), (std::vector<std::string>{without_repos, with_repos}));
  app.scheduler().run_all_jobs();
  ASSERT_EQ(app.window().opened.size(), 1u);
  EXPECT_EQ(app.window().opened[0].config, window_config("Quenlith 0.1.15 — repos"));
  EXPECT_EQ(row_paths(app), (std::vector<std::string>{with_repos, without_repos}));
  EXPECT_EQ(services::load_registry().recent,
            (std::vector<std::string>{with_repos, without_repos}));
  EXPECT_TRUE(app.has(".welcome-error"));
  EXPECT_TRUE(app.window().titles.empty());  // this window stays as it is

  // The same folder again: another window, still one entry.
  open_row(app, 0);
  EXPECT_EQ(app.window().opened.size(), 2u);
  EXPECT_EQ(services::load_registry().recent,
            (std::vector<std::string>{with_repos, without_repos}));
}

// The list is saved on the pool: while another copy holds repos.json's
// lock, the row goes at once and the window does not wait.
TEST_F(WelcomeTest, RemoveButtonForgetsWithoutOpening) {
  services::save_registry(Registry{{with_repos, without_repos}});
  testing::TestApp app(welcome());
  {
    testing::LockHeldElsewhere other({}, "repos.json");
    app.click(app.get(".repo-row .repo-remove"));
    EXPECT_TRUE(app.window().opened.empty());
    EXPECT_EQ(row_paths(app), std::vector<std::string>{without_repos});
    ASSERT_TRUE(other.held()) << "the window waited for the other copy's lock";
  }
  app.scheduler().run_all_jobs();
  EXPECT_EQ(services::load_registry().recent, std::vector<std::string>{without_repos});

  app.click(app.get(".repo-row .repo-remove"));
  EXPECT_FALSE(app.has(".repo-hint"));
  app.scheduler().run_all_jobs();
  EXPECT_TRUE(services::load_registry().recent.empty());
}

// Another copy holds repos.json's lock past the wait: the row goes at once,
// then comes back once the save has failed, and the screen says which
// folder was not forgotten and why.
TEST_F(WelcomeTest, AForgetThatCannotBeSavedIsSaidAndTakenBack) {
  services::save_registry(Registry{{with_repos, without_repos}});
  const testing::ShortLockWait wait;
  testing::LockHeldElsewhere other({}, "repos.json", true);
  testing::TestApp app(welcome());
  app.click(app.get(".repo-row .repo-remove"));
  EXPECT_EQ(row_paths(app), std::vector<std::string>{without_repos});
  EXPECT_FALSE(app.has(".welcome-error"));

  app.scheduler().run_all_jobs();
  app.settle();
  const fs::path file = services::config_dir() / "repos.json";
  EXPECT_EQ(app.get(".welcome-error").text(),
            with_repos + " was not forgotten. Could not save " + file.string() +
                ": another copy of Quenlith holds " + file.string() + ".lock");
  EXPECT_EQ(row_paths(app), (std::vector<std::string>{with_repos, without_repos}));
  EXPECT_EQ(services::load_registry().recent,
            (std::vector<std::string>{with_repos, without_repos}));
}

// Two copies of the application, each with the list as it started: one
// forgets X, then the other forgets Z. Each change is made on the file as
// it is then, so neither brings back what the other dropped.
TEST_F(WelcomeTest, TwoCopiesForgettingFoldersKeepEachOthersChanges) {
  const std::string x = "/x", y = "/y", z = "/z";
  services::save_registry(Registry{{x, y, z}});
  const auto forget = [](testing::TestApp& app, const std::string& folder) {
    const std::vector<std::string> rows = row_paths(app);
    const auto at = std::find(rows.begin(), rows.end(), folder) - rows.begin();
    app.click(*app.dom().query_all(".repo-list > .repo-row .repo-remove").at(at));
    app.scheduler().run_all_jobs();
  };
  testing::TestApp here(welcome());
  ASSERT_EQ(row_paths(here), (std::vector<std::string>{x, y, z}));
  const pid_t other = ::fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    testing::TestApp there(welcome());
    forget(there, x);
    ::_exit(services::load_registry().recent == std::vector<std::string>{y, z} ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(other, &status, 0), other);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  forget(here, z);
  EXPECT_EQ(services::load_registry().recent, std::vector<std::string>{y});
}

TEST_F(WelcomeTest, FolderDialogClearsTheErrorAndOpensOrCancels) {
  services::save_registry(Registry{{without_repos}});
  testing::TestApp app(welcome());
  open_row(app);
  ASSERT_TRUE(app.has(".welcome-error"));

  // Cancelled: the error line was cleared when the dialog opened.
  app.click(app.get_text("button", "Open folder…"));
  EXPECT_EQ(dialog_titles, std::vector<std::string>{"Pick a folder of repositories"});
  EXPECT_FALSE(app.has(".welcome-error"));
  dialog_done(std::nullopt);
  app.settle();
  EXPECT_TRUE(app.window().opened.empty());
  EXPECT_FALSE(app.has(".welcome-error"));

  // A folder that is itself a repository opens.
  const std::string repo = (dir / "repos" / "one").string();
  app.click(app.get_text("button", "Open folder…"));
  dialog_done(repo);
  app.settle();
  app.scheduler().run_all_jobs();
  ASSERT_EQ(app.window().opened.size(), 1u);
  EXPECT_EQ(app.window().opened[0].config.title, "Quenlith 0.1.15 — one");
  EXPECT_EQ(services::load_registry().recent, (std::vector<std::string>{repo, without_repos}));

  // A folder without repositories shows the error.
  app.click(app.get_text("button", "Open folder…"));
  dialog_done(without_repos);
  app.settle();
  app.scheduler().run_all_jobs();
  EXPECT_EQ(app.get(".welcome-error").text(), "No git repositories found in " + without_repos);
}

// The flow editor takes the screen's place without unmounting it: the error
// line and the recent list are still there when it closes.
TEST_F(WelcomeTest, SetupReplacesTheScreenAndLeavesItsState) {
  services::save_registry(Registry{{without_repos}});
  testing::TestApp app(welcome());
  open_row(app);
  app.click(app.get_text(".welcome-actions > button", "Setup"));
  EXPECT_FALSE(app.has(".welcome"));
  EXPECT_EQ(app.get(".topbar-brand").text(), "Setup");

  services::save_registry(Registry{});  // not read again when Setup closes
  app.click(app.get_text(".topbar-right > button", "Done"));
  EXPECT_EQ(app.get(".welcome-error").text(), "No git repositories found in " + without_repos);
  EXPECT_EQ(row_paths(app), std::vector<std::string>{without_repos});
}

struct HostProps {
  runtime::Signal<bool> shown;
  WelcomeProps welcome;
  bool operator==(const HostProps&) const = default;
};

runtime::Element Host(const HostProps& p) {
  return runtime::h("div", {},
                    p.shown.get() ? runtime::component(Welcome, p.welcome) : runtime::Element{});
}

TEST_F(WelcomeTest, DialogAnswerAfterTheScreenWentIsDropped) {
  runtime::Signal<bool> shown(true);
  testing::TestApp app(runtime::component(Host, HostProps{shown, props}));
  app.click(app.get_text("button", "Open folder…"));
  shown.set(false);
  app.settle();
  ASSERT_FALSE(app.has(".welcome"));

  dialog_done(with_repos);
  app.settle();
  EXPECT_TRUE(app.window().opened.empty());
  EXPECT_TRUE(services::load_registry().recent.empty());

  // So is a scan that ends after the screen went.
  shown.set(true);
  app.settle();
  app.click(app.get_text("button", "Open folder…"));
  dialog_done(with_repos);
  app.settle();
  shown.set(false);
  app.settle();
  app.scheduler().run_all_jobs();
  EXPECT_TRUE(app.window().opened.empty());
  EXPECT_TRUE(services::load_registry().recent.empty());
}

}  // namespace
}  // namespace quenlith::ui
