/*
 * Checks the repository head of the graph column: how primary_action picks the button's label,
 * title and enabled state, when review_conflict reports another review, how set_repo_base edits
 * saved base branches, and when run_footer draws. The fixture tests mount the head and base-branch
 * dialog of "/r" over the run the workspace holds for the selected flow and pull request, then
 * drive them by clicks, input, keys and signals, reading repo_bases.json back from an emptied
 * config directory. Further tests cover two windows saving to one file, saves queued behind a lock
 * held elsewhere, a failed save, and refusing a base that starts with "-".
 */
#include "ui/components/repo_head.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fixtures/fixtures.h"
#include "flow/flowdef.h"
#include "graph_column_harness.h"
#include "runtime/testing/test_app.h"
#include "services/store.h"

namespace quenlith::ui {
namespace {

namespace fs = std::filesystem;
using flow::NodeStatus;
using flow::RunKey;
using runtime::h;

// Title expected when the commit flow finds no changed files and no commits ahead of base.
const char* const kCleanTitle =
    "The working tree is clean and the branch has nothing the base branch does not — there is "
    "nothing for this flow to do";
// Title expected when a review of another pull request is running in the same repository.
const char* const kConflictTitle =
    "Another pull request review is already running for this repository — finish or cancel it "
    "first.";

// A probe result with branch, changed file count and commits ahead of base, plus a branch pull
// request when a number is given.
services::RepoStatus status_with(std::uint64_t changed, std::uint64_t ahead_of_base,
                                 std::string branch = "main",
                                 std::optional<std::string> current_pr = std::nullopt) {
  services::RepoStatus s;
  s.branch = std::move(branch);
  s.changed_files = changed;
  s.ahead_of_base = ahead_of_base;
  if (current_pr) s.current_pr = services::PrSummary{.number = *current_pr};
  return s;
}

// Each case passes, in order, the probe result or none, the count of pending probes, the flow id,
// the chosen pull request and whether the shown run started.
TEST(PrimaryAction, LabelFollowsFlowStatusAndRun) {
  struct Case {
    const char* name;
    std::optional<services::RepoStatus> status;
    std::uint64_t pending;
    std::string flow;
    std::string pr;
    bool started;
    PrimaryAction want;
  };
  // Read from the cases: no probe with probes pending gives a disabled Checking…, none pending
  // gives Start run; the commit flow counts changed files first, then commits ahead, and is
  // disabled when both are zero; the review flow prefers the chosen pull request to the branch's,
  // waits while the forge is pending, and falls back to Start run when the forge reported an
  // error; with a probe result, a started run adds " again" to an enabled label; any other id, a
  // copy of the commit flow included, gets Start run.
  const Case cases[] = {
      {"probe pending",
       std::nullopt,
       2,
       "commit_and_pr",
       "",
       true,
       {"Checking…", "Still reading this repository", false}},
      {"no probe, none pending: never again",
       std::nullopt,
       0,
       "review_and_merge",
       "",
       true,
       {"Start run", "", true}},
      {"one file", status_with(1, 0), 0, "commit_and_pr", "", false, {"Commit 1 file", "", true}},
      {"two files, started",
       status_with(2, 5),
       0,
       "commit_and_pr",
       "",
       true,
       {"Commit 2 files again", "", true}},
      {"clean and level",
       status_with(0, 0),
       0,
       "commit_and_pr",
       "",
       true,
       {"Nothing to commit", kCleanTitle, false}},
      {"one commit ahead",
       status_with(0, 1),
       0,
       "commit_and_pr",
       "",
       false,
       {"Push 1 commit & open PR", "", true}},
      {"three commits ahead",
       status_with(0, 3),
       0,
       "commit_and_pr",
       "",
       false,
       {"Push 3 commits & open PR", "", true}},
      {"chosen pull request wins over the branch's",
       status_with(0, 0, "main", "9"),
       0,
       "review_and_merge",
       "42",
       false,
       {"Review #42", "", true}},
      {"chosen pull request, ended run",
       status_with(0, 0),
       0,
       "review_and_merge",
       "42",
       true,
       {"Review #42 again", "", true}},
      {"branch's pull request",
       status_with(0, 0, "feat", "9"),
       0,
       "review_and_merge",
       "",
       false,
       {"Review #9", "", true}},
      {"no pull request",
       status_with(4, 0, "main"),
       0,
       "review_and_merge",
       "",
       false,
       {"No pull request", "No open pull request for `main`", false}},
      {"the forge still asked",
       [] {
         auto s = status_with(0, 1, "main");
         s.forge_pending = true;
         return s;
       }(),
       1,
       "review_and_merge",
       "",
       false,
       {"Checking…", "Still asking for this branch's pull request", false}},
      {"the forge could not say",
       [] {
         auto s = status_with(0, 1, "main");
         s.current_pr_error = "error connecting to api.github.com";
         return s;
       }(),
       0,
       "review_and_merge",
       "",
       false,
       {"Start run", "", true}},
      {"any other flow", status_with(0, 0), 0, "release", "", true, {"Start run again", "", true}},
      {"a copy of the commit flow is another flow",
       status_with(0, 0),
       0,
       "commit_and_pr_copy",
       "",
       false,
       {"Start run", "", true}},
  };
  for (const auto& c : cases) {
    // A missing status is passed as a null pointer.
    const services::RepoStatus* s = c.status ? &*c.status : nullptr;
    EXPECT_EQ(primary_action(s, c.pending, c.flow, c.pr, c.started), c.want) << c.name;
  }
}

// Per the cases, a conflict needs an active review_and_merge run in the same repository for a pull
// request other than the chosen one; a run with no pull request does not count.
TEST(PrimaryAction, ReviewConflictLooksAtOtherPullRequestsOfTheSameRepository) {
  struct Case {
    const char* name;
    std::vector<RunKey> active;
    std::string flow;
    std::string pr;
    bool want;
  };
  const Case cases[] = {
      {"another pull request", {{"/r", "review_and_merge", "7"}}, "review_and_merge", "", true},
      {"the same pull request", {{"/r", "review_and_merge", "7"}}, "review_and_merge", "7", false},
      {"same one passed over, other one seen",
       {{"/r", "review_and_merge", "7"}, {"/r", "review_and_merge", "8"}},
       "review_and_merge",
       "7",
       true},
      {"a run without pull request",
       {{"/r", "review_and_merge", ""}},
       "review_and_merge",
       "3",
       false},
      {"another repository", {{"/s", "review_and_merge", "7"}}, "review_and_merge", "", false},
      {"not the review flow", {{"/r", "other", "7"}}, "other", "", false},
  };
  for (const auto& c : cases) {
    ActiveRuns active;
    for (const auto& k : c.active) active[k] = 1;
    EXPECT_EQ(review_conflict(active, "/r", c.flow, c.pr), c.want) << c.name;
  }
}

// Per the cases, the value is trimmed, Unicode white space included, replaces any old entry for
// /r, and a blank value removes /r's entry while other repositories keep theirs.
TEST(SetRepoBase, TrimsAndRemovesBlankValues) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> before;
    std::string value;
    std::map<std::string, std::string> after;
  };
  const Case cases[] = {
      {"trimmed", {}, "  develop\t", {{"/r", "develop"}}},
      {"Unicode white space", {}, "\u00a0develop\u2003", {{"/r", "develop"}}},
      {"replaces", {{"/r", "main"}, {"/s", "x"}}, "trunk", {{"/r", "trunk"}, {"/s", "x"}}},
      {"blank removes", {{"/r", "main"}, {"/s", "x"}}, " \u3000 ", {{"/s", "x"}}},
      {"empty without entry", {{"/s", "x"}}, "", {{"/s", "x"}}},
  };
  for (const auto& c : cases) {
    services::RepoBases b{c.before};
    set_repo_base(b, "/r", c.value);
    EXPECT_EQ(b.base, c.after) << c.name;
  }
}

