// Repository conditions, rounds of probes and the automatic selection.

#include "ui/state/repo_probe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>

#include "fixtures/fixtures.h"
#include "ui/run_harness.h"
#include "ui/state/runs.h"

// Bytes asked of the heap by this program so far.
namespace {
std::atomic<std::size_t> heap_bytes{0};
}  // namespace

void* operator new(std::size_t n) {
  heap_bytes.fetch_add(n, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace quenlith::ui {
namespace {

using quenlith::testing::RunHarness;
using quenlith::testing::test_node;
using services::ChecksState;
using services::RepoStatus;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

RepoStatus with_pr(ChecksState checks, std::uint64_t changed = 0) {
  RepoStatus s;
  s.current_pr = services::PrSummary{.number = "1", .checks = checks};
  s.changed_files = changed;
  return s;
}
RepoStatus changed(std::uint64_t n) {
  RepoStatus s;
  s.changed_files = n;
  return s;
}
RepoStatus ahead(std::uint64_t n) {
  RepoStatus s;
  s.ahead_of_base = n;
  return s;
}
RepoStatus release(bool releases_here, std::uint64_t since_tag) {
  RepoStatus s;
  s.release.releases_here = releases_here;
  s.release.commits_since_tag = since_tag;
  return s;
}

TEST(RepoCondition, Table) {
  struct Case {
    const char* name;
    RepoStatus status;
    RepoCondition condition;
    std::string label, word, flow;
  };
  const std::vector<Case> cases = {
      {"pr passing", with_pr(ChecksState::Passing, 4), RepoCondition::ReadyToMerge,
       "ready to merge", "done", "review_and_merge"},
      {"pr without known checks", with_pr(ChecksState::Unknown), RepoCondition::ReadyToMerge,
       "ready to merge", "done", "review_and_merge"},
      {"pr failing beats local changes", with_pr(ChecksState::Failing, 2),
       RepoCondition::ChecksFailing, "checks failing", "failed", "review_and_merge"},
      {"pr running, clean tree", with_pr(ChecksState::Running), RepoCondition::ChecksRunning,
       "checks running", "running", "review_and_merge"},
      {"pr running with local changes", with_pr(ChecksState::Running, 1),
       RepoCondition::Uncommitted, "uncommitted", "awaiting", "commit_and_pr"},
      {"changes", changed(1), RepoCondition::Uncommitted, "uncommitted", "awaiting",
       "commit_and_pr"},
      {"commits ahead of base", ahead(2), RepoCondition::NeedsPr, "needs a PR", "awaiting",
       "commit_and_pr"},
      {"release due", release(true, 3), RepoCondition::ReleaseDue, "release due", "running",
       "release"},
      {"releases, nothing since the tag", release(true, 0), RepoCondition::Clean, "clean",
       "skipped", "commit_and_pr"},
      {"commits but no releases", release(false, 3), RepoCondition::Clean, "clean", "skipped",
       "commit_and_pr"},
      {"nothing", RepoStatus{}, RepoCondition::Clean, "clean", "skipped", "commit_and_pr"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RepoCondition got = repo_condition(c.status);
    EXPECT_EQ(got, c.condition);
    EXPECT_EQ(repo_condition_label(got), c.label);
    EXPECT_EQ(repo_condition_word(got), c.word);
    EXPECT_EQ(suggested_flow(got), c.flow);
  }
}

std::vector<services::RepoEntry> entries(const std::vector<std::string>& paths) {
  std::vector<services::RepoEntry> out;
  for (const auto& p : paths) out.push_back({p, p});
  return out;
}

TEST(MostUrgentRepo, Choice) {
  const auto repos = entries({"/a", "/b", "/c"});
  struct Case {
    const char* name;
    RepoStatuses statuses;
    std::optional<UrgentRepo> expected;
  };
  const std::vector<Case> cases = {
      {"two uncommitted: the first in list order",
       {{"/b", changed(1)}, {"/c", changed(5)}},
       UrgentRepo{"/b", RepoCondition::Uncommitted}},
      {"strictly more urgent wins",
       {{"/a", ahead(1)}, {"/b", changed(1)}, {"/c", with_pr(ChecksState::Failing)}},
       UrgentRepo{"/c", RepoCondition::ChecksFailing}},
      {"every repository clean or with checks running",
       {{"/a", RepoStatus{}}, {"/b", with_pr(ChecksState::Running)}},
       std::nullopt},
      {"not probed is skipped", {{"/elsewhere", changed(1)}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(most_urgent_repo(repos, c.statuses), c.expected);
  }
}

flow::FlowDef runnable(const std::string& id) {
  return flow::FlowDef{id, id, {test_node("one", {}, false, "preflight")}};
}

struct ProbeTest : ::testing::Test {
  ProbeTest()
      : h({runnable("commit_and_pr"), runnable("review_and_merge")}, entries({"/a", "/b"})) {}
  void round() {
    recheck_all_repos(h.ws);
    h.scheduler.run_ready();
  }
  RunHarness h;
};

TEST_F(ProbeTest, FirstRoundSelectsOnceWhenTheLastProbeEnds) {
  h.probes->statuses["/a"] = ahead(1);
  h.probes->statuses["/b"] = with_pr(ChecksState::Passing);
  h.ws.selected_repo.set("/a");  // the user's pick before the round ends
  h.ws.selected_node.set("n");
  round();
  EXPECT_EQ(h.ws.pending_probes.peek(), 2u);
  EXPECT_EQ(h.scheduler.pending_jobs(), 2u);  // both probes run at once
  recheck_all_repos(h.ws);                    // ignored while the round runs
  EXPECT_EQ(h.scheduler.pending_jobs(), 2u);

  h.scheduler.run_next_job();
  EXPECT_EQ(h.ws.pending_probes.peek(), 1u);
  EXPECT_FALSE(h.ws.auto_selected.peek());
  h.scheduler.run_next_job();
  EXPECT_EQ(h.ws.pending_probes.peek(), 0u);
  EXPECT_TRUE(h.ws.auto_selected.peek());
  EXPECT_EQ(h.ws.selected_repo.peek(), "/b");
  EXPECT_EQ(h.ws.selected_flow.peek(), "review_and_merge");
  EXPECT_EQ(h.ws.selected_node.peek(), "n");
  EXPECT_EQ(h.ws.repo_status.peek().size(), 2u);

  // A later round never selects again, however urgent things become.
  h.ws.selected_repo.set("/a");
  h.probes->statuses["/a"] = with_pr(ChecksState::Failing);
  round();
  h.scheduler.run_all_jobs();
  EXPECT_EQ(h.ws.selected_repo.peek(), "/a");
  EXPECT_EQ(h.ws.repo_status.peek().at("/a"), with_pr(ChecksState::Failing));
  EXPECT_THAT(h.probes->probed, UnorderedElementsAre("/a", "/b", "/a", "/b"));
}

// Each probe task holds its own repository, never the folder's list: what a
// round's tasks take grows with the number of repositories, not its square.
TEST(ProbeRound, TasksHoldTheirOwnRepositoryOnly) {
  const auto round_bytes = [](int count) {
    std::vector<std::string> paths;
    for (int i = 0; i < count; ++i) {
      paths.push_back("/home/someone/src/organisation/service-with-a-long-name-" +
                      std::to_string(i));
    }
    RunHarness h({runnable("commit_and_pr")}, entries(paths));
    const std::size_t before = heap_bytes.load();
    recheck_all_repos(h.ws);
    h.scheduler.run_ready();
    const std::size_t taken = heap_bytes.load() - before;
    EXPECT_EQ(h.scheduler.pending_jobs(), static_cast<std::size_t>(count));
    h.scheduler.run_all_jobs();
    EXPECT_EQ(h.ws.repo_status.peek().size(), static_cast<std::size_t>(count));
    return taken;
  };
  const std::size_t small = round_bytes(100);
  const std::size_t large = round_bytes(800);
  // Eight times the repositories: eight times the bytes, give or take.
  EXPECT_LT(large, 10 * small) << small << " bytes for 100, " << large << " for 800";
}

// A large folder's round waits on the probe lane for minutes: once its window
// has closed, the probes that have not begun run no command, and neither does
// the probe that follows a run, so the next folder's probes wait for nothing.
TEST(ProbeRound, AClosedWindowsWaitingProbesRunNothing) {
  std::vector<std::string> paths;
  for (int i = 0; i < 50; ++i) paths.push_back("/r/" + std::to_string(i));
  RunHarness h({runnable("commit_and_pr")}, entries(paths));
  recheck_all_repos(h.ws);
  h.scheduler.run_ready();
  ASSERT_EQ(h.scheduler.pending_jobs(), 50u);
  h.scheduler.run_next_job();
  h.scheduler.run_next_job();
  h.ws.spawn(refresh_repo_task("/r/0", h.ws));
  h.scheduler.run_ready();

  h.close();
  h.scheduler.run_all_jobs();
  EXPECT_THAT(h.probes->probed, ElementsAre("/r/0", "/r/1"));
  EXPECT_EQ(h.ws.repo_status.peek().size(), 2u);
}

// A forge that never answers holds neither the row nor the round: git's
// facts reach the row before the forge is asked, and the forge's call ends
// at its time limit, its part of the row saying so.
TEST(ProbeRound, GitsFactsShowBeforeAForgeThatNeverAnswersIsEnded) {
  quenlith::testing::TestRepo repo;
  repo.write("README.md", "changed\n");
  repo.git({"remote", "set-url", "origin", "https://github.com/acme/widget.git"});
  quenlith::testing::FakeTools tools;
  tools.otherwise("gh", quenlith::testing::FakeAnswer{.script = "exec sleep 1000"});
  RunHarness h({runnable("commit_and_pr")}, entries({repo.path_text()}));
  h.ws.services.probe = [](const std::string& path) {
    return services::probe_repo(path, {.forge_time_limit = std::chrono::milliseconds(200)});
  };
  const auto row = [&] { return h.ws.sidebar_rows.peek().find(repo.path_text())->peek(); };
  recheck_all_repos(h.ws);
  h.scheduler.run_ready();
  ASSERT_TRUE(h.scheduler.run_job_alone());
  ASSERT_TRUE(h.scheduler.step());  // what git said, handed over first
  EXPECT_EQ(row().condition, RepoCondition::Uncommitted);
  EXPECT_EQ(row().detail, "1");
  EXPECT_EQ(row().prs_error, std::nullopt);
  EXPECT_EQ(h.ws.pending_probes.peek(), 1u);

  h.scheduler.run_ready();
  EXPECT_EQ(h.ws.pending_probes.peek(), 0u);
  ASSERT_TRUE(row().prs_error);
  EXPECT_TRUE(row().prs_error->starts_with("gh gave no answer within 200 ms, so it was stopped"))
      << *row().prs_error;
  EXPECT_EQ(row().condition, RepoCondition::Uncommitted);
}

TEST_F(ProbeTest, NothingUrgentSelectsNothing) {
  h.probes->statuses["/b"] = with_pr(ChecksState::Running);
  h.ws.selected_flow.set("commit_and_pr");
  round();
  h.scheduler.run_all_jobs();
  EXPECT_TRUE(h.ws.auto_selected.peek());
  EXPECT_EQ(h.ws.selected_repo.peek(), std::nullopt);
  EXPECT_EQ(h.ws.selected_flow.peek(), "commit_and_pr");
}

TEST_F(ProbeTest, NoRepositoriesNoProbes) {
  RunHarness empty({runnable("commit_and_pr")}, {});
  recheck_all_repos(empty.ws);
  empty.scheduler.run_ready();
  EXPECT_EQ(empty.ws.pending_probes.peek(), 0u);
  EXPECT_EQ(empty.scheduler.pending_jobs(), 0u);
  EXPECT_FALSE(empty.ws.auto_selected.peek());
}

TEST(AutoSelection, SuggestedFlowMissingOrBroken) {
  // The release flow is missing; the commit flow exists but cannot run.
  flow::FlowDef broken{"commit_and_pr", "C", {test_node("one", {"ghost"})}};
  struct Case {
    const char* name;
    RepoStatus status;
  };
  for (const Case& c : {Case{"release due, no such flow", release(true, 2)},
                        Case{"uncommitted, flow with problems", changed(1)}}) {
    SCOPED_TRACE(c.name);
    RunHarness h({runnable("review_and_merge"), broken}, entries({"/a"}));
    ASSERT_EQ(h.ws.selected_flow.peek(), "review_and_merge");
    h.probes->statuses["/a"] = c.status;
    recheck_all_repos(h.ws);
    h.scheduler.run_ready();
    h.scheduler.run_all_jobs();
    EXPECT_EQ(h.ws.selected_repo.peek(), "/a");
    EXPECT_EQ(h.ws.selected_flow.peek(), "review_and_merge");
  }
}

}  // namespace
}  // namespace quenlith::ui
