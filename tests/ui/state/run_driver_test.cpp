// The run driver on the virtual clock: approvals, outcomes, blocking,
// retries, cancellation and streamed output, with a scripted executor.

#include "ui/state/run_driver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>

#include "base/text.h"
#include "fixtures/fixtures.h"
#include "flow/executor.h"
#include "flow/scan_step.h"
#include "services/process.h"
#include "ui/run_harness.h"
#include "ui/state/run_controls.h"
#include "ui/state/run_state.h"
#include "ui/state/runs.h"

namespace quenlith::ui {
namespace {

using flow::NodeStatus;
using flow::RunKey;
using flow::StepDone;
using flow::StepFailed;
using quenlith::testing::FakeAnswer;
using quenlith::testing::FakeTools;
using quenlith::testing::RunHarness;
using quenlith::testing::ScriptedExecutor;
using quenlith::testing::test_node;
using quenlith::testing::TestRepo;
using runtime::Millis;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

const std::string kRepo = "/repo/a";

flow::NodeDef titled(flow::NodeDef n) {
  n.title = "Step " + n.id;
  return n;
}

// prep -> gate -> after, and prep -> side (a parallel branch).
flow::FlowDef gated_flow() {
  return flow::FlowDef{"f",
                       "F",
                       {titled(test_node("prep", {})), titled(test_node("gate", {"prep"}, true)),
                        titled(test_node("after", {"gate"})), titled(test_node("side", {"prep"}))}};
}

struct DriverTest : ::testing::Test {
  explicit DriverTest(flow::FlowDef def = gated_flow()) : h({def}) { h.select(kRepo, def.id); }
  // Starts the run and lets its task take its first steps.
  void start() {
    start_run(h.ws);
    h.scheduler.run_ready();
  }
  // Completes the step that is running.
  void finish_step() { ASSERT_TRUE(h.scheduler.run_next_job()); }
  NodeStatus st(const std::string& node) const { return h.status(key, node); }
  const flow::NodeRun& rec(const std::string& node) const { return h.run(key)->nodes.at(node); }