class RepoHeadTest : public ::testing::Test {
 protected:
  // Each test starts with no saved config, so an absent repo_bases.json means nothing was saved.
  void SetUp() override { fs::remove_all(services::config_dir()); }

  // The head and the base-branch dialog of /r, over the shown run.
  // Its saves are done as they are asked.
  static std::unique_ptr<testing::GraphColumn> mount() {
    auto g = std::make_unique<testing::GraphColumn>(
        std::vector<services::RepoEntry>{{"/r", "r-name"}}, flow::shipped_flows(),
        [](const WorkspaceState& ws) {
          const std::string flow_id = ws.selected_flow.get();
          // The run shown is the one keyed by /r, the selected flow and the chosen pull request,
          // or an empty RunState when there is none.
          auto it = ws.runs.get().find(RunKey{"/r", flow_id, ws.selected_pr.get()});
          const flow::RunState run = it == ws.runs.get().end() ? flow::RunState{} : it->second;
          return h("div", {}, repo_head(ws, "/r", run), base_branch_dialog(ws));
        });
    // Saves run as soon as they are asked; tests that queue them switch this off afterwards.
    g->app().scheduler().set_inline_jobs(true);
    return g;
  }

  static std::string repo_bases_file() {
    const fs::path p = services::config_dir() / "repo_bases.json";
    return fs::exists(p) ? testing::read_file(p) : std::string("<none>");
  }
};

