// The run controls through the callbacks the detail pane gets: approve,
// reject, file toggles, retry and cancel, with the run driver on the virtual
// clock and a scripted executor.

#include "ui/state/run_controls.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "flow/previews.h"
#include "ui/run_harness.h"
#include "ui/state/run_driver.h"
#include "ui/state/run_state.h"
#include "ui/state/runs.h"

namespace quenlith::ui {
namespace {

using flow::FileItem;
using flow::NodeStatus;
using flow::RunKey;
using flow::StepDone;
using flow::StepFailed;
using quenlith::testing::resolve_all;
using quenlith::testing::RunHarness;
using quenlith::testing::ScriptedExecutor;
using quenlith::testing::test_node;
using runtime::Millis;
using ::testing::ElementsAre;

const std::string kRepo = "/repo/a";

// prep -> gate -> after, and prep -> side.
flow::FlowDef gated_flow() {
  return flow::FlowDef{"f",
                       "F",
                       {test_node("prep", {}), test_node("gate", {"prep"}, true),
                        test_node("after", {"gate"}), test_node("side", {"prep"})}};
}

struct ControlsTest : ::testing::Test {
  explicit ControlsTest(flow::FlowDef def = gated_flow())
      : def(def), nodes(resolve_all(def)), h({def}) {
    h.select(kRepo, def.id);
  }
  void start() { h.start(); }
  // The pane's callbacks as the Workspace would build them now.
  RunControls controls() const { return make_run_controls(h.ws, key, nodes); }
  NodeStatus st(const std::string& node) const { return h.status(key, node); }
  const flow::RunState& run() const { return *h.run(key); }
  // Runs prep and the side branch; the gate is left waiting.
  void reach_gate() {
    start();
    h.scheduler.run_all_jobs();
    ASSERT_EQ(st("gate"), NodeStatus::Awaiting);
  }

