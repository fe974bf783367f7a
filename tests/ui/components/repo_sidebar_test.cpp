/*
 * Tests the repository sidebar at two levels: the pure functions summarize_run and
 * build_sidebar_rows, which turn flow runs and probe results into rows, and the RepoSidebar
 * component mounted in a TestApp and checked through its DOM markup and the callbacks it fires.
 * Some tests probe real temporary repositories, with gh answers faked, to follow a git read error
 * or a forge error from the probe to the drawn row. The last group mounts the sidebar on a page
 * with a virtual scheduler and 16 ms frames. It checks that a long list arrives as a first
 * screenful of 100 rows and then one slice of at most 50 rows per frame, and that nodes already
 * drawn are kept. The helpers run_with, row and entries build inputs; SidebarFixture and
 * SlicedPage hold the mounted component and record what it reports.
 */
#include "ui/components/repo_sidebar.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/text.h"
#include "fixtures/fixtures.h"
#include "runtime/root.h"
#include "runtime/testing/test_app.h"
#include "services/capped_text.h"
#include "ui/app.h"
#include "ui/state/repo_probe.h"

namespace quenlith::ui {
namespace {

using flow::NodeStatus;
using flow::RunKey;
using flow::RunState;
using runtime::component;
using services::RepoStatus;
using testing::TestApp;

// Builds a RunState whose nodes get the distinct keys "n0", "n1", … in the given order, so
// {Failed, Running} yields two nodes. started defaults to true because a run that has not started
// reads Idle whatever its nodes say.
RunState run_with(std::vector<NodeStatus> statuses, bool started = true) {
  RunState r;
  r.started = started;
  int i = 0;
  for (auto s : statuses) r.nodes["n" + std::to_string(i++)].status = s;
  return r;
}

// The cases rank statuses by pressure. Awaiting anywhere gives NeedsYou, then Running, then
// Failed, with Rejected also reading Failed. Skipped beats Pending. Done next to Pending reads
// Running, and Done next to Blocked reads Done. A started run with no nodes counts as Done.
TEST(SummarizeRun, MostPressingStatusWins) {
  using S = NodeStatus;
  struct Case {
    const char* name;
    RunState run;
    RunSummary want;
  };
  const Case cases[] = {
      {"not started", run_with({S::Awaiting}, false), RunSummary::Idle},
      {"waiting beats everything", run_with({S::Failed, S::Running, S::Awaiting}),
       RunSummary::NeedsYou},
      {"running beats failed", run_with({S::Failed, S::Running}), RunSummary::Running},
      {"rejected reads failed", run_with({S::Done, S::Rejected, S::Skipped}), RunSummary::Failed},
      {"skipped beats pending", run_with({S::Skipped, S::Pending}), RunSummary::NothingToDo},
      {"between two steps", run_with({S::Done, S::Pending}), RunSummary::Running},
      {"done and blocked", run_with({S::Done, S::Blocked}), RunSummary::Done},
      {"no nodes", run_with({}), RunSummary::Done},
  };
  // The case name is streamed into each failure because all cases share one test, so a bare
  // mismatch would not say which case broke.
  for (const auto& c : cases) EXPECT_EQ(summarize_run(c.run), c.want) << c.name;
}

// Precedence for the row's detail and condition. An open pull request on the branch gives "#N",
// plus " · Nf" only when its changed_files is non-zero, and ReadyToMerge; the working tree's own
// count is ignored. Next come changed files (Uncommitted), which beat commits ahead of base. Then
// "N ahead" (NeedsPr). Otherwise the detail is empty and the condition is Clean.
TEST(BuildSidebarRows, DetailFromPullRequestChangesOrAhead) {
  services::PrSummary pr12;
  pr12.number = "12";
  pr12.changed_files = 7;
  pr12.checks = services::ChecksState::Passing;
  services::PrSummary pr3 = pr12;
  pr3.number = "3";
  pr3.changed_files = 0;

  struct Case {
    const char* name;
    RepoStatus status;
    std::string detail;
    RepoCondition condition;
  };
  std::vector<Case> cases;
  {
    RepoStatus s;
    s.current_pr = pr12;
    s.changed_files = 2;  // the pull request wins
    cases.push_back({"current PR with files", s, "#12 · 7f", RepoCondition::ReadyToMerge});
  }
  {
    RepoStatus s;
    s.current_pr = pr3;
    cases.push_back({"current PR without files", s, "#3", RepoCondition::ReadyToMerge});
  }
  {
    RepoStatus s;
    s.changed_files = 5;
    s.ahead_of_base = 2;
    cases.push_back({"changed files", s, "5", RepoCondition::Uncommitted});
  }
  {
    RepoStatus s;
    s.ahead_of_base = 2;
    cases.push_back({"ahead of base", s, "2 ahead", RepoCondition::NeedsPr});
  }
  cases.push_back({"clean", RepoStatus{}, "", RepoCondition::Clean});

  for (const auto& c : cases) {
    // The arguments are the repository list, statuses keyed by path, runs, and the selected flow's
    // name. The runs are empty here, so the flow name "f" has no effect.
    const auto rows = build_sidebar_rows({{"/r/a", "a"}}, {{"/r/a", c.status}}, {}, "f");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].detail, c.detail) << c.name;
    EXPECT_EQ(rows[0].condition, c.condition) << c.name;
  }
}

