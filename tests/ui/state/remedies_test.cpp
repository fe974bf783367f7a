// Running the fixes offered with a failed step: the program runs in the
// run's repository, its result lands in the remedy, and a success retries the
// step or, for the fix that gives the run up, ends the run. Real child
// processes (fake tools on PATH), the driver on the virtual clock.

#include "ui/state/remedies.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixtures/fixtures.h"
#include "ui/run_harness.h"
#include "ui/state/run_controls.h"
#include "ui/state/run_state.h"
#include "ui/state/runs.h"

namespace quenlith::ui {
namespace {

using flow::NodeStatus;
using flow::Remedy;
using flow::RunKey;
using flow::StepDone;
using flow::StepFailed;
using quenlith::testing::FakeAnswer;
using quenlith::testing::FakeTools;
using quenlith::testing::resolve_all;
using quenlith::testing::RunHarness;
using quenlith::testing::ScriptedExecutor;
using quenlith::testing::TempDir;
using quenlith::testing::test_node;
using runtime::Millis;
using ::testing::ElementsAre;

// prep -> after; `side` beside them, gated when asked, so a driver can be kept
// alive at its approval while prep is fixed.
flow::FlowDef fix_flow(bool side_gated, bool prep_gated) {
  return flow::FlowDef{"f",
                       "F",
                       {test_node("prep", {}, prep_gated), test_node("after", {"prep"}),
                        test_node("side", {}, side_gated)}};
}

struct RemedyTest : ::testing::Test {
  explicit RemedyTest(bool side_gated = false, bool prep_gated = false)
      : def(fix_flow(side_gated, prep_gated)),
        nodes(resolve_all(def)),
        repo(dir.path().string()),
        h({def}, {{repo, "a"}}) {
    h.select(repo, "f");
    // prep fails the first time, offering a fix and an abandon.
    h.exec->script["prep"] = [this](const ScriptedExecutor::Call&, const flow::OutputSink&) {
      if (++prep_calls > 1) return flow::StepOutcome(StepDone{.summary = "fixed"});
      return flow::StepOutcome(StepFailed{
          "gh is not installed", {flow::remedy_new("Install gh", "fixer", {"install", "gh"}), [] {
                                    Remedy r = flow::remedy_new(
                                        "Abandon \xE2\x80\x94 close #7 without merging", "closer",
                                        {"pr", "close", "7"});
                                    r.retry_after = false;
                                    return r;
                                  }()}});
    };
  }
  // Starts the run and lets the driver go as far as it can without the user.
  void start_and_settle() {
    h.start();
    h.scheduler.run_all_jobs();
    ASSERT_EQ(h.status(key, "prep"), NodeStatus::Failed);
  }
  RunControls controls() const { return make_run_controls(h.ws, key, nodes); }
  const Remedy& remedy(std::size_t i) const { return h.run(key)->nodes.at("prep").remedies.at(i); }
  // Presses the remedy's button and lets its task start its process.
  void press(std::size_t i) {
    controls().on_remedy("prep", i);
    h.scheduler.run_ready();
  }
  // "Retry this step", and the driver runs as far as it can, while every fix
  // started before still runs.
  void retry_while_fixes_run() {
    h.scheduler.set_inline_jobs(true);
    controls().on_retry("prep");
    h.scheduler.run_ready();
    h.scheduler.set_inline_jobs(false);
  }

  flow::FlowDef def;
  std::vector<flow::RunNode> nodes;
  TempDir dir;
  std::string repo;
  RunHarness h;
  RunKey key{repo, "f", ""};
  int prep_calls = 0;
  FakeTools tools;
};

TEST_F(RemedyTest, SilentSuccessShowsDoneAndRetriesWithANewDriver) {
  tools.add("fixer");
  start_and_settle();
  ASSERT_FALSE(h.active(key));  // the driver ended after the failure
  EXPECT_EQ(h.status(key, "after"), NodeStatus::Blocked);

  press(0);
  EXPECT_TRUE(remedy(0).running);
  EXPECT_EQ(h.scheduler.pending_jobs(), 1u);  // the process, awaited
  h.scheduler.run_next_job();
  EXPECT_FALSE(remedy(0).running);
  EXPECT_TRUE(remedy(0).ok);
  EXPECT_EQ(remedy(0).output, "done");
  // Retried: blocks lifted, and a new driver has taken prep up again.
  EXPECT_TRUE(h.active(key));
  EXPECT_EQ(h.status(key, "prep"), NodeStatus::Running);
  EXPECT_EQ(h.status(key, "after"), NodeStatus::Pending);

  h.scheduler.run_ready();
  h.scheduler.run_all_jobs();
  EXPECT_EQ(h.status(key, "prep"), NodeStatus::Done);
  EXPECT_EQ(h.status(key, "after"), NodeStatus::Done);
  EXPECT_FALSE(h.active(key));
  EXPECT_THAT(h.exec->ran(), ElementsAre("prep", "side", "prep", "after"));

  // It ran in the repository, with exactly its arguments and no input.
  const auto calls = tools.calls("fixer");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"install", "gh"}));
  EXPECT_EQ(calls[0].cwd, dir.path());
  EXPECT_EQ(calls[0].stdin_text, "");
}