TEST_F(RepoHeadTest, BeforeTheFirstProbeOnlyTheNameAndChecking) {
  auto gp = mount();
  auto& g = *gp;
  auto& app = g.app();
  // A pending probe and no status yet: the head shows only the name and a disabled Checking…
  // button.
  g.ws().pending_probes.set(1);
  app.settle();
  EXPECT_EQ(app.get(".col-title").text(), "r-name");
  EXPECT_EQ(app.get(".col-title").attr("title"), "r-name");
  EXPECT_EQ(app.get(".col-sub").attr("title"), "/r");
  // No forge icon, branch or release line until a status arrives.
  EXPECT_FALSE(app.has(".col-head svg"));
  EXPECT_FALSE(app.has(".col-branch"));
  EXPECT_FALSE(app.has(".col-release"));
  auto& primary = app.get(".col-head .btn-primary");
  EXPECT_EQ(primary.text(), "Checking…");
  EXPECT_EQ(primary.attr("title"), "Still reading this repository");
  EXPECT_TRUE(primary.attr("disabled").has_value());

  // Three changed files on a branch with a forge and release data, so the icon, branch and release
  // line all appear.
  services::RepoStatus s = status_with(3, 0, "feature/x");
  s.forge = services::Forge::github();
  s.release = {.pr_refs = {"#12", "#14"},
               .last_tag = "1.2.0",
               .commits_since_tag = 3,
               .releases_here = true};
  g.ws().repo_status.set({{"/r", s}});
  g.ws().pending_probes.set(0);
  app.settle();
  EXPECT_TRUE(app.has(".col-head svg"));
  EXPECT_EQ(app.get(".col-branch").text(), "⑂ feature/x");
  EXPECT_EQ(app.get(".col-branch").attr("title"), "feature/x");
  // The release line joins commits since the tag, the tag, and the pull-request refs in
  // parentheses.
  EXPECT_EQ(app.get(".col-release").text(), "⬆ 3 commits since 1.2.0 (#12, #14)");
  EXPECT_EQ(app.get(".col-release").attr("title"), "⬆ 3 commits since 1.2.0 (#12, #14)");
  EXPECT_EQ(app.get(".col-head .btn-primary").text(), "Commit 3 files");
  EXPECT_FALSE(app.get(".col-head .btn-primary").attr("disabled").has_value());

  // Released at the tag: no release line.
  s.release.commits_since_tag = 0;
  // Zero commits since the tag hides the release line.
  g.ws().repo_status.set({{"/r", s}});
  app.settle();
  EXPECT_FALSE(app.has(".col-release"));
}