// Probed fields are copied onto the row. The open_prs vector becomes its size (2), and the error
// string becomes prs_error. A repository with no entry in the status map gets a row holding only
// its path and name, with every other field left at its default.
TEST(BuildSidebarRows, ProbedFieldsAndUnprobedDefaults) {
  RepoStatus s;
  s.branch = "feature";
  s.forge = services::Forge::azure();
  s.ahead = 1;
  s.behind = 4;
  s.open_prs.resize(2);
  // The error sits beside a non-zero count without changing the condition. The row stays Clean
  // because no files changed and nothing is ahead of base; ahead and behind here are the push/pull
  // counts, not ahead_of_base.
  s.open_prs_error = "gh: not logged in";
  const auto rows =
      build_sidebar_rows({{"/r/a", "a"}, {"/r/b", "b"}}, {{"/r/a", s}}, {}, "commit_and_pr");
  ASSERT_EQ(rows.size(), 2u);

  SidebarRepo want_a;
  want_a.path = "/r/a";
  want_a.name = "a";
  want_a.branch = "feature";
  want_a.forge = services::Forge::azure();
  want_a.ahead = 1;
  want_a.behind = 4;
  want_a.open_prs = 2;
  want_a.prs_error = "gh: not logged in";
  want_a.condition = RepoCondition::Clean;
  EXPECT_EQ(rows[0], want_a);

  SidebarRepo want_b;
  want_b.path = "/r/b";
  want_b.name = "b";
  EXPECT_EQ(rows[1], want_b);
}

// Runs are keyed by repository path, flow name and a third field. Only runs whose path and flow
// both match feed a row. Repo a's two review runs (Failed and Awaiting) read NeedsYou. Repo b,
// with no review run, reads Idle even though it has a commit_and_pr run.
TEST(BuildSidebarRows, OnlyRunsOfTheSelectedFlowInThatRepository) {
  Runs runs;
  runs[RunKey{"/r/a", "review_and_merge", "1"}] = run_with({NodeStatus::Failed});
  runs[RunKey{"/r/a", "review_and_merge", "2"}] = run_with({NodeStatus::Awaiting});
  runs[RunKey{"/r/a", "commit_and_pr", ""}] = run_with({NodeStatus::Running});
  runs[RunKey{"/r/b", "commit_and_pr", ""}] = run_with({NodeStatus::Done});
  const std::vector<services::RepoEntry> repos = {{"/r/a", "a"}, {"/r/b", "b"}};

  auto review = build_sidebar_rows(repos, {}, runs, "review_and_merge");
  EXPECT_EQ(review[0].run, RunSummary::NeedsYou);
  EXPECT_EQ(review[1].run, RunSummary::Idle);

  auto commit = build_sidebar_rows(repos, {}, runs, "commit_and_pr");
  EXPECT_EQ(commit[0].run, RunSummary::Running);
  EXPECT_EQ(commit[1].run, RunSummary::Done);
}

// Mounts the sidebar and records what its callbacks were given.
struct SidebarFixture {
  // make is called while app is being constructed. Because app is declared last, the recorders it
  // captures through this already exist at that point.
  explicit SidebarFixture(RepoSidebarProps p) : app(make(std::move(p))) {}

  runtime::Element make(RepoSidebarProps p) {
    // These assignments replace any callbacks the test put in the props, so tests set only data
    // fields and read the results from the counters below.
    p.on_select = [this](const std::string& path) { selected.push_back(path); };
    p.on_recheck = [this] { ++rechecks; };
    p.on_leave = [this] { ++leaves; };
    return component(RepoSidebar, std::move(p));
  }

  std::vector<std::string> selected;
  int rechecks = 0;
  int leaves = 0;
  // This must stay the last member: members are built in declaration order, and a callback fired
  // during mounting must find selected, rechecks and leaves already constructed.
  TestApp app;
};

// The name is the text after the last '/', so "/r/alpha" gives "alpha". With no '/', rfind returns
// npos, npos + 1 wraps to 0, and the whole path becomes the name. The name is taken before the
// path is moved from.
SidebarRepo row(std::string path) {
  SidebarRepo r;
  r.name = path.substr(path.rfind('/') + 1);
  r.path = std::move(path);
  return r;
}