  RunHarness h;
  RunKey key{kRepo, "f", ""};
};

TEST_F(DriverTest, GatedNodeWaitsNotifiesAndRunsOnApproval) {
  start();
  EXPECT_EQ(st("prep"), NodeStatus::Running);
  finish_step();
  EXPECT_EQ(st("prep"), NodeStatus::Done);
  EXPECT_EQ(rec("prep").summary, "prep ok");

  // The gate: its approval is shown and the user is told.
  EXPECT_EQ(st("gate"), NodeStatus::Awaiting);
  EXPECT_EQ(h.ws.selected_node.peek(), "gate");
  EXPECT_THAT(h.notes->shown, ElementsAre(std::pair<std::string, std::string>(
                                  "a needs you", "Step gate is waiting for approval")));
  for (int i = 0; i < 5; ++i) h.scheduler.advance(Millis(120));
  EXPECT_EQ(st("gate"), NodeStatus::Awaiting);
  EXPECT_EQ(h.scheduler.pending_jobs(), 0u);

  // Settings changed while waiting reach the step.
  h.ws.settings.update([](services::LlmConfig& c) { c.ollama_model = "changed"; });
  h.decide(key, "gate", true);
  h.scheduler.advance(Millis(119));
  EXPECT_EQ(st("gate"), NodeStatus::Awaiting);
  h.scheduler.advance(Millis(1));
  EXPECT_EQ(st("gate"), NodeStatus::Running);
  finish_step();
  EXPECT_EQ(st("gate"), NodeStatus::Done);
  EXPECT_EQ(h.exec->calls.back().llm.ollama_model, "changed");
  EXPECT_EQ(h.exec->calls.back().repo, kRepo);

  h.scheduler.run_all_jobs();
  EXPECT_EQ(h.exec->ran(), (std::vector<std::string>{"prep", "gate", "after", "side"}));
  EXPECT_FALSE(h.active(key));
  EXPECT_EQ(h.notes->shown.size(), 1u);
  // The decision stays until a retry removes it.
  EXPECT_EQ(h.run(key)->decisions, (std::map<std::string, bool>{{"gate", true}}));
}

TEST_F(DriverTest, RejectBlocksDependantsWhileOtherBranchesRun) {
  h.notes->in_front = true;
  start();
  finish_step();
  ASSERT_EQ(st("gate"), NodeStatus::Awaiting);
  h.decide(key, "gate", false);
  h.scheduler.advance(Millis(120));
  EXPECT_EQ(st("gate"), NodeStatus::Rejected);
  EXPECT_EQ(rec("gate").summary, "declined \xE2\x80\x94 nothing was run");
  EXPECT_EQ(st("after"), NodeStatus::Blocked);
  h.scheduler.run_all_jobs();
  EXPECT_EQ(st("side"), NodeStatus::Done);
  EXPECT_EQ(h.exec->ran(), (std::vector<std::string>{"prep", "side"}));
  EXPECT_THAT(h.notes->shown, IsEmpty());  // the window was in front
  EXPECT_FALSE(h.active(key));
}

TEST_F(DriverTest, FailureBlocksTransitiveDependantsAndNotifies) {
  // a fails; b and c below it block, side on its own branch still runs.
  flow::FlowDef def{"f",
                    "F",
                    {titled(test_node("a", {})), titled(test_node("b", {"a"})),
                     titled(test_node("c", {"b"})), titled(test_node("side", {}))}};
  RunHarness hh({def});
  hh.select(kRepo, "f");
  const auto remedy = flow::remedy_new("Install gh", "brew", {"install", "gh"});
  hh.exec->script["a"] = [&](const ScriptedExecutor::Call&, const flow::OutputSink& sink) {
    sink("partial output");
    return flow::StepOutcome(StepFailed{"gh: not found\nmore", {remedy}});
  };
  start_run(hh.ws);
  hh.scheduler.run_ready();
  hh.scheduler.run_all_jobs();

  const auto& a = hh.run(key)->nodes.at("a");
  EXPECT_EQ(a.status, NodeStatus::Failed);
  EXPECT_EQ(a.summary, "failed");
  EXPECT_EQ(a.detail, "gh: not found\nmore");
  EXPECT_THAT(a.remedies, ElementsAre(remedy));
  EXPECT_EQ(hh.status(key, "b"), NodeStatus::Blocked);
  EXPECT_EQ(hh.status(key, "c"), NodeStatus::Blocked);
  EXPECT_EQ(hh.status(key, "side"), NodeStatus::Done);
  EXPECT_THAT(hh.notes->shown, ElementsAre(std::pair<std::string, std::string>(
                                   "a failed", "Step a: gh: not found")));
}

TEST_F(DriverTest, OutcomeRecording) {
  // prep skips (nothing to do) and so blocks like a failure; side records
  // artifacts, the later of two names winning, and keeps files it had.
  h.exec->script["prep"] = [](const ScriptedExecutor::Call&, const flow::OutputSink&) {
    return flow::StepOutcome(StepDone{.summary = "nothing", .nothing_to_do = true});
  };
  start();
  finish_step();
  EXPECT_EQ(st("prep"), NodeStatus::Skipped);
  EXPECT_EQ(st("gate"), NodeStatus::Blocked);
  EXPECT_EQ(st("side"), NodeStatus::Blocked);
  EXPECT_EQ(st("after"), NodeStatus::Blocked);
  EXPECT_FALSE(h.active(key));
  EXPECT_THAT(h.notes->shown, IsEmpty());

  flow::FlowDef def{"g", "G", {test_node("one", {}), test_node("two", {"one"})}};
  RunHarness hh({def});
  hh.select(kRepo, "g");
  const flow::FileItem returned{"r.txt", "r.txt", "new", true};
  hh.exec->script["one"] = [&](const ScriptedExecutor::Call&, const flow::OutputSink& sink) {
    sink("streamed");
    return flow::StepOutcome(StepDone{.summary = "s",
                                      .detail = "d",
                                      .artifacts = {{"x", "1"}, {"y", "2"}, {"x", "3"}},
                                      .files = {returned}});
  };
  start_run(hh.ws);
  hh.scheduler.run_ready();
  // A file list shown earlier stays when the step returns none.
  const flow::FileItem shown{"k.txt", "k.txt", "modified", false};
  hh.ws.runs.update([&](Runs& all) { all.begin()->second.nodes["two"].files = {shown}; });
  hh.scheduler.run_all_jobs();
  const RunKey gkey{kRepo, "g", ""};
  const auto* run = hh.run(gkey);
  EXPECT_EQ(run->vars, (std::map<std::string, std::string>{{"x", "3"}, {"y", "2"}}));
  EXPECT_EQ(run->nodes.at("one").detail, "d");  // replaces the streamed output
  EXPECT_THAT(run->nodes.at("one").files, ElementsAre(returned));
  EXPECT_THAT(run->nodes.at("two").files, ElementsAre(shown));
  // The second step saw the first one's artifacts.
  EXPECT_EQ(hh.exec->calls.at(1).state.vars.at("x"), "3");
}

TEST_F(DriverTest, FilesUntickedAtTheApprovalReachTheStep) {
  flow::FlowDef def{
      "c", "C", {test_node("prep", {}), test_node("commit", {"prep"}, true, "commit")}};
  RunHarness hh({def});
  hh.select(kRepo, "c");
  hh.exec->script["prep"] = [](const ScriptedExecutor::Call&, const flow::OutputSink&) {
    return flow::StepOutcome(
        StepDone{.artifacts = {{"commit_paths", flow::nul_joined({"a.txt", "b.txt"})},
                               {"file_notes", "b.txt\tnew"}}});
  };
  const RunKey ckey{kRepo, "c", ""};
  start_run(hh.ws);
  hh.scheduler.run_ready();
  hh.scheduler.run_next_job();
  // The file list is built on a worker before the approval is shown.
  EXPECT_EQ(hh.status(ckey, "commit"), NodeStatus::Pending);
  hh.scheduler.run_next_job();
  ASSERT_EQ(hh.status(ckey, "commit"), NodeStatus::Awaiting);
  const auto& offered = hh.run(ckey)->nodes.at("commit");
  EXPECT_EQ(offered.files, (std::vector<flow::FileItem>{{"a.txt", "a.txt", "modified", true},
                                                        {"b.txt", "b.txt", "new", true}}));
  EXPECT_FALSE(offered.preview.empty());

  auto set_included = [&](const std::string& path, bool on) {
    hh.ws.runs.update([&](Runs& all) {
      for (auto& f : all.at(ckey).nodes.at("commit").files) {
        if (f.path == path) f.included = on;
      }
    });
  };
  set_included("b.txt", false);
  hh.decide(ckey, "commit", true);
  hh.scheduler.advance(Millis(120));
  ASSERT_EQ(hh.status(ckey, "commit"), NodeStatus::Running);
  set_included("a.txt", false);  // too late: the step has its copy
  hh.scheduler.run_next_job();
  const auto& seen = hh.exec->calls.back().state.nodes.at("commit").files;
  EXPECT_EQ(seen, (std::vector<flow::FileItem>{{"a.txt", "a.txt", "modified", true},
                                               {"b.txt", "b.txt", "new", false}}));
}

// The scan's diff view stays live while the commit's list is built on a
// worker: a file left out there meanwhile is left out of the gate and of the
// commit. Real scan and commit steps on a real repository.
TEST(DriverGate, AFileLeftOutWhileTheGatesListIsBuiltStaysOut) {
  TestRepo repo;
  repo.checkout_new("topic");
  repo.write("a.txt", "a\n");
  repo.write("b.txt", "b\n");
  const flow::FlowDef def{"c",
                          "C",
                          {test_node("scan", {}, false, "scan_changes_auto"),
                           test_node("commit", {"scan"}, true, "commit")}};
  RunHarness h({def}, {{repo.dir(), "r"}});
  h.select(repo.path_text(), "c");
  const auto real = [](const ScriptedExecutor::Call& call, const flow::OutputSink& sink) {
    flow::RunState state = call.state;
    state.vars.try_emplace("base", "main");
    state.vars.try_emplace("commit_subject", "feat: a");
    return flow::run_step(call.node, call.repo, call.llm, state, sink);
  };
  h.exec->script["scan"] = real;
  h.exec->script["commit"] = real;
  const RunKey key{repo.path_text(), "c", ""};
  start_run(h.ws);
  h.scheduler.run_ready();
  h.scheduler.run_next_job();  // the scan
  ASSERT_EQ(h.status(key, "scan"), NodeStatus::Done);
  ASSERT_EQ(h.status(key, "commit"), NodeStatus::Pending);  // its list is being built

  toggle_file(h.ws.runs, key, h.run(key)->generation, "scan", "b.txt");
  h.scheduler.run_next_job();  // the list lands
  ASSERT_EQ(h.status(key, "commit"), NodeStatus::Awaiting);
  EXPECT_EQ(h.run(key)->nodes.at("commit").files,
            (std::vector<flow::FileItem>{{"a.txt", "a.txt", "new", true},
                                         {"b.txt", "b.txt", "new", false}}));

  h.decide(key, "commit", true);
  h.scheduler.advance(Millis(120));
  h.scheduler.run_all_jobs();
  ASSERT_EQ(h.status(key, "commit"), NodeStatus::Done) << h.run(key)->nodes.at("commit").detail;
  EXPECT_EQ(repo.git({"show", "--name-only", "--format=", "HEAD"}), "a.txt\n");
  EXPECT_EQ(repo.git({"status", "--porcelain"}), "?? b.txt\n");
}

// The list built for a run that was cancelled and started again meanwhile
// lands nowhere: the new run's approval offers its own.
TEST_F(DriverTest, AFileListBuiltForAnEndedRunIsDropped) {
  flow::FlowDef def{
      "c", "C", {test_node("prep", {}), test_node("commit", {"prep"}, true, "commit")}};
  RunHarness hh({def});
  hh.select(kRepo, "c");
  int calls = 0;
  hh.exec->script["prep"] = [&](const ScriptedExecutor::Call&, const flow::OutputSink&) {
    ++calls;
    return flow::StepOutcome(
        StepDone{.artifacts = {{"commit_paths", calls == 1 ? "old.txt" : "new.txt"}}});
  };
  const RunKey ckey{kRepo, "c", ""};
  start_run(hh.ws);
  hh.scheduler.run_ready();
  hh.scheduler.run_next_job();
  ASSERT_EQ(hh.status(ckey, "commit"), NodeStatus::Pending);
  hh.cancel(ckey);
  start_run(hh.ws);
  hh.scheduler.run_ready();
  hh.scheduler.run_next_job();  // the old run's list
  EXPECT_EQ(hh.status(ckey, "commit"), NodeStatus::Pending);
  const auto& nodes = hh.run(ckey)->nodes;
  EXPECT_TRUE(!nodes.contains("commit") || nodes.at("commit").files.empty());
  hh.scheduler.run_all_jobs();
  ASSERT_EQ(hh.status(ckey, "commit"), NodeStatus::Awaiting);
  EXPECT_EQ(hh.run(ckey)->nodes.at("commit").files,
            (std::vector<flow::FileItem>{{"new.txt", "new.txt", "modified", true}}));
}

TEST_F(DriverTest, RetryWhileTheDriverIsAliveAndAfterItEnded) {
  int prep_calls = 0;
  h.exec->script["prep"] = [&](const ScriptedExecutor::Call&, const flow::OutputSink&) {
    return ++prep_calls == 1 ? flow::StepOutcome(StepFailed{"first try fails", {}})
                             : flow::StepOutcome(StepDone{.summary = "fixed"});
  };
  // side depends on nothing here, so the driver stays busy while prep is retried.
  flow::FlowDef def = gated_flow();
  def.node[3].deps = {};
  RunHarness hh({def});
  hh.select(kRepo, "f");
  hh.exec->script = h.exec->script;
  const auto nodes = quenlith::testing::resolve_all(def);
  start_run(hh.ws);
  hh.scheduler.run_ready();
  hh.scheduler.run_next_job();  // prep fails
  ASSERT_EQ(hh.status(key, "prep"), NodeStatus::Failed);
  EXPECT_EQ(hh.status(key, "gate"), NodeStatus::Blocked);
  ASSERT_EQ(hh.exec->ran().back(), "prep");
  // side is running; the user retries prep meanwhile.
  hh.ws.runs.update([&](Runs& all) { reset_node(all.at(key), "prep", nodes); });
  EXPECT_FALSE(resume_run(hh.ws, nodes, key));  // the live driver picks it up
  hh.scheduler.run_next_job();                  // side done, then prep again
  EXPECT_EQ(hh.status(key, "side"), NodeStatus::Done);
  hh.scheduler.run_next_job();
  EXPECT_EQ(hh.status(key, "prep"), NodeStatus::Done);
  EXPECT_EQ(hh.status(key, "gate"), NodeStatus::Awaiting);

  // Reject, let the run end, then retry: a new driver asks again.
  hh.decide(key, "gate", false);
  hh.scheduler.advance(Millis(120));
  EXPECT_EQ(hh.status(key, "after"), NodeStatus::Blocked);
  EXPECT_FALSE(hh.active(key));
  hh.scheduler.run_all_jobs();  // the refresh after the end
  const auto probes_before = hh.probes->probed.size();
  hh.ws.runs.update([&](Runs& all) { reset_node(all.at(key), "gate", nodes); });
  ASSERT_TRUE(resume_run(hh.ws, nodes, key));
  EXPECT_TRUE(hh.active(key));
  EXPECT_FALSE(resume_run(hh.ws, nodes, key));  // never a second driver
  hh.scheduler.run_ready();
  EXPECT_EQ(hh.status(key, "gate"), NodeStatus::Awaiting);
  EXPECT_EQ(hh.status(key, "after"), NodeStatus::Pending);
  hh.decide(key, "gate", true);
  hh.scheduler.advance(Millis(120));
  hh.scheduler.run_all_jobs();
  EXPECT_EQ(hh.status(key, "after"), NodeStatus::Done);
  EXPECT_FALSE(hh.active(key));
  EXPECT_EQ(hh.probes->probed.size(), probes_before + 1);
  EXPECT_EQ(prep_calls, 2);
}

TEST_F(DriverTest, CancelWhileWaitingLeavesANewRunAlone) {
  start();
  finish_step();
  ASSERT_EQ(st("gate"), NodeStatus::Awaiting);
  const auto old_generation = h.run(key)->generation;
  h.cancel(key);
  // A fresh start under the same key before the old driver looks again.
  start();
  const auto new_generation = h.run(key)->generation;
  EXPECT_NE(new_generation, old_generation);
  EXPECT_EQ(h.ws.active_runs.peek().at(key), new_generation);
  h.scheduler.advance(Millis(120));  // the old driver wakes, sees another run, ends
  EXPECT_EQ(h.ws.active_runs.peek().at(key), new_generation);
  EXPECT_EQ(st("prep"), NodeStatus::Running);
  EXPECT_EQ(st("gate"), NodeStatus::Pending);
  EXPECT_EQ(h.notes->shown.size(), 1u);
  h.scheduler.run_all_jobs();
  EXPECT_EQ(st("gate"), NodeStatus::Awaiting);
  EXPECT_TRUE(h.active(key));
  // Only the new run's driver acts on its approval.
  h.decide(key, "gate", true);
  h.scheduler.advance(Millis(120));
  h.scheduler.run_all_jobs();
  EXPECT_THAT(h.exec->ran(), ElementsAre("prep", "prep", "gate", "after", "side"));
  EXPECT_FALSE(h.active(key));

  // Cancel with no new start: within one poll the driver is gone.
  start();
  h.scheduler.run_all_jobs();
  ASSERT_EQ(st("gate"), NodeStatus::Awaiting);
  h.cancel(key);
  h.scheduler.advance(Millis(120));
  h.scheduler.run_all_jobs();
  EXPECT_EQ(h.run(key), nullptr);
  EXPECT_EQ(h.tasks(), 0u);
  EXPECT_EQ(h.scheduler.pending_timers(), 0u);
}

TEST_F(DriverTest, CancelWhileAStepRunsDropsItsResult) {
  std::uint64_t first_generation = 0;
  h.exec->script["prep"] = [&](const ScriptedExecutor::Call& call, const flow::OutputSink& sink) {
    if (call.state.generation == first_generation) {
      sink("late line");
      return flow::StepOutcome(StepFailed{"late failure", {}});
    }
    return flow::StepOutcome(StepDone{.summary = "second"});
  };
  start();
  first_generation = h.run(key)->generation;
  ASSERT_EQ(st("prep"), NodeStatus::Running);
  h.cancel(key);

  // Cancelled and not started again: the late result is not recorded.
  finish_step();
  EXPECT_EQ(h.run(key), nullptr);
  EXPECT_THAT(h.notes->shown, IsEmpty());
  EXPECT_FALSE(h.active(key));
  h.scheduler.run_all_jobs();  // the refresh after the end

  // Cancelled and started again while the old step still runs.
  start();
  first_generation = h.run(key)->generation;
  h.cancel(key);
  start();
  const auto second = h.run(key)->generation;
  finish_step();  // the old step ends: its line and failure go nowhere
  EXPECT_EQ(h.run(key)->generation, second);
  EXPECT_EQ(st("prep"), NodeStatus::Running);
  EXPECT_EQ(rec("prep").detail, "");
  EXPECT_THAT(h.notes->shown, IsEmpty());
  EXPECT_EQ(h.ws.active_runs.peek().at(key), second);
  finish_step();
  EXPECT_EQ(st("prep"), NodeStatus::Done);
  EXPECT_EQ(rec("prep").summary, "second");
}

TEST_F(DriverTest, StreamedOutputArrivesInOrderInFewWrites) {
  std::size_t flushes = 0;
  std::string detail_mid_step;
  h.exec->script["prep"] = [&](const ScriptedExecutor::Call&, const flow::OutputSink& sink) {
    for (int i = 0; i < 5000; ++i) sink("line " + std::to_string(i));
    // The interface thread catches up while the step still runs.
    flushes = h.scheduler.run_ready();
    detail_mid_step = h.run(key)->nodes.at("prep").detail;
    sink("last");
    return flow::StepOutcome(StepFailed{"exit 1", {}});
  };
  start();
  finish_step();
  EXPECT_EQ(flushes, 1u);
  const auto lines = base::split_lines(detail_mid_step);
  ASSERT_EQ(lines.size(), 5000u);
  for (std::size_t i = 0; i < lines.size(); ++i) ASSERT_EQ(lines[i], "line " + std::to_string(i));
  EXPECT_EQ(rec("prep").detail, "exit 1");  // the error replaces the output
}

TEST_F(DriverTest, OutputIsFlushedAtAPaceAndNoneLandsAfterTheOutcome) {
  std::string first_flush, while_waiting, after_interval;
  h.exec->script["prep"] = [&](const ScriptedExecutor::Call&, const flow::OutputSink& sink) {
    sink("one");
    h.scheduler.run_ready();
    first_flush = rec("prep").detail;
    sink("two");
    sink("three");
    h.scheduler.run_ready();
    while_waiting = rec("prep").detail;
    h.scheduler.advance(kOutputFlushInterval);
    after_interval = rec("prep").detail;
    sink("late");  // its flush would come after the outcome
    return flow::StepOutcome(StepDone{.summary = "ok", .detail = "final"});
  };
  start();
  finish_step();
  h.scheduler.advance(kOutputFlushInterval);
  EXPECT_EQ(first_flush, "one");
  EXPECT_EQ(while_waiting, "one");
  EXPECT_EQ(after_interval, "one\ntwo\nthree");
  EXPECT_EQ(rec("prep").detail, "final");
}

TEST_F(DriverTest, AShortenedLongLineStaysInTheLiveLog) {
  // One line of 100,008 bytes, then a short one, through the runner that
  // script steps use: the long line comes as its start and end around a note.
  std::string live;
  h.exec->script["prep"] = [&](const ScriptedExecutor::Call&, const flow::OutputSink& sink) {
    const auto out = services::run_streamed(
        "sh", {"-c", "printf START; head -c 100000 /dev/zero | tr '\\0' x; printf 'END\\nnext\\n'"},
        std::nullopt, "", sink);
    EXPECT_TRUE(out.ok);
    h.scheduler.run_ready();
    live = rec("prep").detail;
    return flow::StepOutcome(StepDone{.summary = "ok"});
  };
  start();
  finish_step();
  EXPECT_THAT(live, ::testing::StartsWith("STARTxxx"));
  EXPECT_THAT(live, HasSubstr("x[\xE2\x80\xA6"
                              "40008 bytes dropped\xE2\x80\xA6]x"));
  EXPECT_THAT(live, ::testing::EndsWith("xxxEND\nnext"));
}

TEST_F(DriverTest, AHeldUpInterfaceKeepsOnlyTheNewestLinesAndCountsTheRest) {
  // 300,000 lines of 100 bytes (30 MB) while the interface thread gets no
  // turn: what waits for it stays within the log's size.
  const int printed = 300000;
  auto line = [](int i) {
    std::string s = "line " + std::to_string(i) + " ";
    s.resize(99, '.');
    return s;
  };
  std::string live;
  h.exec->script["prep"] = [&](const ScriptedExecutor::Call&, const flow::OutputSink& sink) {
    for (int i = 0; i < printed; ++i) sink(line(i));
    h.scheduler.run_ready();
    live = rec("prep").detail;
    return flow::StepOutcome(StepDone{.summary = "ok"});
  };
  start();
  finish_step();
  const auto lines = base::split_lines(live);
  ASSERT_GT(lines.size(), 1u);
  std::size_t dropped = 0;
  ASSERT_EQ(
      std::sscanf(lines.front().c_str(), "[\xE2\x80\xA6%zu lines dropped\xE2\x80\xA6]", &dropped),
      1)
      << lines.front();
  // The note, then every line that waited, the last one printed last.
  const std::size_t waited = lines.size() - 1;
  EXPECT_EQ(dropped + waited, static_cast<std::size_t>(printed));
  EXPECT_LE(waited * 100, kLiveOutputTail);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    ASSERT_EQ(lines[i], line(static_cast<int>(dropped + i - 1)));
  }
}

TEST_F(DriverTest, FollowsTheRunOnlyWhileItIsShown) {
  start();
  EXPECT_EQ(h.ws.selected_node.peek(), "prep");
  h.ws.selected_pr.set("12");  // the user looks at another run of this flow
  finish_step();
  EXPECT_EQ(h.ws.selected_node.peek(), "prep");
}

TEST(ReviewDiff, PullRequestDiffPreRead) {
  struct Case {
    const char* name;
    std::string base, head;
    FakeAnswer diff;
    std::vector<std::vector<std::string>> git_calls;
    std::string review;
  };
  const std::string patch = "diff --git a/x b/x\n+y\n";
  const std::vector<Case> cases = {
      {"both branches",
       "main",
       "feat",
       FakeAnswer{patch},
       {{"fetch", "origin", "main", "feat"},
        {"-c", "core.quotePath=true", "diff", "--no-color", "--no-ext-diff", "--src-prefix=a/",
         "--dst-prefix=b/", "origin/main...origin/feat", "--unified=3"}},
       patch},
      {"diff fails",
       "main",
       "feat",
       FakeAnswer{"", "bad revision", 128},
       {{"fetch", "origin", "main", "feat"},
        {"-c", "core.quotePath=true", "diff", "--no-color", "--no-ext-diff", "--src-prefix=a/",
         "--dst-prefix=b/", "origin/main...origin/feat", "--unified=3"}},
       ""},
      {"only white space",
       "main",
       "feat",
       FakeAnswer{" \n\t\n"},
       {{"fetch", "origin", "main", "feat"},
        {"-c", "core.quotePath=true", "diff", "--no-color", "--no-ext-diff", "--src-prefix=a/",
         "--dst-prefix=b/", "origin/main...origin/feat", "--unified=3"}},
       ""},
      {"no base", "", "feat", FakeAnswer{patch}, {}, ""},
      {"no head", "main", "", FakeAnswer{patch}, {}, ""},
      {"base read as an option", "--upload-pack=touch x", "feat", FakeAnswer{patch}, {}, ""},
      {"head read as an option", "main", "-o", FakeAnswer{patch}, {}, ""},
  };
  quenlith::testing::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTools tools;
    tools.on("git", {"-c", "core.quotePath=true", "diff"}, c.diff).otherwise("git", FakeAnswer{});
    EXPECT_EQ(pr_review_diff(dir.path().string(), c.base, c.head), c.review);
    EXPECT_EQ(tools.argv("git"), c.git_calls);
  }
}