TEST_F(RepoHeadTest, RunningAndAnotherReviewDisableTheButton) {
  auto gp = mount();
  auto& g = *gp;
  auto& app = g.app();
  const auto& ws = g.ws();
  services::RepoStatus s = status_with(0, 0, "main");
  s.open_prs = {{.number = "7"}, {.number = "42"}};
  ws.repo_status.set({{"/r", s}});
  ws.selected_flow.set("review_and_merge");
  // A review of 7 is running while 7 and 42 are both open.
  ws.active_runs.set({{RunKey{"/r", "review_and_merge", "7"}, 1}});
  app.settle();

  // No pull request chosen while 7 is reviewed: disabled with the conflict title.
  auto* primary = &app.get(".col-head .btn-primary");
  // With no pull request chosen the label stays "No pull request", and the conflict title replaces
  // its usual title.
  EXPECT_EQ(primary->text(), "No pull request");
  EXPECT_EQ(primary->attr("title"), kConflictTitle);
  EXPECT_TRUE(primary->attr("disabled").has_value());

  ws.selected_pr.set("42");
  app.settle();
  primary = &app.get(".col-head .btn-primary");
  EXPECT_EQ(primary->text(), "Review #42");
  EXPECT_EQ(primary->attr("title"), kConflictTitle);
  EXPECT_TRUE(primary->attr("disabled").has_value());

  // Choosing the pull request under review shows its own run as running, with no conflict.
  ws.selected_pr.set("7");
  app.settle();
  primary = &app.get(".col-head .btn-primary");
  EXPECT_EQ(primary->text(), "Running…");
  EXPECT_TRUE(primary->attr("disabled").has_value());

  // The driver ended: the started run gives the "again" form.
  ws.active_runs.set({});
  // A started run with no active driver gives the enabled "again" label.
  ws.runs.set({{RunKey{"/r", "review_and_merge", "7"}, flow::RunState{.started = true}}});
  app.settle();
  primary = &app.get(".col-head .btn-primary");
  EXPECT_EQ(primary->text(), "Review #7 again");
  EXPECT_FALSE(primary->attr("disabled").has_value());
}

TEST_F(RepoHeadTest, BaseBranchDialogEditsSavesAndClears) {
  auto gp = mount();
  auto& g = *gp;
  auto& app = g.app();
  // The button is found by its title, which stays fixed while its text changes with the base.
  auto base_button = [&]() -> testing::DomNode& {
    return app.get("button[title=\"Which branch this repository's pull requests target\"]");
  };
  EXPECT_EQ(base_button().text(), "Base: auto");

  app.click(base_button());
  EXPECT_EQ(app.get(".modal-head span").text(), "Base branch — r-name");
  auto& input = app.get(".modal-body input");
  // With no saved base the input starts empty.
  EXPECT_EQ(input.value, "");
  EXPECT_EQ(input.attr("placeholder"), "auto-detected (origin/HEAD, then main, then master)");

  // "×" after typing saves nothing.
  app.input(input, "release");
  app.click(app.get("button.modal-close"));
  EXPECT_FALSE(app.has(".modal"));
  EXPECT_EQ(repo_bases_file(), "<none>");

  // Saved trimmed.
  app.click(base_button());
  app.input(app.get(".modal-body input"), "  develop ");
  // Save trims the typed value, closes the dialog and writes the file.
  app.click(app.get_text(".field-row button", "Save"));
  EXPECT_FALSE(app.has(".modal"));
  EXPECT_EQ(base_button().text(), "Base: develop");
  EXPECT_EQ(services::load_repo_bases().base,
            (std::map<std::string, std::string>{{"/r", "develop"}}));

  // Reopening pre-fills; a click inside the box keeps it open; the backdrop closes it.
  app.click(base_button());
  EXPECT_EQ(app.get(".modal-body input").value, "develop");
  app.click(app.get(".modal-body"));
  EXPECT_TRUE(app.has(".modal"));
  app.click(app.get(".modal-backdrop"));
  EXPECT_FALSE(app.has(".modal"));

  // Blank input saves as a removal.
  app.click(base_button());
  app.input(app.get(".modal-body input"), "   ");
  // Blank input saves as a removal, as set_repo_base does with blank values.
  app.click(app.get_text(".field-row button", "Save"));
  EXPECT_EQ(base_button().text(), "Base: auto");
  EXPECT_TRUE(services::load_repo_bases().base.empty());

  // Clear empties the input and removes the entry.
  g.ws().repo_bases.set(services::RepoBases{{{"/r", "trunk"}}});
  // A base set only through the signal, so the dialog has an entry to clear.
  app.settle();
  app.click(base_button());
  app.click(app.get_text(".field-row button", "Clear (use auto-detection)"));
  EXPECT_FALSE(app.has(".modal"));
  // Clear also empties base_input, so reopening starts blank.
  EXPECT_EQ(g.ws().base_input.peek(), "");
  EXPECT_EQ(base_button().text(), "Base: auto");
  EXPECT_TRUE(services::load_repo_bases().base.empty());
}