// With no repositories and no scan in progress, the list holds only the empty note and no rows.
// The width defaults to 224 px, and the folder path is both the text and the title so a truncated
// path can still be read.
TEST(RepoSidebar, EmptyFolderShowsOnlyTheHeadPathAndNote) {
  SidebarFixture f(RepoSidebarProps{.folder = "/work/repos"});
  auto& sidebar = f.app.get("div.sidebar");
  EXPECT_EQ(sidebar.attr("style"), "width: 224px;");
  EXPECT_EQ(f.app.get("div.sidebar-title").text(), "Repositories");
  EXPECT_EQ(f.app.get("div.sidebar-path").text(), "/work/repos");
  EXPECT_EQ(f.app.get("div.sidebar-path").attr("title"), "/work/repos");
  EXPECT_EQ(f.app.get("div.sidebar-list > div.sidebar-empty").text(),
            "No git repositories in this folder.");
  EXPECT_FALSE(f.app.has("div.sidebar-row"));
}

TEST(RepoSidebar, UnprobedRowReadsPending) {
  // A fractional width is written as given ("250.5px"), with no rounding.
  SidebarFixture f(RepoSidebarProps{.repos = {row("/r/alpha")}, .folder = "/r", .width = 250.5});
  EXPECT_EQ(f.app.get("div.sidebar").attr("style"), "width: 250.5px;");
  auto& r = f.app.get("div.sidebar-row");
  EXPECT_EQ(r.class_name(), "sidebar-row");
  EXPECT_EQ(r.attr("title"), "/r/alpha");
  // An unprobed row has a pending dot, a gap span where a forge icon would go, the label, and an
  // ellipsis in place of a note. It has no branch line, detail or PR badge.
  EXPECT_EQ(r.html(),
            "<div class=\"sidebar-row\" title=\"/r/alpha\"><span class=\"dot dot-pending\"></span>"
            "<span class=\"forge-icon-gap\"></span><span class=\"sidebar-main\">"
            "<span class=\"sidebar-label-row\"><span class=\"sidebar-label\">alpha</span></span>"
            "</span><span class=\"sidebar-clean\">…</span></div>");
}

// 0 open pull requests gives no badge. 1 reads "1 PR" and 2 reads "2 PRs", while the title always
// says "(s)". An error replaces the count with "!", adds pr-count-error and puts the error text in
// the title, even with 3 pull requests open.
TEST(RepoSidebar, PullRequestBadge) {
  struct Case {
    const char* name;
    std::uint64_t open_prs;
    std::optional<std::string> error;
    std::string cls, title, text;  // empty cls: no badge
  };
  const Case cases[] = {
      {"none", 0, std::nullopt, "", "", ""},
      {"one", 1, std::nullopt, "pr-count-badge",
       "1 open pull request(s) — select this repo, then Review → Merge, to pick one", "1 PR"},
      {"two", 2, std::nullopt, "pr-count-badge",
       "2 open pull request(s) — select this repo, then Review → Merge, to pick one", "2 PRs"},
      {"error wins over a count", 3, "gh failed", "pr-count-badge pr-count-error",
       "Couldn't check for open pull requests: gh failed", "!"},
  };
  for (const auto& c : cases) {
    SidebarRepo r = row("/r/a");
    r.open_prs = c.open_prs;
    r.prs_error = c.error;
    r.condition = RepoCondition::Clean;
    SidebarFixture f(RepoSidebarProps{.repos = {r}});
    // query returns nullptr when nothing matches, which is how the no-badge case is detected. The
    // selector also requires the badge to sit inside the label row.
    auto* badge = f.app.dom().query("span.sidebar-label-row > span.pr-count-badge");
    if (c.cls.empty()) {
      EXPECT_EQ(badge, nullptr) << c.name;
      continue;
    }
    ASSERT_NE(badge, nullptr) << c.name;
    EXPECT_EQ(badge->class_name(), c.cls) << c.name;
    EXPECT_EQ(badge->attr("title"), c.title) << c.name;
    EXPECT_EQ(badge->text(), c.text) << c.name;
  }
}

// The branch line appears when there is a branch name or a non-zero ahead or behind count. It has
// a title only when a branch exists, and its text "⑂ name " ends in a space before the badges.
// Ahead shows ↑n "not pushed" and behind shows ↓n "not pulled"; either badge is left out at zero.
TEST(RepoSidebar, BranchLine) {
  struct Case {
    const char* name;
    std::string branch;
    std::uint64_t ahead, behind;
    std::string html;  // empty: no branch line
  };
  const Case cases[] = {
      {"nothing", "", 0, 0, ""},
      {"branch alone", "main", 0, 0,
       "<span class=\"sidebar-branch\" title=\"main\">⑂ main </span>"},
      {"ahead without branch", "", 3, 0,
       "<span class=\"sidebar-branch\"><span class=\"sync-badge sync-ahead\" "
       "title=\"3 commit(s) not pushed\">↑3</span></span>"},
      {"both ways", "dev", 1, 2,
       "<span class=\"sidebar-branch\" title=\"dev\">⑂ dev <span class=\"sync-badge sync-ahead\" "
       "title=\"1 commit(s) not pushed\">↑1</span><span class=\"sync-badge sync-behind\" "
       "title=\"2 commit(s) not pulled\">↓2</span></span>"},
  };
  for (const auto& c : cases) {
    SidebarRepo r = row("/r/a");
    r.branch = c.branch;
    r.ahead = c.ahead;
    r.behind = c.behind;
    SidebarFixture f(RepoSidebarProps{.repos = {r}});
    auto* line = f.app.dom().query("span.sidebar-main > span.sidebar-branch");
    if (c.html.empty()) {
      EXPECT_EQ(line, nullptr) << c.name;
    } else {
      ASSERT_NE(line, nullptr) << c.name;
      EXPECT_EQ(line->html(), c.html) << c.name;
    }
  }
}