  flow::FlowDef def;
  std::vector<flow::RunNode> nodes;
  RunHarness h;
  RunKey key{kRepo, "f", ""};
};

TEST_F(ControlsTest, ApproveAndRejectLeaveTheDecisionForTheDriver) {
  reach_gate();
  auto c = controls();
  c.on_reject("gate");
  c.on_approve("gate");  // the last decision stands
  EXPECT_EQ(run().decisions, (std::map<std::string, bool>{{"gate", true}}));
  EXPECT_EQ(st("gate"), NodeStatus::Awaiting);  // until the driver looks
  h.scheduler.advance(Millis(120));
  EXPECT_EQ(st("gate"), NodeStatus::Running);
  h.scheduler.run_all_jobs();
  EXPECT_EQ(st("after"), NodeStatus::Done);

  // Once taken, a later decision changes nothing but the map.
  c.on_reject("gate");
  h.scheduler.advance(Millis(120));
  EXPECT_EQ(st("gate"), NodeStatus::Done);
}

TEST_F(ControlsTest, RejectThenRetryAsksAgainWithoutTheOldDecision) {
  reach_gate();
  controls().on_reject("gate");
  h.scheduler.advance(Millis(120));
  EXPECT_EQ(st("gate"), NodeStatus::Rejected);
  EXPECT_EQ(st("after"), NodeStatus::Blocked);
  h.scheduler.run_all_jobs();  // the run ends; its refresh
  ASSERT_FALSE(h.active(key));
  const auto ran_before = h.exec->ran().size();

  controls().on_retry("gate");
  EXPECT_EQ(st("gate"), NodeStatus::Pending);
  EXPECT_EQ(st("after"), NodeStatus::Pending);  // blocks lifted
  EXPECT_TRUE(run().decisions.empty());
  EXPECT_EQ(h.ws.active_runs.peek().at(key), run().generation);
  h.scheduler.run_ready();
  h.scheduler.run_all_jobs();
  EXPECT_EQ(st("gate"), NodeStatus::Awaiting);  // asks again
  EXPECT_FALSE(run().nodes.at("gate").preview.empty());
  EXPECT_EQ(h.exec->ran().size(), ran_before);  // nothing done is run again

  controls().on_approve("gate");
  h.scheduler.advance(Millis(120));
  h.scheduler.run_all_jobs();
  EXPECT_EQ(st("after"), NodeStatus::Done);
  EXPECT_FALSE(h.active(key));
}

TEST_F(ControlsTest, RetryWhileTheDriverIsBusyStartsNoSecondDriver) {
  // side runs beside prep here, so the driver is still busy when prep fails.
  def.node[3].deps = {};
  nodes = resolve_all(def);
  RunHarness hh({def});
  hh.select(kRepo, "f");
  int prep_calls = 0;
  hh.exec->script["prep"] = [&](const ScriptedExecutor::Call&, const flow::OutputSink&) {
    return ++prep_calls == 1 ? flow::StepOutcome(StepFailed{"boom", {}})
                             : flow::StepOutcome(StepDone{.summary = "fine"});
  };
  hh.start();
  hh.scheduler.run_next_job();  // prep fails; side starts
  ASSERT_EQ(hh.status(key, "prep"), NodeStatus::Failed);
  ASSERT_EQ(hh.status(key, "side"), NodeStatus::Running);
  const auto tasks = hh.tasks();

  make_run_controls(hh.ws, key, nodes).on_retry("prep");
  EXPECT_EQ(hh.status(key, "prep"), NodeStatus::Pending);
  EXPECT_EQ(hh.status(key, "gate"), NodeStatus::Pending);
  hh.scheduler.run_ready();
  EXPECT_EQ(hh.tasks(), tasks);
  hh.scheduler.run_next_job();  // side
  hh.scheduler.run_next_job();  // prep again, by the same driver
  EXPECT_EQ(hh.status(key, "prep"), NodeStatus::Done);
  EXPECT_EQ(hh.status(key, "gate"), NodeStatus::Awaiting);
  EXPECT_THAT(hh.exec->ran(), ElementsAre("prep", "side", "prep"));
}

TEST_F(ControlsTest, ToggleFileFlipsTheFirstMatchOnly) {
  reach_gate();
  const std::vector<FileItem> files = {{"a.txt", "a.txt", "modified", true},
                                       {"dup", "dup", "new", true},
                                       {"dup", "dup", "new", true}};
  h.ws.runs.update([&](Runs& all) { all.at(key).nodes.at("gate").files = files; });
  auto c = controls();
  auto included = [&] {
    std::vector<bool> out;
    for (const auto& f : run().nodes.at("gate").files) out.push_back(f.included);
    return out;
  };
  c.on_toggle_file("gate", "dup");
  EXPECT_EQ(included(), (std::vector<bool>{true, false, true}));
  c.on_toggle_file("gate", "dup");
  c.on_toggle_file("gate", "a.txt");
  EXPECT_EQ(included(), (std::vector<bool>{false, true, true}));

  // Unknown path, a node without files, a node without a record: no change.
  const flow::RunState before = run();
  c.on_toggle_file("gate", "A.TXT");
  c.on_toggle_file("gate", std::string("A.TXT\0new", 9));
  c.on_toggle_file("side", "a.txt");
  c.on_toggle_file("nowhere", "a.txt");
  EXPECT_EQ(run(), before);
}

// After `git rm --cached secret.env` the path has two rows: a click on
// either flips the row clicked, named by its path and kind.
TEST_F(ControlsTest, ToggleFileFlipsTheRowOfItsKind) {
  reach_gate();
  h.ws.runs.update([&](Runs& all) {
    all.at(key).nodes.at("gate").files = {{"secret.env", "secret.env", "deleted", true},
                                          {"secret.env", "secret.env", "new", true}};
  });
  auto c = controls();
  auto included = [&] {
    std::vector<bool> out;
    for (const auto& f : run().nodes.at("gate").files) out.push_back(f.included);
    return out;
  };
  c.on_toggle_file("gate", flow::file_row_key("secret.env", "new"));
  EXPECT_EQ(included(), (std::vector<bool>{true, false}));
  c.on_toggle_file("gate", flow::file_row_key("secret.env", "deleted"));
  EXPECT_EQ(included(), (std::vector<bool>{false, false}));
  c.on_toggle_file("gate", flow::file_row_key("secret.env", "new"));
  EXPECT_EQ(included(), (std::vector<bool>{false, true}));
}

TEST_F(ControlsTest, CancelWhileWaitingEndsTheRunAndLateClicksChangeNothing) {
  reach_gate();
  h.ws.runs.update([&](Runs& all) {
    all.at(key).nodes.at("gate").files = {{"a.txt", "a.txt", "modified", true}};
  });
  auto stale = controls();
  const auto probes_before = h.probes->probed.size();
  stale.on_cancel();
  EXPECT_EQ(h.run(key), nullptr);
  EXPECT_FALSE(h.active(key));
  h.scheduler.run_ready();
  h.scheduler.run_all_jobs();  // the probe of the cancel itself
  EXPECT_EQ(h.probes->probed.size(), probes_before + 1);
  EXPECT_EQ(h.probes->probed.back(), kRepo);
  h.scheduler.advance(Millis(120));  // the driver looks once more, ends, probes again
  h.scheduler.run_all_jobs();
  EXPECT_EQ(h.tasks(), 0u);

  stale.on_approve("gate");
  stale.on_reject("gate");
  stale.on_toggle_file("gate", "a.txt");
  stale.on_retry("gate");
  h.scheduler.run_all_jobs();
  EXPECT_TRUE(h.ws.runs.peek().empty());
  EXPECT_TRUE(h.ws.active_runs.peek().empty());
  EXPECT_EQ(h.tasks(), 0u);

  // The primary action can start afresh at once; the old callbacks leave the
  // new run under the same key alone.
  reach_gate();
  const flow::RunState fresh = run();
  stale.on_approve("gate");
  stale.on_retry("prep");
  stale.on_cancel();
  EXPECT_EQ(run(), fresh);
  EXPECT_TRUE(h.active(key));
}

TEST_F(ControlsTest, CancelWhileAStepRunsDropsItsResult) {
  start();
  ASSERT_EQ(st("prep"), NodeStatus::Running);
  controls().on_cancel();
  h.scheduler.run_all_jobs();  // the step ends; nothing is recorded
  EXPECT_TRUE(h.ws.runs.peek().empty());
  EXPECT_TRUE(h.ws.active_runs.peek().empty());
  EXPECT_THAT(h.exec->ran(), ElementsAre("prep"));
  EXPECT_TRUE(h.ws.cancelled_commits.peek().empty());  // only a commit's outcome is told
}

// A commit runs to its end whatever happens to its run; a cancel once it has
// begun shows what it came to where the run was, and the repository is
// probed again once it has ended.
TEST(CancelledCommit, ShowsWhatTheCommitCameTo) {
  const flow::FlowDef def{"c", "C", {test_node("commit", {}, false, "commit")}};
  struct Case {
    const char* name;
    flow::StepOutcome outcome;
    std::optional<std::string> shown;
  };
  const std::vector<Case> cases = {
      {"made",
       StepDone{.summary = "abc1234 on feat/x",
                .artifacts = {{"work_branch", "feat/x"}, {"commit_sha", "abc1234"}}},
       "the commit was already under way: made abc1234 on feat/x"},
      {"put back", StepFailed{"pre-commit hook failed\n\nnothing was changed", {}},
       "the commit was already under way and was not made: pre-commit hook failed\n\nnothing "
       "was changed"},
      {"not begun", StepFailed{flow::kCancelledBeforeCommit, {}}, std::nullopt},
  };
  for (const auto& c : cases) {
    RunHarness h({def});
    h.select(kRepo, "c");
    h.exec->script["commit"] = [&](const ScriptedExecutor::Call&, const flow::OutputSink&) {
      return c.outcome;
    };
    h.start();
    const RunKey key{kRepo, "c", ""};
    ASSERT_EQ(h.status(key, "commit"), NodeStatus::Running) << c.name;
    make_run_controls(h.ws, key, resolve_all(def)).on_cancel();
    h.scheduler.run_ready();
    const std::size_t probes_at_cancel = h.probes->probed.size();
    EXPECT_TRUE(h.ws.cancelled_commits.peek().empty()) << c.name;

    h.scheduler.run_all_jobs();
    // The run stays removed; only the notice tells what happened.
    EXPECT_TRUE(h.ws.runs.peek().empty()) << c.name;
    const auto& notices = h.ws.cancelled_commits.peek();
    if (c.shown) {
      ASSERT_TRUE(notices.contains(key)) << c.name;
      EXPECT_EQ(notices.at(key), *c.shown) << c.name;
    } else {
      EXPECT_TRUE(notices.empty()) << c.name;
    }
    // The cancel's probe, and one more once the commit has ended.
    EXPECT_EQ(h.probes->probed.size(), probes_at_cancel + 2) << c.name;

    // A new start under the key shows its own run, not the old notice.
    h.start();
    EXPECT_TRUE(h.ws.cancelled_commits.peek().empty()) << c.name;
    h.scheduler.run_all_jobs();
  }
}

}  // namespace
}  // namespace quenlith::ui