TEST_F(RepoHeadTest, AFailedSaveKeepsTheBaseDialogOpenToSaySo) {
  auto gp = mount();
  auto& g = *gp;
  auto& app = g.app();
  auto base_button = [&]() -> testing::DomNode& {
    return app.get("button[title=\"Which branch this repository's pull requests target\"]");
  };
  // Saves fail while the config directory is blocked, until lift() is called.
  testing::BlockedConfigDir blocked;
  app.click(base_button());
  app.input(app.get(".modal-body input"), "develop");
  app.click(app.get_text(".field-row button", "Save"));
  // The save error shows inside the dialog, which stays open.
  EXPECT_EQ(app.get(".modal-body > .pr-list-error").text(),
            testing::BlockedConfigDir::error("repo_bases.json"));
  // The head shows what the file holds; the dialog keeps what was typed.
  EXPECT_EQ(base_button().text(), "Base: auto");
  EXPECT_EQ(app.get(".modal-body input").value, "develop");
  // Clear fails the same way and shows the same error.
  app.click(app.get_text(".field-row button", "Clear (use auto-detection)"));
  EXPECT_EQ(app.get(".modal-body > .pr-list-error").text(),
            testing::BlockedConfigDir::error("repo_bases.json"));
  EXPECT_EQ(base_button().text(), "Base: auto");

  // Closed and opened again, the dialog starts without it.
  app.click(app.get("button.modal-close"));
  // Reopening starts without the earlier error.
  app.click(base_button());
  EXPECT_FALSE(app.has(".pr-list-error"));

  // A save that works clears it and closes the dialog.
  app.input(app.get(".modal-body input"), "develop");
  app.click(app.get_text(".field-row button", "Save"));
  // Still blocked, the save fails again and the error comes back.
  EXPECT_TRUE(app.has(".modal-body > .pr-list-error"));
  blocked.lift();
  // After lift() the same save succeeds, closing the dialog and writing the file.
  app.click(app.get_text(".field-row button", "Save"));
  EXPECT_FALSE(app.has(".modal"));
  EXPECT_EQ(services::load_repo_bases().base,
            (std::map<std::string, std::string>{{"/r", "develop"}}));
}

TEST_F(RepoHeadTest, EnterInTheBaseBranchFieldSavesAsTheButtonDoes) {
  auto gp = mount();
  auto& g = *gp;
  auto& app = g.app();
  auto base_button = [&]() -> testing::DomNode& {
    return app.get("button[title=\"Which branch this repository's pull requests target\"]");
  };
  // Fires a keydown on the input carrying its current value and the key name.
  auto key = [&](const char* name) {
    auto& input = app.get(".modal-body input");
    app.fire(input, runtime::Event{.type = "keydown", .value = input.value, .key = name});
  };
  app.click(base_button());
  app.input(app.get(".modal-body input"), " develop");
  // Keys other than Enter, Escape among them, leave the dialog open and save nothing.
  for (const char* other : {"d", "Tab", "Escape", "ArrowLeft"}) {
    key(other);
    EXPECT_TRUE(app.has(".modal")) << other;
  }
  EXPECT_EQ(repo_bases_file(), "<none>");

  key("Enter");
  EXPECT_FALSE(app.has(".modal"));
  EXPECT_EQ(base_button().text(), "Base: develop");
  EXPECT_EQ(services::load_repo_bases().base,
            (std::map<std::string, std::string>{{"/r", "develop"}}));

  // A name the button refuses is refused on Enter too.
  app.click(base_button());
  // "-x" starts with "-", which Save refuses too, so Enter keeps the dialog open and the old base.
  app.input(app.get(".modal-body input"), "-x");
  key("Enter");
  EXPECT_TRUE(app.has(".modal"));
  EXPECT_EQ(base_button().text(), "Base: develop");
}