// With run Idle, the condition picks the dot and note: Uncommitted is awaiting, ReadyToMerge is
// done, Clean is skipped, and ReleaseDue is running. The detail span appears only when the detail
// is non-empty. Any other run replaces both with the run's own label and colour, for example
// NeedsYou reads "needs you" and hides the "5". A run also fills in a row that has no condition
// yet.
TEST(RepoSidebar, StatusFromConditionOrRun) {
  struct Case {
    const char* name;
    std::optional<RepoCondition> condition;
    std::string detail;
    RunSummary run;
    std::string dot, tail;  // the row's last children as markup
  };
  const Case cases[] = {
      {"uncommitted with a count", RepoCondition::Uncommitted, "5", RunSummary::Idle,
       "dot dot-awaiting",
       "<span class=\"sidebar-detail\">5</span>"
       "<span class=\"sidebar-note status-awaiting\">uncommitted</span>"},
      {"ready to merge", RepoCondition::ReadyToMerge, "#12 · 7f", RunSummary::Idle, "dot dot-done",
       "<span class=\"sidebar-detail\">#12 · 7f</span>"
       "<span class=\"sidebar-note status-done\">ready to merge</span>"},
      {"clean, no count", RepoCondition::Clean, "", RunSummary::Idle, "dot dot-skipped",
       "<span class=\"sidebar-note status-skipped\">clean</span>"},
      {"release due", RepoCondition::ReleaseDue, "", RunSummary::Idle, "dot dot-running",
       "<span class=\"sidebar-note status-running\">release due</span>"},
      {"a run hides the count", RepoCondition::Uncommitted, "5", RunSummary::NeedsYou,
       "dot dot-awaiting", "<span class=\"sidebar-note status-awaiting\">needs you</span>"},
      {"nothing to do", RepoCondition::Clean, "", RunSummary::NothingToDo, "dot dot-skipped",
       "<span class=\"sidebar-note status-skipped\">nothing to do</span>"},
      {"failed run before any probe", std::nullopt, "", RunSummary::Failed, "dot dot-failed",
       "<span class=\"sidebar-note status-failed\">failed</span>"},
  };
  for (const auto& c : cases) {
    SidebarRepo r = row("/r/a");
    r.condition = c.condition;
    r.detail = c.detail;
    r.run = c.run;
    SidebarFixture f(RepoSidebarProps{.repos = {r}});
    auto& rowel = f.app.get("div.sidebar-row");
    EXPECT_EQ(rowel.children.front()->class_name(), c.dot) << c.name;
    std::string tail;
    // Children 0 to 2 are the dot, the forge mark or its gap, and the main span, as in the pending
    // row's markup. Everything from index 3 on is the optional detail followed by the note.
    for (std::size_t i = 3; i < rowel.children.size(); ++i) tail += rowel.children[i]->html();
    EXPECT_EQ(tail, c.tail) << c.name;
  }
}