TEST(ReviewDiff, GatedPullRequestDiffReadsTheBranchesAnEarlierStepFound) {
  // find hands over the branches (or not); diff stops for approval.
  const flow::FlowDef def{
      "r", "R", {test_node("find", {}), test_node("diff", {"find"}, true, "pr_diff")}};
  const std::string patch = "diff --git a/x b/x\n+y\n";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> found;
    std::vector<std::vector<std::string>> git_calls;
    std::string review;
  };
  const std::vector<Case> cases = {
      {"both branches",
       {{"pr_base", "main"}, {"pr_head", "feat"}},
       {{"fetch", "origin", "main", "feat"},
        {"-c", "core.quotePath=true", "diff", "--no-color", "--no-ext-diff", "--src-prefix=a/",
         "--dst-prefix=b/", "origin/main...origin/feat", "--unified=3"}},
       patch},
      {"no base: nothing runs before the approval", {{"pr_head", "feat"}}, {}, ""},
  };
  quenlith::testing::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTools tools;
    tools.on("git", {"-c", "core.quotePath=true", "diff"}, FakeAnswer{patch})
        .otherwise("git", FakeAnswer{});
    RunHarness h({def}, {{dir.path(), "d"}});
    h.select(dir.path().string(), "r");
    h.exec->script["find"] = [&](const ScriptedExecutor::Call&, const flow::OutputSink&) {
      return flow::StepOutcome(StepDone{.artifacts = c.found});
    };
    const RunKey key{dir.path().string(), "r", ""};
    start_run(h.ws);
    h.scheduler.run_ready();
    h.scheduler.run_all_jobs();
    ASSERT_EQ(h.status(key, "diff"), NodeStatus::Awaiting);
    const auto& node = h.run(key)->nodes.at("diff");
    EXPECT_EQ(node.review_diff, c.review);
    EXPECT_THAT(node.preview, HasSubstr("git fetch origin"));
    EXPECT_EQ(tools.argv("git"), c.git_calls);
  }
}