TEST_F(RemedyTest, FailureShowsTheOutputAndCanRunAgain) {
  const auto counter = (dir / "count").string();
  tools.otherwise(
      "fixer", FakeAnswer{.script = "n=$(cat '" + counter +
                                    "' 2>/dev/null || echo 0); n=$((n+1)); echo $n > '" + counter +
                                    "'; echo \"attempt $n\" >&2; exit 3"});
  start_and_settle();
  press(0);
  h.scheduler.run_next_job();
  EXPECT_FALSE(remedy(0).running);
  EXPECT_FALSE(remedy(0).ok);
  EXPECT_EQ(remedy(0).output, "attempt 1");
  EXPECT_EQ(h.status(key, "prep"), NodeStatus::Failed);  // no retry
  EXPECT_FALSE(h.active(key));

  press(0);
  EXPECT_TRUE(remedy(0).running);
  EXPECT_EQ(remedy(0).output, "");  // the old output goes at once
  h.scheduler.run_next_job();
  EXPECT_EQ(remedy(0).output, "attempt 2");
  EXPECT_FALSE(remedy(1).running);  // the other one untouched
  EXPECT_EQ(remedy(1).output, "");
}

TEST_F(RemedyTest, MissingProgramIsReportedAndOfferedAgain) {
  tools.missing("fixer");
  start_and_settle();
  press(0);
  h.scheduler.run_next_job();
  EXPECT_EQ(remedy(0).output, "could not run `fixer`: No such file or directory (os error 2)");
  EXPECT_FALSE(remedy(0).ok);
  EXPECT_FALSE(remedy(0).running);
  EXPECT_EQ(h.status(key, "prep"), NodeStatus::Failed);
}

// A fix that must act where the step looked (the model server asked) gets
// that in its environment, over whatever the application inherited.
TEST_F(RemedyTest, TheFixRunsWithItsOwnEnvironment) {
  h.exec->script["prep"] = [this](const ScriptedExecutor::Call&, const flow::OutputSink&) {
    if (++prep_calls > 1) return flow::StepOutcome(StepDone{.summary = "fixed"});
    return flow::StepOutcome(
        StepFailed{"model not pulled",
                   {flow::remedy_with_env("Pull m", {"OLLAMA_HOST=http://gpu-box:8080"}, "fixer",
                                          {"pull", "m"})}});
  };
  tools.otherwise("fixer", FakeAnswer{.script = "printf 'pulling on %s' \"$OLLAMA_HOST\""});
  ::setenv("OLLAMA_HOST", "http://elsewhere:1", 1);
  start_and_settle();
  press(0);
  h.scheduler.run_next_job();
  ::unsetenv("OLLAMA_HOST");
  EXPECT_EQ(remedy(0).output, "pulling on http://gpu-box:8080");
  EXPECT_TRUE(remedy(0).ok);
  EXPECT_EQ(tools.argv("fixer"), (std::vector<std::vector<std::string>>{{"pull", "m"}}));
}

TEST_F(RemedyTest, SuccessfulAbandonEndsTheRun) {
  tools.add("closer");
  start_and_settle();
  h.scheduler.run_all_jobs();
  const auto probes = h.probes->probed.size();
  press(1);
  h.scheduler.run_next_job();
  EXPECT_EQ(h.run(key), nullptr);
  EXPECT_FALSE(h.active(key));
  h.scheduler.run_all_jobs();
  EXPECT_EQ(h.probes->probed.size(), probes + 1);
  EXPECT_EQ(tools.argv("closer"), (std::vector<std::vector<std::string>>{{"pr", "close", "7"}}));

  // The flow starts afresh.
  start_run(h.ws);
  EXPECT_TRUE(h.active(key));
  EXPECT_EQ(h.status(key, "prep"), NodeStatus::Pending);
}