// A repository git cannot read reads "could not read" with git's reason, the
// way a forge's error is shown, never "clean"; and no flow is offered for
// it, however much work it holds.
TEST(RepoSidebar, ARepositoryGitCannotReadSaysSoWithGitsReason) {
  // A single temporary directory serves every kind and outlives each TestRepo made in the loop;
  // spoil is handed its path.
  quenlith::testing::TempDir elsewhere;
  // Each kind supplies a name for the trace, a spoil step that leaves the repository unreadable to
  // git, and a reason that git's message must contain.
  for (const auto& c : quenlith::testing::unreadable_kinds()) {
    SCOPED_TRACE(c.name);
    quenlith::testing::TestRepo repo;
    // The file is written before spoiling so the repository holds uncommitted work. The checks
    // below show that this work neither reads as "uncommitted" nor makes the repository urgent.
    repo.write("README.md", "uncommitted\n");
    const services::RepoEntry entry{repo.dir(), "repo"};
    c.spoil(repo, elsewhere.path());
    const RepoStatus status = services::probe_repo(entry.path);
    ::unsetenv("GIT_TEST_ASSUME_DIFFERENT_OWNER");
    ASSERT_TRUE(status.read_error);

    // The Unreadable condition wins over the uncommitted README, and the row is drawn with a
    // failed dot and a "could not read" note.
    const SidebarRepo r = sidebar_row(entry, &status);
    EXPECT_EQ(r.condition, RepoCondition::Unreadable);
    SidebarFixture f(RepoSidebarProps{.repos = {r}});
    auto& rowel = f.app.get("div.sidebar-row");
    EXPECT_EQ(rowel.children.front()->class_name(), "dot dot-failed");
    const auto& note = f.app.get("span.sidebar-note");
    EXPECT_EQ(note.class_name(), "sidebar-note status-failed");
    EXPECT_EQ(note.text(), "could not read");
    const std::string title = note.attr("title").value_or("");
    // The title is a fixed prefix followed by git's whole read_error, and the next check confirms
    // that this error names the kind's reason.
    EXPECT_EQ(title, "Couldn't read this repository: " + *status.read_error);
    EXPECT_NE(title.find(c.reason), std::string::npos) << title;

    RepoStatuses statuses;
    statuses[entry.path.string()] = status;
    // most_urgent_repo offers no repository here, even though the only one has uncommitted work.
    EXPECT_EQ(most_urgent_repo({entry}, statuses), std::nullopt);
  }
}

// Until the forge has answered, and when it could not, a row shows git's
// facts and says that the forge's part is being asked or could not be read:
// never a word that needs the forge ("needs a PR" here). gh's own "no pull
// requests found" alone means there is none. (gh 2.23's words and codes.)
TEST(RepoSidebar, OnlyTheForgeSaysWhatNeedsTheForge) {
  // The repository is on branch "feature", one commit beyond its start, with origin pointing at a
  // GitHub URL so the probe asks gh about pull requests.
  quenlith::testing::TestRepo repo;
  repo.checkout_new("feature");
  repo.commit_file("feature.txt", "1\n", "feature");
  repo.git({"remote", "set-url", "origin", "https://github.com/acme/widget.git"});
  const services::RepoEntry entry{repo.dir(), "repo"};
  // gh's message is used verbatim as the fake stderr and again inside the expected title, so both
  // must stay identical.
  const std::string unreachable =
      "error connecting to api.github.com\ncheck your internet connection or "
      "https://githubstatus.com";
  // The probe appends this suffix to a gh error: a blank line, then "while running:" and the gh pr
  // view command in backticks. The command's JSON field list is formatted through
  // display_command_line.
  const std::string view_line =
      "\n\nwhile running: `gh pr view --json " +
      services::display_command_line(
          {"number,title,url,state,statusCheckRollup,changedFiles,additions,deletions,commits"}) +
      "`";
  // gh exiting 1 with "no pull requests found" means the branch has none, giving "needs a PR" with
  // no title. Any other failure gives "PR unknown" with the error and command in the title.
  const struct {
    const char* name;
    quenlith::testing::FakeAnswer view;
    std::string note;
    std::optional<std::string> title;
  } cases[] = {
      {"no pull request",
       {.err = "no pull requests found for branch \"feature\"\n", .code = 1},
       "<span class=\"sidebar-note status-awaiting\">needs a PR</span>",
       std::nullopt},
      {"GitHub unreachable",
       {.err = unreachable + "\n", .code = 1},
       "<span class=\"sidebar-note status-rejected\">PR unknown</span>",
       "Couldn't ask for this branch's pull request: " + unreachable + view_line},
  };
  // Mounts a fresh fixture for one status and returns the dot's class and the markup from the
  // fourth child on, as in StatusFromConditionOrRun.
  const auto drawn = [&](const RepoStatus& status) {
    SidebarFixture f(RepoSidebarProps{.repos = {sidebar_row(entry, &status)}});
    const auto& rowel = f.app.get("div.sidebar-row");
    std::string tail;
    for (std::size_t i = 3; i < rowel.children.size(); ++i) tail += rowel.children[i]->html();
    return std::pair(rowel.children.front()->class_name(), tail);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    quenlith::testing::FakeTools tools;
    // In the unreachable case, pr list fails the same way as pr view. Otherwise it answers an
    // empty JSON array, so the count is zero with no error and only pr view decides the note.
    tools.on("gh", {"pr", "view"}, c.view)
        .on("gh", {"pr", "list"}, c.title ? c.view : quenlith::testing::FakeAnswer{.out = "[]\n"});
    std::optional<RepoStatus> early;
    RepoStatus status;
    {
      // The hook receives the status once git's facts are known, before gh is asked. The braces
      // limit it to this one probe.
      const services::GitFactsFirst first([&](const RepoStatus& facts) { early = facts; });
      status = services::probe_repo(entry.path);
    }
    ASSERT_TRUE(early);
    // While gh is asked (it takes seconds): git's count, and that it is asking.
    EXPECT_EQ(
        drawn(*early),
        std::pair(std::string("dot dot-pending"),
                  std::string("<span class=\"sidebar-detail\">1 ahead</span><span "
                              "class=\"sidebar-note status-pending\">asking for PR…</span>")));
    const std::string tail = drawn(status).second;
    // The expected title attribute is escaped and inserted before the note's first '>', directly
    // after its class. The unreachable case therefore expects <span class="…" title="…">PR
    // unknown</span>.
    const std::string title =
        c.title ? " title=\"" + base::escape_html(*c.title, true) + "\"" : std::string();
    std::string note = c.note;
    note.insert(note.find('>'), title);
    EXPECT_EQ(tail, "<span class=\"sidebar-detail\">1 ahead</span>" + note);

    RepoStatuses statuses;
    statuses[entry.path.string()] = status;
    // Only a branch the forge confirms has no pull request makes the repository urgent; a failed
    // forge query never does.
    EXPECT_EQ(most_urgent_repo({entry}, statuses).has_value(), !c.title);
  }
}

