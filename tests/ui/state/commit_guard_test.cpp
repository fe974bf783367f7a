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
// Only a window whose folder holds a repository being recovered waits; it
// names the repository and what it waits for, and can stop waiting. A quit
// meanwhile does not wait for any of it: nothing has been changed yet.
TEST(StartRecovery, OnlyTheFolderOfTheRepositoryWaitsAndSaysForWhat) {
  testing::TempDir dir;
  const fs::path folder = dir / "projects";
  testing::git_init(folder / "app");
  testing::git_init(dir / "other" / "tool");
  const std::string app_repo = (folder / "app").string();
  const std::string elsewhere = (dir / "elsewhere" / "lib").string();

  begin_commit_recovery();
  EXPECT_FALSE(commit_under_way());  // reading the records changes nothing
  testing::TestApp workspace(window(folder.string()));
  testing::TestApp other(window((dir / "other").string()));
  testing::TestApp welcome(window());
  // Which repositories the records name is not known yet: every folder waits.
  EXPECT_FALSE(workspace.has(".sidebar"));
  EXPECT_EQ(workspace.get(".quit-text").text(),
            "Looking for a commit that Quenlith left midway\xE2\x80\xA6");
  EXPECT_FALSE(other.has(".sidebar"));
  EXPECT_TRUE(welcome.has(".welcome"));

  recovery_listed({{"1-a", app_repo, std::nullopt, false}, {"2-b", elsewhere, std::nullopt, false}},
                  {});
  for (auto* w : {&workspace, &other, &welcome}) w->settle();
  // A folder that holds neither repository opens at once.
  while (!other.has(".sidebar-label") && other.scheduler().run_next_job()) {
  }
  EXPECT_EQ(other.get(".sidebar-label").text(), "tool");
  EXPECT_FALSE(workspace.has(".sidebar"));
  EXPECT_EQ(workspace.get(".quit-text").text(),
            "Looking for a commit that Quenlith left midway in " + app_repo + "\xE2\x80\xA6");

  recovery_waits("1-a", {4242, "git commit -m fix"});
  workspace.settle();
  EXPECT_EQ(workspace.get(".quit-text").text(),
            "Quenlith ended while committing in " + app_repo +
                ", and `git commit -m fix` (process 4242), which it had started, still runs "
                "there. The commit is finished or put back once it ends.");
  EXPECT_FALSE(commit_under_way());  // a quit now ends at once
  workspace.click(workspace.get_text(".recovery-stop", "Stop waiting"));
  EXPECT_EQ(workspace.get(".recovery-stop").text(), "Stopping\xE2\x80\xA6");
  EXPECT_TRUE(workspace.get(".recovery-stop").attr("disabled").has_value());

  recovery_ended("1-a", {app_repo, flow::CommitRecovery::Outcome::Kept, "left in app", ""});
  workspace.settle();
  welcome.settle();
  // Only now is the folder looked through.
  EXPECT_FALSE(workspace.has(".sidebar-row"));
  while (!workspace.has(".sidebar-label") && workspace.scheduler().run_next_job()) {
  }
  EXPECT_EQ(workspace.get(".sidebar-label").text(), "app");
  EXPECT_EQ(workspace.get(".commit-notice-text").text(), "left in app");

  // A record that may be forgotten offers it; the folder's window tells of
  // its own repository only, the first window of all.
  testing::TempDir records;
  recovery_ended("2-b", {elsewhere, flow::CommitRecovery::Outcome::Kept, "lib is away", "2-b"});
  workspace.settle();
  welcome.settle();
  EXPECT_EQ(workspace.dom().query_all(".commit-notice-text").size(), 1u);
  ASSERT_EQ(welcome.dom().query_all(".commit-notice-text").size(), 2u);
  EXPECT_EQ(welcome.dom().query_all(".commit-notice-text")[1]->text(), "lib is away");
  EXPECT_EQ(welcome.dom().query_all(".commit-notice-forget").size(), 1u);
  testing::write_file(records.path() / "2-b.lock", "");
  testing::write_file(records.path() / "2-b.record", "not a record");
  forget_recovery(1, records.path());
  welcome.settle();
  EXPECT_FALSE(fs::exists(records.path() / "2-b.record"));
  EXPECT_FALSE(fs::exists(records.path() / "2-b.lock"));
  ASSERT_EQ(welcome.dom().query_all(".commit-notice-text").size(), 1u);

  // Dismissed in one window, gone from every one.
  workspace.click(workspace.get_text(".commit-notice button", "Dismiss"));
  welcome.settle();
  EXPECT_FALSE(workspace.has(".commit-notices"));
  EXPECT_FALSE(welcome.has(".commit-notices"));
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
