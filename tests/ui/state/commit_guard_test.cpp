// Quitting and starting around commits, as a window shows them: a quit waits
// for every commit in flight and the windows say which; a start's recovery
// keeps a folder's screen from probing until it has ended, then says what it
// did where the repository is shown.

#include "ui/state/commit_guard.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "fixtures/fixtures.h"
#include "runtime/testing/test_app.h"
#include "ui/window_root.h"

namespace quenlith::ui {
namespace {

namespace fs = std::filesystem;
using runtime::Millis;

runtime::Element window(std::optional<std::string> folder = std::nullopt) {
  return runtime::component(WindowRoot, WindowRootProps{std::move(folder)});
}

TEST(FinishingText, NamesTheRepositories) {
  EXPECT_EQ(finishing_text({"/home/me/work/app"}),
            "Finishing the commit in app\xE2\x80\xA6 Quenlith closes when it is done.");
  EXPECT_EQ(finishing_text({"/w/api", "/w/app"}),
            "Finishing the commits in api, app\xE2\x80\xA6 Quenlith closes when they are done.");
  EXPECT_EQ(finishing_text({}), "Finishing a commit\xE2\x80\xA6 Quenlith closes when it is done.");
}

TEST(FolderHolds, TheFolderItselfAndItsChildrenOnly) {
  EXPECT_TRUE(folder_holds("/w/projects", "/w/projects/app"));
  EXPECT_TRUE(folder_holds("/w/projects/", "/w/projects/app"));
  EXPECT_TRUE(folder_holds("/w/projects/app", "/w/projects/app"));
  EXPECT_FALSE(folder_holds("/w/projects", "/w/projects/app/sub"));
  EXPECT_FALSE(folder_holds("/w/projects", "/w/other/app"));
  EXPECT_FALSE(folder_holds("/w/projects", "/w/projects-old/app"));
}

// The recovery first: the quit below closes the process's commit steps.
TEST(StartRecovery, AFolderWaitsForItThenEachWindowSaysWhatWasDone) {
  testing::TempDir dir;
  const fs::path folder = dir / "projects";
  testing::git_init(folder / "app");
  const std::string app_repo = (folder / "app").string();
  const std::string elsewhere = (dir / "other" / "lib").string();

  begin_commit_recovery();
  EXPECT_TRUE(commit_under_way());  // a quit now waits for it
  testing::TestApp workspace(window(folder.string()));
  testing::TestApp welcome(window());
  // Nothing of the folder's screen exists yet: no probe, no run, no scan.
  EXPECT_FALSE(workspace.has(".sidebar"));
  EXPECT_EQ(workspace.get(".quit-text").text(),
            "Looking for a commit that Quenlith left midway\xE2\x80\xA6");
  EXPECT_TRUE(welcome.has(".welcome"));

  finish_commit_recovery({{app_repo, flow::CommitRecovery::Outcome::Finished, "made in app"},
                          {elsewhere, flow::CommitRecovery::Outcome::PutBack, "put back in lib"}});
  workspace.settle();
  welcome.settle();
  EXPECT_FALSE(commit_under_way());
  // Only now is the folder looked through.
  EXPECT_FALSE(workspace.has(".sidebar-row"));
  while (!workspace.has(".sidebar-label") && workspace.scheduler().run_next_job()) {
  }
  EXPECT_EQ(workspace.get(".sidebar-label").text(), "app");
  // The folder's window tells of its own repository only; the first window of all.
  EXPECT_EQ(workspace.dom().query_all(".commit-notice-text").size(), 1u);
  EXPECT_EQ(workspace.get(".commit-notice-text").text(), "made in app");
  ASSERT_EQ(welcome.dom().query_all(".commit-notice-text").size(), 2u);
  EXPECT_EQ(welcome.dom().query_all(".commit-notice-text")[1]->text(), "put back in lib");

  // Dismissed in one window, gone from every one.
  workspace.click(workspace.get_text(".commit-notice button", "Dismiss"));
  welcome.settle();
  EXPECT_FALSE(workspace.has(".commit-notices"));
  ASSERT_EQ(welcome.dom().query_all(".commit-notice-text").size(), 1u);
  EXPECT_EQ(welcome.get(".commit-notice-text").text(), "put back in lib");
}

TEST(Quit, WaitsForEveryCommitInFlightWhileTheWindowsSaySo) {
  testing::TestApp app(window());
  auto& scheduler = app.scheduler();
  EXPECT_FALSE(app.has(".quit-backdrop"));

  ASSERT_TRUE(enter_commit_step("/w/projects/app"));
  int quits = 0;
  request_quit(scheduler, [&quits] { ++quits; });
  app.settle();
  EXPECT_EQ(quits, 0);
  EXPECT_EQ(app.get(".quit-backdrop .quit-text").text(),
            "Finishing the commit in app\xE2\x80\xA6 Quenlith closes when it is done.");
  // No commit begins once the quit was asked for.
  EXPECT_FALSE(enter_commit_step("/w/projects/lib"));

  // A second ask (a second SIGTERM) does not cut the wait short.
  request_quit(scheduler, [&quits] { quits += 100; });
  app.advance(Millis(1000));
  EXPECT_EQ(quits, 0);
  EXPECT_TRUE(commit_under_way());

  leave_commit_step("/w/projects/app");
  EXPECT_FALSE(commit_under_way());
  app.advance(kQuitPoll);
  EXPECT_EQ(quits, 1);
  app.advance(Millis(1000));
  EXPECT_EQ(quits, 1);
}

}  // namespace
}  // namespace quenlith::ui