TEST_F(RepoHeadTest, TwoWindowsKeepEachOthersBaseBranches) {
  // Both windows hold the copy they loaded before either change.
  auto a = mount();
  auto b = mount();
  // Each window sets its own input and saves for a different repository, starting from the empty
  // copy both loaded.
  a->ws().base_input.set("develop");
  save_base_branch(a->ws(), "/r");
  a->app().settle();
  b->ws().base_input.set("trunk");
  save_base_branch(b->ws(), "/s");
  b->app().settle();
  const std::map<std::string, std::string> both{{"/r", "develop"}, {"/s", "trunk"}};
  EXPECT_EQ(services::load_repo_bases().base, both);
  // b, saving second, ends with both entries in its state as well as on disk.
  EXPECT_EQ(b->ws().repo_bases.peek().base, both);

  // a clears /r, which it saved itself; its state then picks up b's /s entry from the file.
  clear_base_branch(a->ws(), "/r");
  a->app().settle();
  const std::map<std::string, std::string> other{{"/s", "trunk"}};
  EXPECT_EQ(services::load_repo_bases().base, other);
  EXPECT_EQ(a->ws().repo_bases.peek().base, other);
}

// The base is saved on the pool: while another copy holds repo_bases.json's
// lock, the window shows the base and the dialog stays open until it lands;
// two saves made meanwhile land in the order they were made.
TEST_F(RepoHeadTest, ABaseIsSavedOnThePoolInOrder) {
  // The lock is held before mounting, so every save queues behind it.
  testing::LockHeldElsewhere other({}, "repo_bases.json");
  auto gp = mount();
  auto& app = gp->app();
  app.scheduler().set_inline_jobs(false);
  open_base_modal(gp->ws(), "/r");
  gp->ws().base_input.set("develop");
  // Two saves are queued while locked; the window's copy already shows the later value.
  save_base_branch(gp->ws(), "/r");
  gp->ws().base_input.set("trunk");
  save_base_branch(gp->ws(), "/r");
  app.settle();
  ASSERT_TRUE(other.held()) << "the window waited for the other copy's lock";
  // The dialog stays open while the saves wait.
  EXPECT_EQ(gp->ws().base_modal_repo.peek(), "/r");
  EXPECT_EQ(gp->ws().repo_bases.peek().base, (std::map<std::string, std::string>{{"/r", "trunk"}}));

  other.release();
  // After release the queued saves run in order, so trunk, the later one, lands, and the dialog
  // then closes.
  app.scheduler().run_all_jobs();
  EXPECT_EQ(services::load_repo_bases().base,
            (std::map<std::string, std::string>{{"/r", "trunk"}}));
  EXPECT_EQ(gp->ws().repo_bases.peek().base, (std::map<std::string, std::string>{{"/r", "trunk"}}));
  EXPECT_EQ(gp->ws().base_modal_repo.peek(), std::nullopt);
}

// A base starting with "-" would reach git as an option ("--output=FILE"
// makes rev-list write a file as soon as the branches dialog opens).
TEST_F(RepoHeadTest, BaseBranchDialogRefusesANameGitWouldReadAsAnOption) {
  auto gp = mount();
  auto& g = *gp;
  auto& app = g.app();
  auto base_button = [&]() -> testing::DomNode& {
    return app.get("button[title=\"Which branch this repository's pull requests target\"]");
  };
  app.click(base_button());
  EXPECT_FALSE(app.has(".modal-body .pr-list-error"));
  // Leading spaces don't hide the "-": the check still fires on this value.
  app.input(app.get(".modal-body input"), "  --output=/tmp/x");
  EXPECT_EQ(app.get(".modal-body .pr-list-error").text(),
            "A branch name can't start with \"-\" \xE2\x80\x94 git would read it as an option.");
  auto& save = app.get_text(".field-row button", "Save");
  EXPECT_TRUE(save.attr("disabled").has_value());
  save_base_branch(g.ws(), "/r");  // even if a click got through
  app.settle();
  // The refused save leaves the dialog open, the file absent and the base unchanged.
  EXPECT_TRUE(app.has(".modal"));
  EXPECT_EQ(repo_bases_file(), "<none>");
  EXPECT_EQ(base_button().text(), "Base: auto");

  // A "-" later in the name is allowed.
  app.input(app.get(".modal-body input"), "release/-1");
  EXPECT_FALSE(app.has(".modal-body .pr-list-error"));
  app.click(app.get_text(".field-row button", "Save"));
  EXPECT_EQ(base_button().text(), "Base: release/-1");
}

