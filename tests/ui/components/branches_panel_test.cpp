/*
 * Tests the branches dialog and the workspace tasks behind it. The first half mounts BranchesPanel
 * with hand-built rows through PanelFixture, which records the close, delete and push callbacks,
 * and checks the frame, the banners, which buttons each row offers and the two-click delete. The
 * second half runs load_branches_task, delete_branch_task and push_and_open_pr_task against real
 * temporary repositories, with FakeTools answering for gh and az, then reads the outcome from the
 * workspace state once the scheduler has run. Several tests check that a task ending after the
 * dialog moved to another repository, or after a newer load, leaves the shown list and error
 * alone.
 */
#include "ui/components/branches_panel.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/text.h"
#include "fixtures/fixtures.h"
#include "runtime/testing/test_app.h"
#include "services/process.h"
#include "services/release.h"
#include "ui/components/repo_head.h"
#include "ui/run_harness.h"
#include "ui/state/runs.h"
#include "ui/state/workspace_callbacks.h"

namespace quenlith::ui {
namespace {

namespace fs = std::filesystem;
using runtime::component;
using services::BranchPrState;
using services::BranchRow;
using testing::TestApp;

// split_commit_message takes subjects one per line, in the order given; the first non-blank one,
// trimmed, is the title, and a body of "- " bullets appears only when two or more remain. With
// none, the fallback name is the title and the body is empty. Trace: "  a  \r\n\n\nb\n\n c\n"
// trims to a, b and c, giving title "a" and three bullets.
TEST(SplitCommitMessage, TitleAndBulletedBody) {
  struct Case {
    const char* name;
    std::string subjects;
    PrText want;
  };
  const Case cases[] = {
      {"no subjects", "", {"topic", ""}},
      {"only blank lines", "\n  \n", {"topic", ""}},
      {"one subject", "fix: typo\n", {"fix: typo", ""}},
      {"two subjects",
       "feat: second\nfeat: first\n",
       {"feat: second", "- feat: second\n- feat: first"}},
      {"blank lines, blanks and CR between three",
       "  a  \r\n\n\nb\n\n c\n",
       {"a", "- a\n- b\n- c"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(split_commit_message(c.subjects, "topic"), c.want) << c.name;
}

// Builds a row setting only the fields these tests vary; the rest keep BranchRow's defaults.
BranchRow branch(std::string name, BranchPrState state, std::uint64_t ahead = 0,
                 std::optional<std::string> number = std::nullopt, std::string title = "") {
  BranchRow b;
  b.name = std::move(name);
  b.pr_state = state;
  b.ahead = ahead;
  b.pr_number = std::move(number);
  b.pr_title = std::move(title);
  return b;
}

// Mounts the dialog and records its callbacks.
struct PanelFixture {
  // The callbacks capture this, so a fixture must stay where it was built; app is declared last,
  // so the counters it writes to are constructed before the panel mounts.
  explicit PanelFixture(BranchesPanelProps p) : app(make(std::move(p))) {}

  runtime::Element make(BranchesPanelProps p) {
    p.on_close = [this] { ++closes; };
    p.on_delete = [this](const std::string& name, bool force) {
      deletes.emplace_back(name, force);
    };
    p.on_push_pr = [this](const std::string& name) { pushes.push_back(name); };
    return component(BranchesPanel, std::move(p));
  }

  // Returns the first row whose name span ends with the given name, which allows for the marker
  // before the current branch; a name that ends another row's name would match whichever comes
  // first.
  testing::DomNode& row(const std::string& name) {
    for (auto* r : app.dom().query_all("div.branch-row")) {
      if (r->children.front()->text().ends_with(name)) return *r;
    }
    throw std::runtime_error("no row " + name);
  }
  // Collects only the buttons directly under that row, as "class|text"; a row with no actions
  // gives an empty list.
  std::vector<std::string> buttons(const std::string& name) {
    std::vector<std::string> out;
    for (auto* b : app.dom().query_all("div.branch-row button")) {
      if (b->parent == &row(name)) out.push_back(b->class_name() + "|" + b->text());
    }
    return out;
  }

  int closes = 0;
  std::vector<std::pair<std::string, bool>> deletes;
  std::vector<std::string> pushes;
  TestApp app;
};

// Nine rows: current and protected main, an unmerged branch without a PR, one with an open PR, two
// merged at their tip, a closed PR with a commit ahead, protected develop, a current branch with
// commits ahead, and reused.
std::vector<BranchRow> sample_rows() {
  auto main = branch("main", BranchPrState::None);
  main.is_current = true;
  main.is_protected = true;
  auto develop = branch("develop", BranchPrState::Merged, 0, "2");
  develop.is_protected = true;
  auto cur = branch("cur", BranchPrState::None, 2);
  cur.is_current = true;
  auto old = branch("old", BranchPrState::Merged, 0, "4", "Old work");
  old.merged_at_tip = true;
  auto old2 = branch("old2", BranchPrState::Merged, 0, "9");
  old2.merged_at_tip = true;
  // Merged once, but the branch has moved on since: not safe to force.
  auto reused = branch("reused", BranchPrState::Merged, 0, "6");
  return {main,
          branch("feat-a", BranchPrState::None, 3),
          branch("feat-b", BranchPrState::Open, 2, "7", "Add b"),
          old,
          branch("gone", BranchPrState::Closed, 1, "5"),
          develop,
          cur,
          old2,
          reused};
}

TEST(BranchesPanel, FrameAndListStates) {
  struct Case {
    const char* name;
    BranchList list;
    std::optional<std::string> error;
    std::vector<std::string> body;  // the classes and texts of the body's children
  };
  // The three list states: loading shows one message, a failed listing shows the last error above
  // the listing's own error, and an empty list still renders an empty list container.
  const Case cases[] = {
      {"loading", BranchListLoading{}, std::nullopt, {"branches-loading|Checking branches…"}},
      {"failed listing, with the last error above",
       std::string("gh: not logged in"),
       "Couldn't delete x: refused",
       {"pr-list-error|Couldn't delete x: refused",
        "pr-list-error|Couldn't read branches: gh: not logged in"}},
      {"empty list", std::vector<BranchRow>{}, std::nullopt, {"branches-list|"}},
  };
  for (const auto& c : cases) {
    PanelFixture f(BranchesPanelProps{.branches = c.list, .repo_name = "alpha", .error = c.error});
    EXPECT_EQ(f.app.get("div.modal-backdrop > div.modal").class_name(), "modal modal-wide")
        << c.name;
    EXPECT_EQ(f.app.get("div.modal-head > span").text(), "Branches — alpha") << c.name;
    EXPECT_EQ(f.app.get("div.modal-head > button.modal-close").text(), "×") << c.name;
    std::vector<std::string> body;
    for (auto* child : f.app.get("div.modal-body").children) {
      body.push_back(child->class_name() + "|" + child->text());
    }
    EXPECT_EQ(body, c.body) << c.name;
  }
}

// Clicks inside the body or on a row must not reach the backdrop's close handler; only the cross
// and the backdrop itself close.
TEST(BranchesPanel, ClosesFromBackdropAndCrossButNotFromInside) {
  PanelFixture f(BranchesPanelProps{.branches = sample_rows()});
  f.app.click(f.app.get("div.modal-body"));
  f.app.click(f.app.get("div.branch-row"));
  EXPECT_EQ(f.closes, 0);
  f.app.click(f.app.get("button.modal-close"));
  EXPECT_EQ(f.closes, 1);
  f.app.click(f.app.get("div.modal-backdrop"));
  EXPECT_EQ(f.closes, 2);
}

TEST(BranchesPanel, Banners) {
  struct Case {
    const char* name;
    std::vector<BranchRow> rows;
    std::vector<std::string> banners;
  };
  auto protected_merged = branch("master", BranchPrState::Merged);
  protected_merged.is_protected = true;
  protected_merged.merged_at_tip = true;
  auto merged = branch("a", BranchPrState::Merged, 0, "2");
  merged.merged_at_tip = true;
  // Worth-a-PR counts rows with commits ahead and no open PR, a closed PR included; merged counts
  // only unprotected rows merged at their tip. The merged banner's text ends with its button's
  // label because text() joins the children. Rows merged only by name, and rows not checked, raise
  // no banner.
  const Case cases[] = {
      {"one worth a PR",
       {branch("a", BranchPrState::None, 1), branch("b", BranchPrState::Open, 4, "1")},
       {"1 branch have commits not on the base branch and no open pull request — decide per "
        "branch below: open a PR, or delete."}},
      {"two worth a PR, one closed",
       {branch("a", BranchPrState::None, 1), branch("b", BranchPrState::Closed, 2, "3")},
       {"2 branches have commits not on the base branch and no open pull request — decide per "
        "branch below: open a PR, or delete."}},
      {"one merged, protected merged not counted",
       {merged, protected_merged},
       {"1 branch already merged — nothing here is only on these branches.Delete all merged"}},
      {"merged by name only: not counted", {branch("b", BranchPrState::Merged, 0, "3")}, {}},
      {"not checked: nothing to decide",
       {branch("a", BranchPrState::NotChecked, 5), branch("b", BranchPrState::NotChecked)},
       {}},
  };
  for (const auto& c : cases) {
    PanelFixture f(BranchesPanelProps{.branches = c.rows});
    std::vector<std::string> banners;
    for (auto* b : f.app.dom().query_all("div.branches-cleanup")) banners.push_back(b->text());
    EXPECT_EQ(banners, c.banners) << c.name;
  }
  // With the sample rows both banners appear, worth-a-PR first: feat-a, gone and cur count, feat-b
  // has an open PR; old and old2 count as merged, develop is protected and reused is not at its
  // tip.
  PanelFixture both(BranchesPanelProps{.branches = sample_rows()});
  auto banners = both.app.dom().query_all("div.branches-cleanup");
  ASSERT_EQ(banners.size(), 2u);
  EXPECT_EQ(banners[0]->class_name(), "branches-cleanup branches-worth-pr");
  EXPECT_TRUE(banners[0]->text().starts_with("3 branches have"));  // feat-a, gone, cur
  EXPECT_TRUE(banners[1]->text().starts_with("2 branches already merged"));
}

TEST(BranchesPanel, RowsShowStateAndOnlyTheActionsThatApply) {
  PanelFixture f(BranchesPanelProps{.branches = sample_rows()});
  // A current row gets the marker and no buttons, a protected row a label, and "ahead" is appended
  // only when it is above zero.
  EXPECT_EQ(f.row("main").html(),
            "<div class=\"branch-row\"><span class=\"branch-name branch-name-current\" "
            "title=\"main\">▸ main</span>"
            "<span class=\"branch-protected\">protected</span>"
            "<span class=\"branch-pr branch-pr-none\" title=\"\">no PR</span></div>");
  EXPECT_EQ(
      f.row("cur").html(),
      "<div class=\"branch-row\"><span class=\"branch-name branch-name-current\" title=\"cur\">"
      "▸ cur</span>"
      "<span class=\"branch-pr branch-pr-none\" title=\"\">no PR · 2 ahead</span></div>");
  EXPECT_EQ(f.row("feat-a").html(),
            "<div class=\"branch-row\"><span class=\"branch-name\" title=\"feat-a\">feat-a</span>"
            "<span class=\"branch-pr branch-pr-none\" title=\"\">no PR · 3 ahead</span>"
            "<button class=\"btn btn-primary branch-create-pr\" title=\"Pushes this branch and "
            "opens a pull request from its 3 commit(s).\">Create PR</button>"
            "<button class=\"btn branch-delete\" title=\"Not confirmed merged — deleting removes "
            "any commits that exist only here.\">Delete</button></div>");

  struct Case {
    std::string name, pr_class, pr_title, pr_text;
    std::vector<std::string> buttons;
  };
  // An open PR offers only the plain Delete; a row merged at its tip gets the danger Delete; a
  // closed PR with commits ahead may open a new one; protected develop gets no buttons; reused,
  // merged but not at its tip, keeps the plain Delete.
  const Case cases[] = {
      {"feat-b", "branch-pr branch-pr-open", "Add b", "#7 open", {"btn branch-delete|Delete"}},
      {"old",
       "branch-pr branch-pr-merged",
       "Old work",
       "#4 merged",
       {"btn btn-danger branch-delete|Delete"}},
      {"gone",
       "branch-pr branch-pr-closed",
       "",
       "#5 closed · 1 ahead",
       {"btn btn-primary branch-create-pr|Create PR", "btn branch-delete|Delete"}},
      {"develop", "branch-pr branch-pr-merged", "", "#2 merged", {}},
      {"reused", "branch-pr branch-pr-merged", "", "#6 merged", {"btn branch-delete|Delete"}},
  };
  for (const auto& c : cases) {
    auto& r = f.row(c.name);
    // The PR span sits just before the buttons, so its index counts back from the row's end by the
    // number of expected buttons.
    auto* pr = r.children[r.children.size() - 1 - c.buttons.size()];
    EXPECT_EQ(pr->class_name(), c.pr_class) << c.name;
    EXPECT_EQ(pr->attr("title"), c.pr_title) << c.name;
    EXPECT_EQ(pr->text(), c.pr_text) << c.name;
    EXPECT_EQ(f.buttons(c.name), c.buttons) << c.name;
  }
  // The first matching button is feat-a's, which carries the warning for a delete that is not
  // known to be merged.
  EXPECT_EQ(f.app.get_text("div.branch-row button", "Delete").attr("title"),
            "Not confirmed merged — deleting removes any commits that exist only here.");

  // A row never checked against the forge says so and offers only the plain Delete, even with
  // commits ahead.
  PanelFixture unchecked(
      BranchesPanelProps{.branches = std::vector{branch("x", BranchPrState::NotChecked, 2)}});
  EXPECT_EQ(unchecked.row("x").children[1]->text(), "not checked");
  EXPECT_EQ(unchecked.buttons("x"), std::vector<std::string>{"btn branch-delete|Delete"});
}

TEST(BranchesPanel, DeleteAsksTwiceUnlessMerged) {
  PanelFixture f(BranchesPanelProps{.branches = sample_rows()});
  auto delete_of = [&](const std::string& name) -> testing::DomNode& {
    for (auto* b : f.app.dom().query_all("button.branch-delete")) {
      if (b->parent == &f.row(name)) return *b;
    }
    throw std::runtime_error("no delete button for " + name);
  };

  // A row merged at its tip is deleted on one click, with force set.
  f.app.click(delete_of("old"));
  EXPECT_EQ(f.deletes, (std::vector<std::pair<std::string, bool>>{{"old", true}}));

  // On a row not confirmed merged the first click only arms the question: no callback runs, and
  // the button turns into a danger "Really delete?".
  f.app.click(delete_of("feat-a"));
  EXPECT_EQ(f.deletes.size(), 1u);
  EXPECT_EQ(delete_of("feat-a").class_name(), "btn btn-danger branch-delete");
  EXPECT_EQ(delete_of("feat-a").text(), "Really delete?");
  EXPECT_EQ(delete_of("feat-a").attr("title"),
            "This discards any commits that exist only on this branch.");

  // Asking on another branch moves the pending question there.
  f.app.click(delete_of("gone"));
  EXPECT_EQ(delete_of("feat-a").text(), "Delete");
  EXPECT_EQ(delete_of("gone").text(), "Really delete?");
  // The second click on the armed row deletes it without force and clears the question.
  f.app.click(delete_of("gone"));
  EXPECT_EQ(f.deletes, (std::vector<std::pair<std::string, bool>>{{"old", true}, {"gone", false}}));
  EXPECT_EQ(delete_of("gone").text(), "Delete");

  // Merged by name, but not at this tip: asked twice, and never forced.
  f.deletes.clear();
  f.app.click(delete_of("reused"));
  EXPECT_TRUE(f.deletes.empty());
  EXPECT_EQ(delete_of("reused").text(), "Really delete?");
  f.app.click(delete_of("reused"));
  EXPECT_EQ(f.deletes, (std::vector<std::pair<std::string, bool>>{{"reused", false}}));

  f.deletes.clear();
  // The banner's button sends a forced delete for each row merged at its tip, in list order;
  // develop is protected and reused is not at its tip, so neither is sent.
  f.app.click(f.app.get_text("div.branches-cleanup > button", "Delete all merged"));
  EXPECT_EQ(f.deletes, (std::vector<std::pair<std::string, bool>>{{"old", true}, {"old2", true}}));

  // The first Create PR button belongs to feat-a, and the push callback receives that branch's
  // name.
  f.app.click(f.app.get_text("button.branch-create-pr", "Create PR"));
  EXPECT_EQ(f.pushes, std::vector<std::string>{"feat-a"});
}

TEST(BranchesPanel, WorkingRowShowsSpinnerAndIsDisabled) {
  // While busy names a row, every button in that row is disabled and every other row's buttons
  // stay enabled; the Create PR button shows a spinner and "Creating…".
  PanelFixture pushing(BranchesPanelProps{.branches = sample_rows(), .busy = "feat-a"});
  auto& create = pushing.app.get("button.branch-create-pr");
  EXPECT_EQ(create.html(),
            "<button class=\"btn btn-primary branch-create-pr\" disabled=\"\" title=\"Pushing and "
            "opening the pull request…\"><span class=\"btn-spinner\"></span>Creating…</button>");
  EXPECT_EQ(pushing.buttons("feat-a").back(), "btn branch-delete|Delete");
  for (auto* b : pushing.app.dom().query_all("div.branch-row button")) {
    EXPECT_EQ(b->attr("disabled").has_value(), b->parent == &pushing.row("feat-a")) << b->html();
  }

  // When busy names a row merged at its tip, its delete button reads "Deleting…".
  PanelFixture deleting(BranchesPanelProps{.branches = sample_rows(), .busy = "old"});
  EXPECT_EQ(deleting.buttons("old"),
            std::vector<std::string>{"btn btn-danger branch-delete|Deleting…"});
}

// ---- the Workspace's tasks, against real repositories ------------------------

std::vector<std::string> listed(const BranchList& list) {
  // Names of the rows in order; empty while loading or after a failed listing.
  std::vector<std::string> out;
  if (const auto* rows = std::get_if<std::vector<BranchRow>>(&list)) {
    for (const auto& r : *rows) out.push_back(r.name);
  }
  return out;
}

struct TaskFixture {
  // With inline jobs, one settle() lets a spawned task finish together with its background work,
  // as the tests below rely on.
  TaskFixture() { harness.scheduler.set_inline_jobs(true); }
  void settle() { harness.scheduler.run_ready(); }
  // Null unless the list holds rows, that is while loading or after a failed read.
  const std::vector<BranchRow>* rows() const {
    return std::get_if<std::vector<BranchRow>>(&harness.ws.branch_list.peek());
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    if (rows()) {
      for (const auto& r : *rows()) out.push_back(r.name);
    }
    return out;
  }
  // The dialog shows `repo`, as it does when its tasks start.
  void show(const testing::TestRepo& repo) { harness.ws.branches_repo.set(repo.path_text()); }
  // harness is declared before ws, so the reference binds to a member that already exists.
  testing::RunHarness harness{{}};
  const ui::WorkspaceState& ws = harness.ws;
};

// gh's list of pull requests, each merged with the given head.
std::string gh_merged(const std::vector<std::pair<std::string, std::string>>& heads) {
  // Every item has the same number and title; only the head name and commit vary, and the commit
  // lets the listing tell whether the branch is still at the merged tip.
  std::vector<std::string> items;
  for (const auto& [name, sha] : heads) {
    items.push_back(R"({"number":3,"title":"t","state":"MERGED","headRefName":")" + name +
                    R"(","headRefOid":")" + sha + R"("})");
  }
  return "[" + base::join(items, ",") + "]";
}

// Lists the branches of `target` into the dialog's state, as opening it does.
void load_listing(testing::RunHarness& h, const BranchTarget& target) {
  // The shown repository is set first so the finished load is not dropped as another dialog's;
  // run_all_jobs then finishes its background job.
  h.ws.branches_repo.set(target.repo);
  h.ws.spawn(load_branches_task(target, begin_branch_load(h.ws.branch_list), h.ws));
  h.scheduler.run_ready();
  h.scheduler.run_all_jobs();
}

// "Delete all merged" in the dialog as it shows the list now; returns once
// every delete and the reloads after them are done.
void delete_all_merged(testing::RunHarness& h, const BranchTarget& target) {
  // The panel is built from the list as it stands now; on_delete captures h and target by
  // reference, and both outlive the click.
  BranchesPanelProps props{.branches = h.ws.branch_list.peek()};
  props.on_delete = [&](const std::string& name, bool force) {
    delete_branch(h.ws, target, name, force);
  };
  TestApp app(component(BranchesPanel, props));
  app.click(app.get_text("div.branches-cleanup > button", "Delete all merged"));
  h.scheduler.run_ready();
  h.scheduler.run_all_jobs();
}

TEST(DeleteBranchTask, ForcedDeleteSucceedsAndReloads) {
  testing::TestRepo repo;
  repo.checkout_new("topic");
  const std::string merged = repo.commit_file("t.txt", "t\n", "topic work");
  repo.checkout("main");
  testing::FakeTools tools;
  tools.on("gh", {"pr", "list"}, {.out = gh_merged({{"topic", merged}})});
  const BranchTarget target{repo.path_text(), "main", services::Forge::github()};
  TaskFixture f;
  f.show(repo);
  f.ws.spawn(load_branches_task(target, begin_branch_load(f.ws.branch_list), f.ws));
  f.settle();
  ASSERT_NE(f.rows(), nullptr);
  // Rows come sorted by name, so index 1 is topic, after main.
  ASSERT_TRUE((*f.rows())[1].merged_at_tip);

  // A stale error and a busy mark are set beforehand so the test can see a successful delete clear
  // both.
  f.ws.branch_error.set("an earlier failure");
  f.ws.busy_branch.set("topic");
  f.ws.spawn(delete_branch_task(target, "topic", true, f.ws));
  f.settle();
  EXPECT_EQ(f.ws.branch_error.peek(), std::nullopt);
  EXPECT_EQ(f.ws.busy_branch.peek(), std::nullopt);
  // The reload after the delete lists only main.
  EXPECT_EQ(f.names(), std::vector<std::string>{"main"});
}

// The list said "merged at its tip"; a commit made on the branch before the
// click (in a terminal, another window) must survive the click: the branch
// then takes git's own "-d", and its refusal is shown. "Delete all merged"
// still deletes the others.
TEST(DeleteBranchTask, ABranchThatMovedAfterTheListIsNotForced) {
  testing::TestRepo repo;
  repo.checkout_new("landed");
  const std::string landed = repo.commit_file("l.txt", "l\n", "landed work");
  repo.checkout("main");
  repo.checkout_new("moved");
  const std::string merged = repo.commit_file("m.txt", "m\n", "merged work");
  repo.checkout("main");
  testing::FakeTools tools;
  tools.on("gh", {"pr", "list"}, {.out = gh_merged({{"landed", landed}, {"moved", merged}})});
  const BranchTarget target{repo.path_text(), "main", services::Forge::github()};
  testing::RunHarness h({});
  load_listing(h, target);
  ASSERT_EQ(listed(h.ws.branch_list.peek()), (std::vector<std::string>{"landed", "main", "moved"}));

  // A commit on moved after the listing makes its tip differ from the head gh reported as merged.
  repo.checkout("moved");
  const std::string later = repo.commit_file("later.txt", "later\n", "made in another window");
  repo.checkout("main");

  // The dialog still shows both rows as merged at their tip, because its list was read before that
  // commit.
  delete_all_merged(h, target);

  // moved keeps the later commit: its delete ran without force and git refused it, while landed
  // was removed.
  EXPECT_EQ(base::trim(repo.git({"rev-parse", "refs/heads/moved"})), later);
  EXPECT_EQ(listed(h.ws.branch_list.peek()), (std::vector<std::string>{"main", "moved"}));
  ASSERT_TRUE(h.ws.branch_error.peek().has_value());
  const std::string& e = *h.ws.branch_error.peek();
  EXPECT_TRUE(e.starts_with("Couldn't delete moved: error: ")) << e;
  EXPECT_TRUE(base::contains(e, "not fully merged")) << e;
  EXPECT_TRUE(e.ends_with("while running: `git branch -d --end-of-options moved`")) << e;
}

// A merged branch whose rebase stopped on a conflict: its worktree's HEAD
// is detached, but the branch is still the rebase's. Deleting it is refused
// and names the worktree, and the rebase can still finish on it; also in a
// linked worktree whose "gitdir" file is gone, which git itself no longer
// lists.
TEST(DeleteBranchTask, ABranchBeingRebasedIsKeptForItsRebase) {
  testing::TempDir worktrees;
  // Runs in the repository itself and in a linked worktree whose admin gitdir file is removed
  // after the rebase stops.
  for (const bool linked : {false, true}) {
    SCOPED_TRACE(linked ? "in a linked worktree without its gitdir file" : "in the repository");
    testing::TestRepo repo;
    repo.checkout_new("landed");
    const std::string merged = repo.commit_file("l.txt", "l\n", "landed work");
    repo.push("landed");
    repo.checkout("main");
    // A conflicting change to l.txt on main makes the rebase of landed stop on its first commit.
    repo.commit_file("l.txt", "main's own\n", "l.txt on main");
    fs::path dir = repo.dir();
    std::string where = repo.path_text();
    if (linked) {
      dir = worktrees / "wt";
      repo.git({"worktree", "add", "-q", dir.string(), "landed"});
    } else {
      repo.checkout("landed");
    }
    ASSERT_FALSE(services::run_cli(dir, "git", {"rebase", "main"}).ok());
    if (linked) {
      const fs::path admin = repo.dir() / ".git" / "worktrees" / "wt";
      // With the gitdir file gone, the error names the admin folder under .git/worktrees rather
      // than the worktree's folder.
      fs::remove(admin / "gitdir");
      where = admin.string();
    }
    testing::FakeTools tools;
    tools.on("gh", {"pr", "list"}, {.out = gh_merged({{"landed", merged}})});
    const BranchTarget target{repo.path_text(), "main", services::Forge::github()};
    testing::RunHarness h({});
    load_listing(h, target);
    ASSERT_EQ(listed(h.ws.branch_list.peek()), (std::vector<std::string>{"landed", "main"}));

    delete_all_merged(h, target);

    // The delete is refused, naming where the stopped rebase lives, and the row stays.
    EXPECT_EQ(h.ws.branch_error.peek(),
              base::format("Couldn't delete landed: a rebase in {} is working on it; finish or "
                           "abort that rebase first",
                           where));
    EXPECT_EQ(listed(h.ws.branch_list.peek()), (std::vector<std::string>{"landed", "main"}));

    // The commit the stopped rebase is building on must become landed's parent once it continues,
    // proving the branch was left intact for it.
    const std::string rebased = base::trim(testing::sh(dir, {"git", "rev-parse", "HEAD"}));
    testing::write_file(dir / "l.txt", "both\n");
    testing::sh(dir, {"git", "add", "l.txt"});
    testing::sh(dir, {"env", "GIT_EDITOR=true", "git", "rebase", "--continue"});
    EXPECT_EQ(base::trim(testing::sh(dir, {"git", "symbolic-ref", "--short", "HEAD"})), "landed");
    EXPECT_EQ(testing::read_file(dir / "l.txt"), "both\n");
    EXPECT_EQ(base::trim(repo.git({"rev-parse", "landed~1"})), rebased);
    // Removes the linked worktree so the next pass could add it again at the same path.
    fs::remove_all(worktrees / "wt");
  }
}

TEST(DeleteBranchTask, RefusedDeleteSaysWhyAndKeepsTheRow) {
  testing::TestRepo repo;
  repo.checkout_new("wip");
  repo.commit_file("w.txt", "w\n", "unfinished");
  repo.checkout("main");
  TaskFixture f;
  f.show(repo);
  f.ws.busy_branch.set("wip");
  // Without a forge and without force, git's own -d refuses the unmerged branch.
  f.ws.spawn(delete_branch_task(
      BranchTarget{repo.path_text(), "main", services::Forge::no_remote()}, "wip", false, f.ws));
  f.settle();
  ASSERT_TRUE(f.ws.branch_error.peek().has_value());
  const std::string& e = *f.ws.branch_error.peek();
  EXPECT_TRUE(e.starts_with("Couldn't delete wip: error: ")) << e;
  EXPECT_TRUE(base::contains(e, "not fully merged")) << e;
  EXPECT_TRUE(e.ends_with("while running: `git branch -d --end-of-options wip`")) << e;
  EXPECT_EQ(f.ws.busy_branch.peek(), std::nullopt);
  // The list still reloads after the refusal: wip stays, one commit ahead of main.
  EXPECT_EQ(f.names(), (std::vector<std::string>{"main", "wip"}));
  ASSERT_NE(f.rows(), nullptr);
  EXPECT_EQ((*f.rows())[1].ahead, 1u);
}

TEST(PushAndOpenPrTask, PushesThenOpensWithTitleAndBodyFromItsCommits) {
  testing::TestRepo repo;
  repo.checkout_new("feature");
  repo.commit_file("a.txt", "a\n", "feat: first");
  repo.commit_file("b.txt", "b\n", "feat: second");
  repo.checkout("main");
  testing::FakeTools tools;
  // gh answers create with a URL and list with an empty array, so the reload finds no pull
  // requests.
  tools.on("gh", {"pr", "create"}, {.out = "https://github.com/o/r/pull/5\n"})
      .on("gh", {"pr", "list"}, {.out = "[]"});
  TaskFixture f;
  f.show(repo);
  f.ws.busy_branch.set("feature");
  // No base is chosen here, and the expected call below shows main used as the base.
  f.ws.spawn(push_and_open_pr_task(
      BranchTarget{repo.path_text(), std::nullopt, services::Forge::github()}, "feature", f.ws));
  f.settle();

  EXPECT_EQ(f.ws.branch_error.peek(), std::nullopt);
  EXPECT_EQ(f.ws.busy_branch.peek(), std::nullopt);
  EXPECT_EQ(repo.origin_git({"rev-parse", "refs/heads/feature"}),
            repo.git({"rev-parse", "feature"}));
  const auto gh = tools.argv("gh");
  ASSERT_FALSE(gh.empty());
  // The newest subject is the title, and the body goes on standard input through "--body-file -".
  EXPECT_EQ(gh[0], (std::vector<std::string>{"pr", "create", "--base", "main", "--head", "feature",
                                             "--title", "feat: second", "--body-file", "-"}));
  EXPECT_EQ(tools.calls("gh")[0].stdin_text, "- feat: second\n- feat: first");
  // gh runs inside the repository's folder.
  EXPECT_EQ(tools.calls("gh")[0].cwd, repo.dir());
  // The reload read the list again, through gh on GitHub.
  EXPECT_EQ(gh.back()[1], "list");
  EXPECT_EQ(f.names(), (std::vector<std::string>{"feature", "main"}));
}

// The pull request's text is of the branch's own commits since origin's
// base, and the branch itself is pushed, whatever tags and branches share
// their short names.
TEST(PushAndOpenPrTask, NamesThatOnlyLookLikeTheBranchesChangeNothing) {
  // Each entry is a git command run in the repository: a tag or a local branch named origin/main
  // at feature, or a tag named feature at main.
  const std::vector<std::vector<std::string>> same_names = {
      {"tag", "origin/main", "feature"},
      {"branch", "origin/main", "feature"},
      {"tag", "feature", "main"},
  };
  for (const auto& same_name : same_names) {
    SCOPED_TRACE(base::join(same_name, " "));
    testing::TestRepo repo;
    repo.checkout_new("feature");
    repo.commit_file("a.txt", "a\n", "feat: first");
    repo.commit_file("b.txt", "b\n", "feat: second");
    repo.checkout("main");
    repo.git(same_name);
    testing::FakeTools tools;
    tools.on("gh", {"pr", "create"}, {.out = "https://github.com/o/r/pull/5\n"})
        .on("gh", {"pr", "list"}, {.out = "[]"});
    TaskFixture f;
    f.show(repo);
    f.ws.spawn(push_and_open_pr_task(
        BranchTarget{repo.path_text(), std::nullopt, services::Forge::github()}, "feature", f.ws));
    f.settle();

    EXPECT_EQ(f.ws.branch_error.peek(), std::nullopt);
    EXPECT_EQ(repo.origin_git({"rev-parse", "refs/heads/feature"}),
              repo.git({"rev-parse", "refs/heads/feature"}));
    const auto gh = tools.calls("gh");
    ASSERT_FALSE(gh.empty());
    EXPECT_EQ(gh[0].args,
              (std::vector<std::string>{"pr", "create", "--base", "main", "--head", "feature",
                                        "--title", "feat: second", "--body-file", "-"}));
    EXPECT_EQ(gh[0].stdin_text, "- feat: second\n- feat: first");
  }
}

// A subject of a megabyte is read past after its start: the title is that
// start, never an argument too long to start gh with.
TEST(PushAndOpenPrTask, AHugeSubjectIsCutToItsStart) {
  testing::TestRepo repo;
  repo.checkout_new("huge");
  repo.commit_file("h.txt", "h\n", "feat: huge");
  repo.checkout("main");
  testing::FakeTools tools;
  // git log is answered by a script printing a subject over a megabyte long and then a short one;
  // every other git call runs the real git.
  tools
      .on("git", {"log"},
          {.script = "printf 'feat: huge '; head -c 1048576 /dev/zero | tr '\\0' x; printf "
                     "'\\nfix: small\\n'"})
      .pass_through("git")
      .on("gh", {"pr", "list"}, {.out = "[]"});
  TaskFixture f;
  f.show(repo);
  f.ws.spawn(push_and_open_pr_task(
      BranchTarget{repo.path_text(), std::nullopt, services::Forge::github()}, "huge", f.ws));
  f.settle();
  EXPECT_EQ(f.ws.branch_error.peek(), std::nullopt);
  const auto gh = tools.calls("gh");
  ASSERT_FALSE(gh.empty());
  // The title keeps kSubjectKept characters: the 11 of "feat: huge " followed by x's.
  const std::string title = "feat: huge " + std::string(services::kSubjectKept - 11, 'x');
  EXPECT_EQ(gh[0].args, (std::vector<std::string>{"pr", "create", "--base", "main", "--head",
                                                  "huge", "--title", title, "--body-file", "-"}));
  EXPECT_EQ(gh[0].stdin_text, "- " + title + "\n- fix: small");
}

TEST(PushAndOpenPrTask, UnreadableSubjectsFallBackToTheBranchName) {
  testing::TestRepo repo;
  repo.checkout_new("fix");
  repo.commit_file("f.txt", "f\n", "fix: it");
  repo.checkout("main");
  testing::FakeTools tools;
  tools.on("gh", {"pr", "list"}, {.out = "[]"});
  TaskFixture f;
  f.show(repo);
  // A base that names no branch: the log of its range fails, silently.
  f.ws.spawn(push_and_open_pr_task(
      BranchTarget{repo.path_text(), "release", services::Forge::github()}, "fix", f.ws));
  f.settle();
  EXPECT_EQ(f.ws.branch_error.peek(), std::nullopt);
  // With no subjects read, the branch name becomes the title and the body is empty.
  EXPECT_EQ(tools.argv("gh")[0],
            (std::vector<std::string>{"pr", "create", "--base", "release", "--head", "fix",
                                      "--title", "fix", "--body-file", "-"}));
  EXPECT_EQ(tools.calls("gh")[0].stdin_text, "");
}

// A branch of 5,000 commits: its body of titles (140 KB) is past what one
// argument may hold on Linux (128 KB), so it goes on standard input, cut to
// what the forge takes, newest titles first.
TEST(PushAndOpenPrTask, ABranchWithFiveThousandCommitsOpensItsPullRequest) {
  testing::TestRepo repo;
  std::string stream;
  // Builds 5,000 commits on long through fast-import, each with a later committer time, the first
  // on top of main; subjects run from 10001 to 15000, so 15000 is the newest.
  for (int i = 1; i <= 5000; ++i) {
    const std::string msg = "feat: change number " + std::to_string(10000 + i) + "\n";
    stream += "commit refs/heads/long\ncommitter T <t@example.com> " +
              std::to_string(1700000000 + i) + " +0000\ndata " + std::to_string(msg.size()) + "\n" +
              msg + (i == 1 ? "from refs/heads/main\n" : "") + "\n";
  }
  ASSERT_TRUE(services::run_cli(repo.dir(), {"git", {"fast-import", "--quiet"}, stream}).ok());
  // Per forge: the expected command line, the body size limit, and how the note about dropped
  // lines ends.
  const struct {
    services::Forge forge;
    std::string program;
    std::vector<std::string> argv;
    std::size_t limit;
    std::string note_end;
  } cases[] = {
      {services::Forge::github(),
       "gh",
       {"pr", "create", "--base", "main", "--head", "long", "--title", "feat: change number 15000",
        "--body-file", "-"},
       65536,
       " more lines not shown: GitHub takes at most 65536 characters]"},
      {services::Forge::azure(),
       "az",
       {"repos", "pr", "create", "--source-branch=long", "--target-branch=main",
        "--title=feat: change number 15000", "--description", "@-", "--output", "json"},
       4000,
       " more lines not shown: Azure DevOps takes at most 4000 characters]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    testing::FakeTools tools;
    tools.on("gh", {"pr", "create"}, {.out = "https://github.com/o/r/pull/5\n"})
        .on("gh", {"pr", "list"}, {.out = "[]"})
        .on("az", {"repos", "pr", "create"},
            {.out =
                 R"({"pullRequestId": 5, "repository": {"webUrl": "https://dev.azure.com/o/p/_git/r"}})"});
    TaskFixture f;
    f.show(repo);
    f.ws.busy_branch.set("long");
    f.ws.spawn(
        push_and_open_pr_task(BranchTarget{repo.path_text(), std::nullopt, c.forge}, "long", f.ws));
    f.settle();

    EXPECT_EQ(f.ws.branch_error.peek(), std::nullopt);
    const auto calls = tools.calls(c.program);
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls[0].args, c.argv);
    const std::string& body = calls[0].stdin_text;
    // The body fits the forge's limit, starts with the newest subjects and ends with the note
    // counting the lines left out.
    EXPECT_LE(body.size(), c.limit);
    EXPECT_TRUE(body.starts_with("- feat: change number 15000\n- feat: change number 14999\n"))
        << body.substr(0, 200);
    EXPECT_TRUE(body.ends_with(c.note_end))
        << body.substr(body.size() - std::min<std::size_t>(body.size(), 200));
  }
}

TEST(PushAndOpenPrTask, FailuresAreReportedAndTheListStillReloads) {
  struct Case {
    const char* name;
    bool with_origin;
    services::Forge forge;
    std::string error_start;
    bool gh_create_called;
  };
  // Without origin the push fails and gh create never runs; with origin, gh refuses. Either way
  // the error is set, the busy mark clears and the list reloads.
  const Case cases[] = {
      {"push fails without origin", false, services::Forge::no_remote(),
       "Couldn't open a pull request for feature: fatal: 'origin' does not appear to be a git "
       "repository",
       false},
      {"gh refuses", true, services::Forge::github(),
       "Couldn't open a pull request for feature: a pull request already exists", true},
  };
  for (const auto& c : cases) {
    testing::TestRepo repo(testing::TestRepo::Options{.with_origin = c.with_origin});
    repo.checkout_new("feature");
    repo.commit_file("a.txt", "a\n", "feat: a");
    repo.checkout("main");
    testing::FakeTools tools;
    tools.on("gh", {"pr", "create"}, {.err = "a pull request already exists", .code = 1})
        .on("gh", {"pr", "list"}, {.out = "[]"});
    TaskFixture f;
    f.show(repo);
    f.ws.busy_branch.set("feature");
    f.ws.spawn(
        push_and_open_pr_task(BranchTarget{repo.path_text(), "main", c.forge}, "feature", f.ws));
    f.settle();
    ASSERT_TRUE(f.ws.branch_error.peek().has_value()) << c.name;
    EXPECT_TRUE(f.ws.branch_error.peek()->starts_with(c.error_start)) << *f.ws.branch_error.peek();
    EXPECT_EQ(f.ws.busy_branch.peek(), std::nullopt) << c.name;
    EXPECT_EQ(f.names(), (std::vector<std::string>{"feature", "main"})) << c.name;
    bool created = false;
    // a[1] is the gh subcommand that follows "pr".
    for (const auto& a : tools.argv("gh")) created = created || a[1] == "create";
    EXPECT_EQ(created, c.gh_create_called) << c.name;
  }
}

// On Azure DevOps a commit subject or a branch name that az would read as a
// file is refused at the click, before the push: nothing reaches origin or az.
TEST(PushAndOpenPrTask, TextsAzWouldReadAsFilesAreRefusedBeforeThePush) {
  struct Case {
    std::string branch;
    std::string subject;
    std::string error;
  };
  // The shared middle of both refusal messages.
  const std::string why =
      "to az: az reads a text that starts with \"@\" or holds \"=@\" as the name of a file, and "
      "would send that file's contents instead. ";
  const Case cases[] = {
      {"feature", "@~/.git-credentials",
       "Couldn't open a pull request for feature: Refusing to hand the title "
       "`@~/.git-credentials` " +
           why + "Edit the title, then try again."},
      {"x=@/proc/self/environ", "feat: a",
       "Couldn't open a pull request for x=@/proc/self/environ: Refusing to hand the branch name "
       "`x=@/proc/self/environ` " +
           why + "Rename the branch, then try again."},
  };
  for (const auto& c : cases) {
    testing::TestRepo repo;
    repo.checkout_new(c.branch);
    repo.commit_file("a.txt", "a\n", c.subject);
    repo.checkout("main");
    testing::FakeTools tools;
    tools.add("az");
    TaskFixture f;
    f.show(repo);
    f.ws.busy_branch.set(c.branch);
    f.ws.spawn(push_and_open_pr_task(
        BranchTarget{repo.path_text(), "main", services::Forge::azure()}, c.branch, f.ws));
    f.settle();
    EXPECT_EQ(f.ws.branch_error.peek(), std::optional(c.error)) << c.branch;
    EXPECT_EQ(f.ws.busy_branch.peek(), std::nullopt) << c.branch;
    // az is never called and origin holds only main, so the refusal came before the push.
    EXPECT_EQ(tools.argv("az"), (std::vector<std::vector<std::string>>{})) << c.branch;
    EXPECT_EQ(repo.origin_git({"branch", "--list"}), "* main\n") << c.branch;
  }
}

// The dialog moved from A to B while A's list was still being read: A's rows
// must never show in B's dialog, where a click would delete B's branch of
// that name.
TEST(BranchTasks, ALateListOfAnotherRepositoryIsDropped) {
  testing::TestRepo a, b;
  a.branch("only-in-a");
  b.branch("only-in-b");
  testing::RunHarness h({});
  // A chosen base: each load is one background job.
  h.ws.repo_bases.update([&](services::RepoBases& bases) {
    bases.base[a.path_text()] = "main";
    bases.base[b.path_text()] = "main";
  });
  open_branches(h.ws, a.path_text());
  h.scheduler.run_ready();
  open_branches(h.ws, b.path_text());
  h.scheduler.run_ready();
  // Both loads are queued before either job runs.
  ASSERT_EQ(h.scheduler.pending_jobs(), 2u);

  h.scheduler.run_next_job();  // A's listing ends first, too late
  // A's rows are dropped, so the list still shows loading for B.
  EXPECT_TRUE(std::holds_alternative<BranchListLoading>(h.ws.branch_list.peek()));
  h.scheduler.run_next_job();
  EXPECT_EQ(listed(h.ws.branch_list.peek()), (std::vector<std::string>{"main", "only-in-b"}));

  // Two loads of the same repository: only the later one's rows count.
  reload_branches(h.ws, b.path_text(), "main", services::Forge::no_remote());
  reload_branches(h.ws, b.path_text(), "main", services::Forge::no_remote());
  h.scheduler.run_ready();
  h.scheduler.run_next_job();
  // The first reload's rows are dropped because a newer load has started.
  EXPECT_TRUE(std::holds_alternative<BranchListLoading>(h.ws.branch_list.peek()));
  h.scheduler.run_next_job();
  EXPECT_EQ(listed(h.ws.branch_list.peek()), (std::vector<std::string>{"main", "only-in-b"}));
}

TEST(BranchTasks, ADeleteOrPushEndingAfterTheDialogMovedLeavesItAlone) {
  testing::TestRepo a, b;
  a.checkout_new("wip");
  a.commit_file("w.txt", "w\n", "unfinished");
  a.checkout("main");
  for (const bool push : {false, true}) {
    SCOPED_TRACE(push);
    testing::RunHarness h({});
    h.ws.branches_repo.set(a.path_text());
    h.ws.busy_branch.set("wip");
    const BranchTarget target{a.path_text(), "main", services::Forge::no_remote()};
    // Refused either way: "-d" of an unmerged branch, a pull request with no forge.
    h.ws.spawn(push ? push_and_open_pr_task(target, "wip", h.ws)
                    : delete_branch_task(target, "wip", false, h.ws));
    // The task starts, then the dialog moves to b, with its own wip row, before the job finishes.
    h.scheduler.run_ready();
    h.ws.branches_repo.set(b.path_text());
    h.ws.branch_list.set(BranchList(std::vector<BranchRow>{branch("wip", BranchPrState::None)}));
    h.scheduler.run_all_jobs();
    // a's refusal sets no error and doesn't change the list shown for b.
    EXPECT_EQ(h.ws.branch_error.peek(), std::nullopt);
    EXPECT_EQ(listed(h.ws.branch_list.peek()), std::vector<std::string>{"wip"});
    EXPECT_EQ(h.ws.busy_branch.peek(), std::nullopt);  // its own mark goes
  }
}

TEST(BranchTarget, ChosenBaseAndProbedForge) {
  // branch_target reads the base chosen for the path and the forge from the path's last status; a
  // path with neither gets no base and no remote.
  TaskFixture f;
  f.ws.repo_bases.update([](services::RepoBases& b) { b.base["/r/a"] = "develop"; });
  services::RepoStatus s;
  s.forge = services::Forge::azure();
  f.ws.repo_status.update([&](RepoStatuses& m) { m["/r/a"] = s; });
  EXPECT_EQ(branch_target(f.ws, "/r/a"),
            (BranchTarget{"/r/a", "develop", services::Forge::azure()}));
  EXPECT_EQ(branch_target(f.ws, "/r/b"),
            (BranchTarget{"/r/b", std::nullopt, services::Forge::no_remote()}));
}

}  // namespace
}  // namespace quenlith::ui