// Once a forge is known, the gap span gives way to a wrap titled with the forge's name, holding a
// 14 px wide svg.
TEST(RepoSidebar, ForgeMarkOnceProbed) {
  SidebarRepo r = row("/r/a");
  r.forge = services::Forge::github();
  SidebarFixture f(RepoSidebarProps{.repos = {r}});
  EXPECT_EQ(f.app.get("div.sidebar-row > span.forge-wrap").attr("title"), "GitHub");
  EXPECT_EQ(f.app.get("span.forge-wrap > svg").attr("width"), "14");
  EXPECT_FALSE(f.app.has("span.forge-icon-gap"));
}

// The row whose path equals selected also carries sidebar-row-on, and clicking a label reports
// that row's path once. A selected path that matches no row highlights nothing.
TEST(RepoSidebar, SelectionHighlightsAndClicksReportThePath) {
  SidebarFixture f(RepoSidebarProps{.repos = {row("/r/a"), row("/r/b")}, .selected = "/r/b"});
  auto rows = f.app.dom().query_all("div.sidebar-row");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]->class_name(), "sidebar-row");
  EXPECT_EQ(rows[1]->class_name(), "sidebar-row sidebar-row-on");
  f.app.click(*f.app.dom().query_text("span.sidebar-label", "a"));
  EXPECT_EQ(f.selected, std::vector<std::string>{"/r/a"});

  SidebarFixture none(
      RepoSidebarProps{.repos = {row("/r/a"), row("/r/b")}, .selected = "/r/elsewhere"});
  EXPECT_FALSE(none.app.has("div.sidebar-row-on"));
}

// Any non-zero busy count spins and disables the re-check switch, and a click then never reaches
// on_recheck. At 0 the switch shows ⟳, is enabled, and one click gives one recheck.
TEST(RepoSidebar, RecheckSwitchSpinsAndIgnoresClicksWhileBusy) {
  SidebarFixture busy(RepoSidebarProps{.busy = 2});
  auto& spinning = busy.app.get("button[title='Re-check every repository']");
  EXPECT_EQ(spinning.class_name(), "sidebar-switch spinning");
  EXPECT_TRUE(spinning.attr("disabled").has_value());
  busy.app.click(spinning);
  EXPECT_EQ(busy.rechecks, 0);

  SidebarFixture idle(RepoSidebarProps{.busy = 0});
  auto& still = idle.app.get("button[title='Re-check every repository']");
  EXPECT_EQ(still.class_name(), "sidebar-switch");
  EXPECT_FALSE(still.attr("disabled").has_value());
  EXPECT_EQ(still.text(), "⟳");
  idle.app.click(still);
  EXPECT_EQ(idle.rechecks, 1);
}

// While the folder is still looked through the list is empty but says no
// "none found", and a re-check has nothing to check yet.
TEST(RepoSidebar, AFolderStillScannedShowsNoRowsAndNoVerdict) {
  SidebarFixture f(RepoSidebarProps{.folder = "/work/repos", .scanning = true});
  EXPECT_TRUE(f.app.has("div.sidebar-list"));
  EXPECT_FALSE(f.app.has("div.sidebar-empty"));
  auto& spinning = f.app.get("button[title='Re-check every repository']");
  EXPECT_EQ(spinning.class_name(), "sidebar-switch spinning");
  f.app.click(spinning);
  EXPECT_EQ(f.rechecks, 0);
}

// A long folder on a page whose passes keep to 16 ms frames, as the desktop's
// do. The list and the selection can change under the sidebar.
struct SlicedProps {
  // Signals let a test change the rows and the selection after mounting without remounting the
  // page; the props are compared with the defaulted ==.
  runtime::Signal<SidebarRows> rows;
  runtime::Signal<std::optional<std::string>> selected;
  bool operator==(const SlicedProps&) const = default;
};