TEST_F(RepoHeadTest, BranchesButtonOpensTheDialogStateAndLoads) {
  auto gp = mount();
  auto& g = *gp;
  auto& app = g.app();
  app.scheduler().set_inline_jobs(false);  // the list's load is stepped here
  const auto& ws = g.ws();
  // Stale error, busy branch and list are set first, to see what opening resets.
  ws.branch_error.set("old failure");
  ws.busy_branch.set("topic");
  ws.branch_list.update([](BranchList& l) { l = std::string("stale"); });
  // Opening sets the repository and marks the list loading, clears the error but keeps
  // busy_branch.
  app.click(app.get("button[title='Local branches, and whether their pull request landed']"));
  EXPECT_EQ(ws.branches_repo.peek(), std::optional<std::string>("/r"));
  EXPECT_TRUE(std::holds_alternative<BranchListLoading>(ws.branch_list.peek()));
  EXPECT_EQ(ws.branch_error.peek(), std::nullopt);
  EXPECT_EQ(ws.busy_branch.peek(), std::optional<std::string>("topic"));
  EXPECT_GE(app.scheduler().pending_jobs(), 1u);  // the branch listing
}

// Per the cases, the footer needs a started run, every node ended (done, skipped, failed or
// blocked) and pr_url in the run's vars.
TEST(RunFooter, OnlyWhenEveryNodeEndedAndAPullRequestWasOpened) {
  // Two nodes, b after a.
  const auto nodes = testing::resolve_all(
      flow::FlowDef{"f", "F", {testing::test_node("a", {}), testing::test_node("b", {"a"})}});
  auto run_with = [](NodeStatus a, NodeStatus b, bool started, bool url) {
    flow::RunState r;
    r.started = started;
    r.nodes["a"].status = a;
    r.nodes["b"].status = b;
    if (url) r.vars["pr_url"] = "https://example.test/pr/5";
    return r;
  };
  struct Case {
    const char* name;
    flow::RunState run;
    bool drawn;
  };
  const Case cases[] = {
      {"ended with url", run_with(NodeStatus::Done, NodeStatus::Skipped, true, true), true},
      {"failed and blocked count as ended",
       run_with(NodeStatus::Failed, NodeStatus::Blocked, true, true), true},
      {"one waits for approval", run_with(NodeStatus::Done, NodeStatus::Awaiting, true, true),
       false},
      {"no url", run_with(NodeStatus::Done, NodeStatus::Done, true, false), false},
      {"not started", run_with(NodeStatus::Done, NodeStatus::Done, false, true), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(!run_footer(nodes, c.run).empty(), c.drawn) << c.name;
  }
  // A node of the flow with no record in the run counts as not ended.
  flow::RunState missing = run_with(NodeStatus::Done, NodeStatus::Done, true, true);
  missing.nodes.erase("b");
  EXPECT_TRUE(run_footer(nodes, missing).empty()) << "a node without record";

  // Drawn: the link opens in the browser.
  testing::TestApp app(run_footer(nodes, run_with(NodeStatus::Done, NodeStatus::Done, true, true)));
  // The drawn footer carries footer-ok and a link whose text and href are the pr_url.
  auto& link = app.get("div.footer.footer-ok > a.footer-link");
  EXPECT_EQ(link.text(), "https://example.test/pr/5");
  EXPECT_EQ(link.attr("href"), "https://example.test/pr/5");
  EXPECT_EQ(link.attr("target"), "_blank");
}

}  // namespace
}  // namespace quenlith::ui
