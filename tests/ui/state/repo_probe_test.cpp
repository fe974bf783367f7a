// Repository conditions, rounds of probes and the automatic selection.

#include "ui/state/repo_probe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <new>

#include "fixtures/fixtures.h"
#include "fixtures/hung_hook.h"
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

using quenlith::testing::HungHookRepo;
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

RepoStatus asking(RepoStatus s) {
  s.forge_pending = true;
  return s;
}
RepoStatus unread(RepoStatus s) {
  s.current_pr_error = "error connecting to api.github.com";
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
      {"the forge still asked", asking(ahead(2)), RepoCondition::AskingForge, "asking for PR…",
       "pending", "commit_and_pr"},
      {"the forge still asked, with changes", asking(changed(1)), RepoCondition::AskingForge,
       "asking for PR…", "pending", "commit_and_pr"},
      {"the forge could not say", unread(RepoStatus{}), RepoCondition::ForgeUnread, "PR unknown",
       "rejected", "commit_and_pr"},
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
      {"what the forge has not settled is skipped",
       {{"/a", asking(changed(3))}, {"/b", unread(ahead(1))}, {"/c", release(true, 1)}},
       UrgentRepo{"/c", RepoCondition::ReleaseDue}},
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
  // Whether a pull request decides the word is not known yet.
  EXPECT_EQ(row().condition, RepoCondition::AskingForge);
  EXPECT_EQ(repo_condition_label(*row().condition), std::string("asking for PR…"));
  EXPECT_EQ(row().detail, "1 changed");
  EXPECT_EQ(row().prs_error, std::nullopt);
  EXPECT_EQ(row().pr_error, std::nullopt);
  EXPECT_EQ(h.ws.pending_probes.peek(), 1u);

  h.scheduler.run_ready();
  EXPECT_EQ(h.ws.pending_probes.peek(), 0u);
  ASSERT_TRUE(row().prs_error);
  EXPECT_TRUE(row().prs_error->starts_with("gh gave no answer within 200 ms, so it was stopped"))
      << *row().prs_error;
  EXPECT_EQ(row().condition, RepoCondition::ForgeUnread);
  EXPECT_EQ(repo_condition_label(*row().condition), std::string("PR unknown"));
  EXPECT_EQ(row().pr_error, row().prs_error);
  EXPECT_EQ(row().detail, "1 changed");
  // What the forge did not settle is not acted on.
  EXPECT_TRUE(h.ws.auto_selected.peek());
  EXPECT_EQ(h.ws.selected_repo.peek(), std::nullopt);
}

// Runs the round's waiting jobs on a worker, as the pool would, then what
// they left for the interface thread. False when they have not all ended
// after a minute and a half (a read that never returns): the hook is ended
// then, so the test fails rather than hangs.
bool round_ends(RunHarness& h, HungHookRepo& hung) {
  auto jobs = std::async(std::launch::async, [&] {
    while (h.scheduler.run_job_alone()) {
    }
  });
  const bool ended = jobs.wait_for(std::chrono::seconds(90)) == std::future_status::ready;
  if (!ended) hung.end_hook();
  jobs.wait();
  h.scheduler.run_ready();
  return ended;
}

// A repository whose git never answers (its fsmonitor hook hangs) holds
// neither its row nor the round: the read is ended at its limit with the
// hook beneath it, the row says why, the round ends beside the healthy
// repositories, and a re-check starts the next one.
TEST(ProbeRound, AGitReadThatNeverAnswersEndsAndTheRoundWithIt) {
  HungHookRepo hung;
  quenlith::testing::TestRepo healthy;
  healthy.write("README.md", "changed\n");
  quenlith::testing::TestRepo clean;
  RunHarness h({runnable("commit_and_pr")},
               entries({healthy.path_text(), hung.repo.path_text(), clean.path_text()}));
  h.ws.services.probe = [](const std::string& path) {
    return services::probe_repo(path, {.git_time_limit = std::chrono::seconds(3)});
  };
  const auto row = [&](const std::string& path) {
    return h.ws.sidebar_rows.peek().find(path)->peek();
  };
  recheck_all_repos(h.ws);
  h.scheduler.run_ready();
  ASSERT_TRUE(round_ends(h, hung));
  EXPECT_EQ(h.ws.pending_probes.peek(), 0u);
  const SidebarRepo stalled = row(hung.repo.path_text());
  EXPECT_EQ(stalled.condition, RepoCondition::Unreadable);
  ASSERT_TRUE(stalled.read_error);
  EXPECT_TRUE(stalled.read_error->starts_with(
      "git gave no answer within 3 s, so it was stopped\n\nwhile running: `git "))
      << *stalled.read_error;
  EXPECT_EQ(row(healthy.path_text()).condition, RepoCondition::Uncommitted);
  EXPECT_EQ(row(clean.path_text()).condition, RepoCondition::Clean);
  EXPECT_EQ(h.ws.selected_repo.peek(), healthy.path_text());
  EXPECT_TRUE(hung.hook_gone());

  recheck_all_repos(h.ws);
  h.scheduler.run_ready();
  EXPECT_EQ(h.ws.pending_probes.peek(), 3u);
  EXPECT_EQ(h.scheduler.pending_jobs(), 3u);
  ASSERT_TRUE(round_ends(h, hung));
  EXPECT_EQ(h.ws.pending_probes.peek(), 0u);
  EXPECT_EQ(hung.hook_pids().size(), 4u);  // asked again, and ended again
  EXPECT_TRUE(hung.hook_gone());
}

// Once its window has closed, the read a probe waits for is ended with the
// hook beneath it, long before its time limit.
TEST(ProbeRound, AClosedWindowEndsTheReadItsProbeWaitsFor) {
  HungHookRepo hung;
  RunHarness h({runnable("commit_and_pr")}, entries({hung.repo.path_text()}));
  h.ws.services.probe = [](const std::string& path) {
    return services::probe_repo(path, {.git_time_limit = std::chrono::minutes(10)});
  };
  recheck_all_repos(h.ws);
  h.scheduler.run_ready();
  auto job = std::async(std::launch::async, [&] { h.scheduler.run_job_alone(); });
  ASSERT_TRUE(hung.wait_for_hook());
  h.close();
  const bool ended = job.wait_for(std::chrono::seconds(90)) == std::future_status::ready;
  if (!ended) hung.end_hook();
  job.wait();
  EXPECT_TRUE(ended);
  EXPECT_TRUE(hung.hook_gone());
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