runtime::Element SlicedSidebar(const SlicedProps& p) {
  // RepoSidebarProps needs callbacks. These do nothing because the sliced tests look only at the
  // DOM.
  auto nothing = runtime::use_callback([] {});
  auto pick = runtime::use_callback([](const std::string&) {});
  return component(RepoSidebar, RepoSidebarProps{.repos = p.rows.get(),
                                                 .folder = "/r",
                                                 .selected = p.selected.get(),
                                                 .on_select = pick,
                                                 .on_recheck = nothing,
                                                 .on_leave = nothing});
}

// Numbering from 10000 gives every name the same width, so entries(0, 3) yields repo10000 to
// repo10002 at /r/repo10000 and onward, and a row's title gives its index.
std::vector<services::RepoEntry> entries(int from, int to) {
  std::vector<services::RepoEntry> out;
  for (int i = from; i < to; ++i) {
    const std::string n = "repo" + std::to_string(10000 + i);
    out.push_back(services::RepoEntry{"/r/" + n, n});
  }
  return out;
}

struct SlicedPage {
  // Frames are set to 16 ms before the root is made. run_ready then performs the first pass, so
  // the first drawing is committed when the constructor returns.
  explicit SlicedPage(int n) : rows(SidebarRows::for_repos(entries(0, n))) {
    scheduler.set_frame(runtime::Millis(16));
    root = std::make_unique<runtime::Root>(window, scheduler,
                                           component(SlicedSidebar, SlicedProps{rows, selected}));
    scheduler.run_ready();
  }
  std::vector<testing::DomNode*> shown() {
    return dom.query_all("div.sidebar-list div.sidebar-row");
  }
  // Moves the clock to the next patch list, within a frame; false if none.
  bool next_list() {
    const std::size_t lists = window.commits.size();
    // Steps one millisecond at a time, at most 17 times, and stops as soon as a new commit shows
    // up, so the clock lands exactly on that commit.
    for (int ms = 0; ms <= 16 && window.commits.size() == lists; ++ms) {
      scheduler.advance(runtime::Millis(1));
    }
    return window.commits.size() == lists + 1;
  }
  // Rows a patch list makes.
  static std::size_t rows_made(const std::string& list) {
    std::size_t made = 0;
    for (auto at = list.find("\"sidebar-row"); at != std::string::npos;
         at = list.find("\"sidebar-row", at + 1)) {
      ++made;
    }
    return made;
  }

  testing::VirtualScheduler scheduler;
  testing::Dom dom;
  // Declared after dom so it is built with a pointer to a DOM that already exists.
  testing::FakeWindow window{&dom};
  runtime::Signal<SidebarRows> rows;
  runtime::Signal<std::optional<std::string>> selected;
  // Declared last so it is destroyed first, while the scheduler, window and signals it was given
  // still exist.
  std::unique_ptr<runtime::Root> root;
};

// The first drawing holds a screenful of rows; each frame after it adds one
// slice below them, never touching the rows already shown (so a list the
// user scrolls meanwhile keeps its place), until every row is there.
TEST(RepoSidebar, ALongListIsDrawnASliceAFrameBelowTheRowsShown) {
  // 1050 rows are the first screenful of 100 plus 19 slices of 50, matching the loop's targets
  // from 150 to 1050.
  SlicedPage page(1050);
  ASSERT_EQ(page.window.commits.size(), 1u);
  ASSERT_EQ(page.shown().size(), 100u) << "the first drawing held more than a screenful";
  EXPECT_EQ(page.shown()[0]->attr("title"), "/r/repo10000");
  EXPECT_EQ(page.shown()[99]->attr("title"), "/r/repo10099");

  std::vector<testing::DomNode*> before = page.shown();
  for (std::size_t want = 150; want <= 1050; want += 50) {
    const std::size_t lists = page.window.commits.size();
    // Nothing is sent during the first 15 ms of a frame; the slice comes only when the 16th
    // millisecond completes it.
    page.scheduler.advance(runtime::Millis(15));
    EXPECT_EQ(page.window.commits.size(), lists) << "a slice came within a frame";
    page.scheduler.advance(runtime::Millis(1));
    ASSERT_EQ(page.window.commits.size(), lists + 1);
    EXPECT_LE(SlicedPage::rows_made(page.window.commits.back()), 50u);
    const auto now = page.shown();
    ASSERT_EQ(now.size(), want);
    // The rows already shown are the same nodes in the same places.
    EXPECT_TRUE(std::equal(before.begin(), before.end(), now.begin()));
    for (std::size_t i = before.size(); i < now.size(); ++i) {
      EXPECT_EQ(now[i]->attr("title"), "/r/repo" + std::to_string(10000 + i));
    }
    before = now;
  }
  // Every row shown: nothing more is sent.
  const std::size_t lists = page.window.commits.size();
  // With every row drawn, 200 ms of idle time sends no further commit.
  page.scheduler.advance(runtime::Millis(200));
  EXPECT_EQ(page.window.commits.size(), lists);
}