TEST_F(RemedyTest, CancelWhileTheFixRunsKeepsItsResultOut) {
  tools.add("fixer");
  tools.add("closer");
  start_and_settle();

  // Cancelled, not started again: nothing comes back.
  press(0);
  controls().on_cancel();
  h.scheduler.run_all_jobs();
  EXPECT_TRUE(h.ws.runs.peek().empty());
  EXPECT_TRUE(h.ws.active_runs.peek().empty());
  EXPECT_EQ(h.tasks(), 0u);

  // Cancelled and started again while the fix waits for its worker: the new
  // run is neither written nor retried nor ended by it, and a cancelled run's
  // fix that had not started yet never starts.
  prep_calls = 0;
  start_and_settle();
  press(0);
  press(1);
  controls().on_cancel();
  prep_calls = 0;
  start_run(h.ws);
  h.scheduler.run_ready();
  const auto generation = h.ws.active_runs.peek().at(key);
  h.scheduler.run_next_job();  // the fix succeeds: no write, no retry
  h.scheduler.run_next_job();  // the abandon succeeds: the new run stays
  // settings.json, after what was queued before it: the new run begins.
  while (h.status(key, "prep") != NodeStatus::Running && h.scheduler.run_next_job()) {
  }
  ASSERT_EQ(h.status(key, "prep"), NodeStatus::Running);
  ASSERT_NE(h.run(key), nullptr);
  EXPECT_EQ(h.run(key)->generation, generation);
  EXPECT_EQ(h.ws.active_runs.peek().at(key), generation);
  EXPECT_EQ(h.status(key, "prep"), NodeStatus::Running);
  EXPECT_EQ(tools.calls("fixer").size(), 0u);
  EXPECT_EQ(tools.calls("closer").size(), 0u);
  h.scheduler.run_all_jobs();
  EXPECT_EQ(h.status(key, "prep"), NodeStatus::Failed);  // its own failure
  EXPECT_FALSE(remedy(0).ok);
  EXPECT_EQ(remedy(0).output, "");
}

struct RemedyBesideALiveDriver : RemedyTest {
  RemedyBesideALiveDriver() : RemedyTest(true) {}
};

TEST_F(RemedyBesideALiveDriver, RetryLeavesTheNodeToTheLiveDriver) {
  tools.add("fixer");
  start_and_settle();
  ASSERT_EQ(h.status(key, "side"), NodeStatus::Awaiting);
  ASSERT_TRUE(h.active(key));
  const auto generation = h.ws.active_runs.peek().at(key);
  const auto tasks = h.tasks();

  press(0);
  h.scheduler.run_next_job();
  EXPECT_EQ(h.status(key, "prep"), NodeStatus::Pending);
  h.scheduler.run_ready();
  EXPECT_EQ(h.tasks(), tasks);  // no second driver
  EXPECT_EQ(h.ws.active_runs.peek().at(key), generation);

  controls().on_approve("side");
  h.scheduler.advance(Millis(120));
  h.scheduler.run_all_jobs();
  EXPECT_THAT(h.exec->ran(), ElementsAre("prep", "side", "prep", "after"));
  EXPECT_EQ(h.status(key, "after"), NodeStatus::Done);
}

TEST_F(RemedyTest, AFixEndingAfterItsNodeWasRetriedAndDoneRunsNothingAgain) {
  tools.add("fixer");
  start_and_settle();
  press(0);
  retry_while_fixes_run();  // the run ends with prep done
  ASSERT_EQ(h.status(key, "prep"), NodeStatus::Done);
  ASSERT_EQ(h.status(key, "after"), NodeStatus::Done);
  ASSERT_FALSE(h.active(key));

  h.scheduler.run_next_job();  // the fix succeeds: shown, nothing else
  EXPECT_TRUE(remedy(0).ok);
  EXPECT_EQ(remedy(0).output, "done");
  h.scheduler.run_all_jobs();
  EXPECT_FALSE(h.active(key));
  EXPECT_EQ(h.status(key, "prep"), NodeStatus::Done);
  EXPECT_EQ(h.run(key)->nodes.at("prep").summary, "fixed");
  EXPECT_THAT(h.exec->ran(), ElementsAre("prep", "side", "prep", "after"));
}