TEST(ReviewDiff, GatedScanShowsTheWorkingTreeDiff) {
  TestRepo repo;
  flow::FlowDef def{"s", "S", {test_node("scan", {}, true, "scan_changes")}};
  RunHarness h({def});
  h.select(repo.path_text(), "s");
  const RunKey key{repo.path_text(), "s", ""};

  // Clean: no diff to review, the preview is shown instead.
  start_run(h.ws);
  h.scheduler.run_ready();
  h.scheduler.run_next_job();  // the pre-read
  ASSERT_EQ(h.status(key, "scan"), NodeStatus::Awaiting);
  EXPECT_EQ(h.run(key)->nodes.at("scan").review_diff, "");
  EXPECT_FALSE(h.run(key)->nodes.at("scan").preview.empty());
  h.cancel(key);
  h.scheduler.advance(Millis(120));
  h.scheduler.run_all_jobs();  // the refresh after the end

  repo.write("README.md", "changed\n");
  repo.write("new.txt", "fresh\n");
  start_run(h.ws);
  h.scheduler.run_ready();
  // The pre-read runs on a worker; the node is still pending meanwhile.
  EXPECT_EQ(h.status(key, "scan"), NodeStatus::Pending);
  h.scheduler.run_next_job();
  const std::string diff = h.run(key)->nodes.at("scan").review_diff;
  EXPECT_THAT(diff, HasSubstr("+changed\n"));
  EXPECT_THAT(diff, HasSubstr("+fresh\n"));
  EXPECT_EQ(repo.git({"diff", "--cached", "--name-only"}), "");  // the index is untouched
}

TEST(ReviewDiff, CancelDuringThePreReadWritesNothing) {
  TestRepo repo;
  repo.write("README.md", "changed\n");
  flow::FlowDef def{"s", "S", {test_node("scan", {}, true, "scan_changes")}};
  RunHarness h({def});
  h.select(repo.path_text(), "s");
  const RunKey key{repo.path_text(), "s", ""};
  start_run(h.ws);
  h.scheduler.run_ready();
  h.cancel(key);
  h.scheduler.run_all_jobs();
  EXPECT_EQ(h.run(key), nullptr);
  EXPECT_THAT(h.notes->shown, IsEmpty());
}

}  // namespace
}  // namespace quenlith::ui