// A row not drawn yet still has its own state: a probe result or the
// selection that reaches it before its slice shows when the row comes.
TEST(RepoSidebar, ARowDrawnInALaterSliceShowsWhatReachedItMeanwhile) {
  // Row 420 arrives in the seventh slice and row 450 in the eighth. After one frame only 150 rows
  // are drawn, so neither the probed row nor the selected row is on the page yet.
  SlicedPage page(600);
  ASSERT_EQ(page.shown().size(), 100u);
  page.selected.set("/r/repo10420");
  services::RepoStatus clean;
  clean.branch = "main";
  // Sets the status of row 450 directly inside the current rows, as a probe result would, while
  // that row has not been drawn.
  page.rows.peek().find("/r/repo10450")->set(sidebar_row(entries(450, 451)[0], &clean));
  page.scheduler.advance(runtime::Millis(16));
  EXPECT_FALSE(page.dom.query("div.sidebar-row[title='/r/repo10450']"));
  EXPECT_FALSE(page.dom.query("div.sidebar-row-on"));

  page.scheduler.advance(runtime::Millis(16 * 7));
  // Eight frames in total give 100 + 8 × 50 = 500 rows, enough to include both row 420 and row
  // 450.
  ASSERT_EQ(page.shown().size(), 500u);
  auto* probed = page.dom.query("div.sidebar-row[title='/r/repo10450']");
  ASSERT_NE(probed, nullptr);
  // The probed row shows its label, the branch line "⑂ main " and the note "clean". Its unprobed
  // neighbour still shows only the label and the ellipsis.
  EXPECT_EQ(probed->text(), "repo10450⑂ main clean");
  EXPECT_EQ(page.dom.query("div.sidebar-row[title='/r/repo10451']")->text(), "repo10451…");
  const auto on = page.dom.query_all("div.sidebar-row-on");
  ASSERT_EQ(on.size(), 1u);
  EXPECT_EQ(on[0]->attr("title"), "/r/repo10420");
}

// A new list for the same folder (a scan found the same repositories again)
// draws the rows already shown at once; only rows it adds come in slices.
TEST(RepoSidebar, ANewListKeepsTheRowsShownAndSlicesOnlyWhatItAdds) {
  // 250 rows are 100 plus three slices, so three frames draw them all.
  SlicedPage page(250);
  page.scheduler.advance(runtime::Millis(16 * 3));
  ASSERT_EQ(page.shown().size(), 250u);

  // The same rows: nothing on the page changes.
  const std::size_t lists = page.window.commits.size();
  // An equal list commits nothing at all; the rows already drawn are neither redrawn nor sliced
  // again.
  page.rows.set(SidebarRows::for_repos(entries(0, 250)));
  page.scheduler.advance(runtime::Millis(16 * 3));
  EXPECT_EQ(page.window.commits.size(), lists) << "the rows shown were drawn again";
  EXPECT_EQ(page.shown().size(), 250u);

  // More rows: those shown stay, the new ones come a slice a frame.
  page.rows.set(SidebarRows::for_repos(entries(0, 480)));
  // The 230 added rows come as four slices of 50 and a final slice of 30.
  for (std::size_t want : {300u, 350u, 400u, 450u, 480u}) {
    ASSERT_TRUE(page.next_list());
    EXPECT_EQ(page.shown().size(), want);
    EXPECT_LE(SlicedPage::rows_made(page.window.commits.back()), 50u);
  }

  // A folder found empty, then full again: its rows come in slices once more.
  page.rows.set(SidebarRows{});
  page.scheduler.advance(runtime::Millis(16 * 2));
  EXPECT_TRUE(page.dom.query("div.sidebar-empty"));
  page.rows.set(SidebarRows::for_repos(entries(0, 480)));
  ASSERT_TRUE(page.next_list());
  EXPECT_EQ(page.shown().size(), 100u);
}

// The new-window switch opens one window titled for this folder and does not call on_leave. The
// leave switch calls on_leave once and opens no further window.
TEST(RepoSidebar, NewWindowAndLeaveSwitches) {
  SidebarFixture f(RepoSidebarProps{.folder = "/work/projects"});
  auto& open = f.app.get("button[title='Open this folder in a new window']");
  EXPECT_EQ(open.text(), "⧉");
  f.app.click(open);
  ASSERT_EQ(f.app.window().opened.size(), 1u);
  EXPECT_EQ(f.app.window().opened[0].config.title, folder_window_title("/work/projects"));
  EXPECT_EQ(f.leaves, 0);

  auto& leave = f.app.get("button[title='Open a different folder in this window']");
  EXPECT_EQ(leave.text(), "⇄");
  f.app.click(leave);
  EXPECT_EQ(f.leaves, 1);
  EXPECT_EQ(f.app.window().opened.size(), 1u);
}

}  // namespace
}  // namespace quenlith::ui