TEST_F(RemedyTest, AFixOfAnEarlierFailureLeavesTheFixesOfTheNextOneAlone) {
  tools.otherwise("fixer", FakeAnswer{.script = "echo 'no luck' >&2; exit 1"});
  tools.add("puller");
  const auto first_failure = h.exec->script["prep"];
  h.exec->script["prep"] = [&, first_failure](const ScriptedExecutor::Call& call,
                                              const flow::OutputSink& sink) {
    if (prep_calls == 0) return first_failure(call, sink);
    ++prep_calls;
    return flow::StepOutcome(
        StepFailed{"model missing", {flow::remedy_new("Pull the model", "puller", {"pull"})}});
  };
  start_and_settle();
  press(0);
  // prep fails again and offers another fix in the same place, which the
  // user starts too.
  retry_while_fixes_run();
  ASSERT_EQ(h.status(key, "prep"), NodeStatus::Failed);
  ASSERT_EQ(h.run(key)->nodes.at("prep").remedies.size(), 1u);
  press(0);
  ASSERT_EQ(remedy(0).program, "puller");

  h.scheduler.run_next_job();  // the first fix fails: its result goes nowhere
  EXPECT_TRUE(remedy(0).running);
  EXPECT_EQ(remedy(0).output, "");
  EXPECT_FALSE(remedy(0).ok);

  h.scheduler.run_next_job();  // the second one succeeds, on its own remedy
  EXPECT_FALSE(remedy(0).running);
  EXPECT_TRUE(remedy(0).ok);
  EXPECT_EQ(remedy(0).output, "done");
  EXPECT_EQ(tools.argv("puller"), (std::vector<std::vector<std::string>>{{"pull"}}));
}

struct RemedyAtAGate : RemedyTest {
  RemedyAtAGate() : RemedyTest(false, true) {}
};

TEST_F(RemedyAtAGate, AFixEndingAfterARetryLeavesTheNodeAtItsGateWithItsDecision) {
  tools.add("fixer");
  h.start();
  controls().on_approve("prep");
  h.scheduler.advance(Millis(120));
  h.scheduler.run_all_jobs();
  ASSERT_EQ(h.status(key, "prep"), NodeStatus::Failed);
  ASSERT_FALSE(h.active(key));

  press(0);
  controls().on_retry("prep");
  h.scheduler.run_ready();
  ASSERT_EQ(h.status(key, "prep"), NodeStatus::Awaiting);
  ASSERT_TRUE(h.active(key));
  controls().on_approve("prep");  // before the driver's next look

  h.scheduler.run_next_job();  // the fix succeeds
  EXPECT_EQ(remedy(0).output, "done");
  EXPECT_EQ(h.status(key, "prep"), NodeStatus::Awaiting);
  EXPECT_EQ(h.run(key)->decisions, (std::map<std::string, bool>{{"prep", true}}));

  // The driver that waits at the gate finds the approval and goes on.
  h.scheduler.advance(Millis(120));
  h.scheduler.run_all_jobs();
  EXPECT_EQ(h.status(key, "prep"), NodeStatus::Done);
  EXPECT_EQ(h.status(key, "after"), NodeStatus::Done);
  EXPECT_FALSE(h.active(key));
  EXPECT_THAT(h.exec->ran(), ElementsAre("prep", "side", "prep", "after"));
}

TEST(FinishRemedy, WritesOnlyToTheRemedyItWasStartedFor) {
  const RunKey key{"/r", "f", ""};
  flow::RunState run;
  run.generation = 5;
  run.nodes["n"].remedies = {flow::remedy_new("Other", "other", {}),
                             flow::remedy_new("Fix", "fixer", {})};
  const runtime::Signal<Runs> runs(Runs{{key, run}});
  const std::uint64_t id = mark_remedy_running(runs, key, 5, "n", 1);
  ASSERT_NE(id, 0u);
  const flow::RunState started = runs.peek().at(key);
  EXPECT_TRUE(started.nodes.at("n").remedies[1].running);
  EXPECT_EQ(started.nodes.at("n").remedies[1].run_id, id);

  struct Case {
    const char* name;
    std::uint64_t generation;
    std::string node;
    std::uint64_t run_id;
  };
  const Case misses[] = {
      {"another run under the key", 6, "n", id},
      {"another node", 5, "m", id},
      {"another run of a fix", 5, "n", id + 1000},
      {"a fix that never ran", 5, "n", 0},
  };
  for (const auto& c : misses) {
    finish_remedy(runs, key, c.generation, c.node, c.run_id, true, "out");
    EXPECT_EQ(runs.peek().at(key), started) << c.name;
  }
  for (const auto& c : misses) {
    if (c.run_id != id) continue;
    EXPECT_EQ(mark_remedy_running(runs, key, c.generation, c.node, 1), 0u) << c.name;
  }
  EXPECT_EQ(mark_remedy_running(runs, key, 5, "n", 2), 0u);  // past the end
  EXPECT_EQ(runs.peek().at(key), started);

  finish_remedy(runs, key, 5, "n", id, false, "");
  const Remedy& r = runs.peek().at(key).nodes.at("n").remedies[1];
  EXPECT_FALSE(r.running);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.output, "");  // "done" only for a success
  EXPECT_EQ(runs.peek().at(key).nodes.at("n").remedies[0], run.nodes.at("n").remedies[0]);
}

}  // namespace
}  // namespace quenlith::ui
