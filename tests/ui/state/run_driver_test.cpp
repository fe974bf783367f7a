// The run driver on the virtual clock: approvals, outcomes, blocking,
// retries, cancellation and streamed output, with a scripted executor.

#include "ui/state/run_driver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "base/text.h"
#include "fixtures/fixtures.h"
#include "fixtures/model_server.h"
#include "flow/commit_steps.h"
#include "flow/executor.h"
#include "flow/review.h"
#include "flow/scan_step.h"
#include "services/process.h"
#include "services/store.h"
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
using quenlith::testing::ModelServer;
using quenlith::testing::RunHarness;
using quenlith::testing::ScriptedExecutor;
using quenlith::testing::test_node;
using quenlith::testing::TestRepo;
using runtime::Millis;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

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
  void start() { h.start(); }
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
  hh.start();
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
  hh.start();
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
  hh.start();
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
  h.start();
  h.scheduler.run_next_job();  // the scan
  ASSERT_EQ(h.status(key, "scan"), NodeStatus::Done);
  ASSERT_EQ(h.status(key, "commit"), NodeStatus::Pending);  // its list is being built

  toggle_file(h.ws.runs, key, h.run(key)->generation, "scan", "b.txt");
  h.scheduler.run_next_job();  // the list lands
  ASSERT_EQ(h.status(key, "commit"), NodeStatus::Awaiting);
  // Each row also carries what the scan showed of it.
  auto files = h.run(key)->nodes.at("commit").files;
  for (auto& f : files) {
    EXPECT_THAT(f.shown, ::testing::StartsWith("100644 ")) << f.path;
    f.shown.clear();
  }
  EXPECT_EQ(files, (std::vector<flow::FileItem>{{"a.txt", "a.txt", "new", true},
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
  hh.start();
  hh.scheduler.run_next_job();
  ASSERT_EQ(hh.status(ckey, "commit"), NodeStatus::Pending);
  hh.cancel(ckey);
  hh.start();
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
  hh.start();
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
  start_run(h.ws);
  h.scheduler.run_ready();
  const auto second = h.run(key)->generation;
  finish_step();  // the old step ends: its line and failure go nowhere
  EXPECT_EQ(h.run(key)->generation, second);
  EXPECT_EQ(rec("prep").detail, "");
  finish_step();  // settings.json: the new run begins
  EXPECT_EQ(st("prep"), NodeStatus::Running);
  EXPECT_THAT(h.notes->shown, IsEmpty());
  EXPECT_EQ(h.ws.active_runs.peek().at(key), second);
  finish_step();  // the refresh after the old run's end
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

// A gate that fails or is rejected keeps the pane while the parallel branch
// starts; once the user looks elsewhere, the pane follows again.
TEST(DriverFollow, AFailedOrRejectedNodeKeepsThePaneUntilTheUserMovesIt) {
  for (const bool reject : {false, true}) {
    SCOPED_TRACE(reject ? "rejected" : "failed");
    RunHarness h({gated_flow()});
    h.select(kRepo, "f");
    const RunKey key{kRepo, "f", ""};
    h.exec->script["gate"] = [](const ScriptedExecutor::Call&, const flow::OutputSink&) {
      return flow::StepOutcome(StepFailed{"boom", {}});
    };
    h.start();
    ASSERT_TRUE(h.scheduler.run_next_job());  // prep
    ASSERT_EQ(h.status(key, "gate"), NodeStatus::Awaiting);
    h.decide(key, "gate", !reject);
    h.scheduler.advance(Millis(120));
    if (!reject) {
      ASSERT_TRUE(h.scheduler.run_next_job());  // the gate's step
    }
    ASSERT_EQ(h.status(key, "gate"), reject ? NodeStatus::Rejected : NodeStatus::Failed);
    // "side" runs now; the pane stays on the gate.
    EXPECT_EQ(h.status(key, "side"), NodeStatus::Running);
    EXPECT_EQ(h.ws.selected_node.peek(), "gate");
    h.scheduler.run_all_jobs();
    EXPECT_EQ(h.status(key, "side"), NodeStatus::Done);
    EXPECT_EQ(h.ws.selected_node.peek(), "gate");

    // A retry: the gate is pending again, and the pane follows the run.
    h.ws.selected_node.set("prep");
    retry_node(h.ws, quenlith::testing::resolve_all(gated_flow()), key, h.run(key)->generation,
               "gate");
    h.scheduler.run_ready();
    EXPECT_EQ(h.status(key, "gate"), NodeStatus::Awaiting);
    EXPECT_EQ(h.ws.selected_node.peek(), "gate");
  }
}

// A step that moves the repository to another branch: the head and the
// sidebar (the repository's status) show the new branch while the run goes
// on, not only once it has ended.
TEST(DriverBranch, TheHeadFollowsAStepThatChangesTheBranch) {
  const struct {
    const char* step;
    bool moves;
  } cases[] = {
      {"commit", true},     {"sync", true},  {"merge", true},
      {"run_script", true}, {"push", false}, {"draft_commit", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    const flow::FlowDef def{
        "f", "F", {test_node("step", {}, false, c.step), test_node("gate", {"step"}, true)}};
    RunHarness h({def});
    h.select(kRepo, "f");
    services::RepoStatus before;
    before.branch = "main";
    before.changed_files = 2;
    h.probes->statuses[kRepo] = before;
    h.ws.repo_status.set({{kRepo, before}});
    h.exec->script["step"] = [&h](const ScriptedExecutor::Call&, const flow::OutputSink&) {
      // What git does: the repository is on the topic branch from now on.
      std::lock_guard lock(h.probes->mu);
      h.probes->statuses[kRepo].branch = "feat/notes-142932";
      return flow::StepOutcome(StepDone{.summary = "moved"});
    };

    h.start();
    while (h.status({kRepo, "f", ""}, "gate") != NodeStatus::Awaiting) {
      ASSERT_TRUE(h.scheduler.run_next_job());
    }
    ASSERT_TRUE(h.active({kRepo, "f", ""}));
    const services::RepoStatus& now = h.ws.repo_status.peek().at(kRepo);
    EXPECT_EQ(now.branch, c.moves ? "feat/notes-142932" : "main");
    // Only the branch is read again; the rest waits for the probe at the end.
    EXPECT_EQ(now.changed_files, 2u);
    EXPECT_TRUE(h.probes->probed.empty());
    EXPECT_EQ(h.probes->branch_reads.size(), c.moves ? 1u : 0u);
  }
}

// A taken branch name is moved aside by the time of day: the approval and
// the commit name the same branch, however long the approval waits.
TEST(DriverGate, TheCommitMakesTheBranchItsApprovalNamed) {
  TestRepo repo;
  repo.branch("feat/x");
  repo.write("a.txt", "a\n");
  std::atomic<int> second{5};
  flow::set_local_clock([&second] {
    std::tm tm{};
    tm.tm_hour = 14;
    tm.tm_min = 30;
    tm.tm_sec = second.load();
    return tm;
  });
  const flow::FlowDef def{"c", "C", {test_node("commit", {}, true, "commit")}};
  RunHarness h({def});
  h.select(repo.path_text(), "c");
  h.exec->script["commit"] = [](const ScriptedExecutor::Call& call, const flow::OutputSink&) {
    return flow::run_commit(call.repo, call.state, call.node.id);
  };
  const RunKey key{repo.path_text(), "c", ""};
  start_run(h.ws);
  h.ws.runs.update([&](auto& runs) {
    auto& vars = runs.at(key).vars;
    vars["branch"] = "main";
    vars["base"] = "main";
    vars["branch_name"] = "feat/x";
    vars["commit_subject"] = "add a";
    vars["commit_paths"] = std::string("a.txt") + '\0';
  });
  h.scheduler.run_ready();
  h.scheduler.run_next_job();  // settings.json
  h.scheduler.run_next_job();  // the gate's file list and preview
  ASSERT_EQ(h.status(key, "commit"), NodeStatus::Awaiting);
  EXPECT_EQ(base::split_lines(h.run(key)->nodes.at("commit").preview).front(),
            "git checkout -b feat/x-143005");

  second = 47;  // the user approves later
  h.decide(key, "commit", true);
  h.scheduler.advance(Millis(120));
  h.scheduler.run_next_job();  // the step
  h.scheduler.run_ready();
  flow::set_local_clock({});
  ASSERT_EQ(h.status(key, "commit"), NodeStatus::Done) << h.run(key)->nodes.at("commit").detail;
  EXPECT_EQ(repo.current_branch(), "feat/x-143005");
  EXPECT_EQ(h.run(key)->vars.at("work_branch"), "feat/x-143005");
}

// The scan could only refuse a repository with no commit yet: it says so
// before its approval asks anything, and nothing runs.
TEST(DriverGate, ARepositoryWithNoCommitStopsAtTheScanBeforeAsking) {
  TestRepo repo({.with_origin = false, .initial_commit = false});
  repo.write("a.txt", "a\n");
  const flow::FlowDef def{
      "s", "S", {test_node("scan", {}, true, "scan_changes"), test_node("after", {"scan"})}};
  RunHarness h({def});
  h.select(repo.path_text(), "s");
  const RunKey key{repo.path_text(), "s", ""};
  h.start();
  h.scheduler.run_next_job();  // the gate's reading
  h.scheduler.run_ready();
  EXPECT_EQ(h.status(key, "scan"), NodeStatus::Failed);
  EXPECT_EQ(h.run(key)->nodes.at("scan").detail, flow::kNoCommitsYet);
  EXPECT_EQ(h.status(key, "after"), NodeStatus::Blocked);
  EXPECT_THAT(h.exec->ran(), IsEmpty());
  for (const auto& [title, body] : h.notes->shown) {
    EXPECT_THAT(body, Not(HasSubstr("waiting for approval")));
  }
}

// A script's approval says where it runs also in a flow that read no branch.
TEST(DriverGate, AScriptsApprovalSaysWhereItRunsWithoutAScan) {
  const flow::FlowDef def{"r", "R", {test_node("script", {}, true)}};
  RunHarness h({def});
  h.select(kRepo, "r");
  const RunKey key{kRepo, "r", ""};
  h.start();
  ASSERT_EQ(h.status(key, "script"), NodeStatus::Awaiting);
  EXPECT_TRUE(
      base::ends_with(h.run(key)->nodes.at("script").preview, "\n\nin the repository /repo/a"))
      << h.run(key)->nodes.at("script").preview;
}

TEST(ReviewDiff, PullRequestDiffPreRead) {
  struct Case {
    const char* name;
    std::string base, head;
    FakeAnswer head_sha, diff;
    std::vector<std::vector<std::string>> git_calls;
    ShownDiff review;
  };
  const std::string patch = "diff --git a/x b/x\n+y\n";
  const std::string sha = "0a1b2c3d4e5f60718293a4b5c6d7e8f901234567";
  const std::vector<std::string> fetch = {"fetch", "origin",
                                          "+refs/heads/main:refs/remotes/origin/main",
                                          "+refs/heads/feat:refs/remotes/origin/feat"};
  const std::vector<std::string> rev_parse = {"rev-parse", "--verify", "--quiet",
                                              "refs/remotes/origin/feat"};
  // The diff of the fetched head commit, not of the branch, which may move.
  const std::vector<std::string> diff = {"-c",
                                         "core.quotePath=true",
                                         "diff",
                                         "--no-color",
                                         "--no-ext-diff",
                                         "--no-textconv",
                                         "--src-prefix=a/",
                                         "--dst-prefix=b/",
                                         "refs/remotes/origin/main..." + sha,
                                         "--unified=3"};
  const std::vector<Case> cases = {
      {"both branches",
       "main",
       "feat",
       FakeAnswer{sha + "\n"},
       FakeAnswer{patch},
       {fetch, rev_parse, diff},
       {patch, sha}},
      {"no head fetched",
       "main",
       "feat",
       FakeAnswer{"", "", 1},
       FakeAnswer{patch},
       {fetch, rev_parse},
       {}},
      {"diff fails",
       "main",
       "feat",
       FakeAnswer{sha + "\n"},
       FakeAnswer{"", "bad revision", 128},
       {fetch, rev_parse, diff},
       {}},
      {"only white space",
       "main",
       "feat",
       FakeAnswer{sha + "\n"},
       FakeAnswer{" \n\t\n"},
       {fetch, rev_parse, diff},
       {}},
      {"no base", "", "feat", FakeAnswer{sha}, FakeAnswer{patch}, {}, {}},
      {"no head", "main", "", FakeAnswer{sha}, FakeAnswer{patch}, {}, {}},
      {"base read as an option",
       "--upload-pack=touch x",
       "feat",
       FakeAnswer{sha},
       FakeAnswer{patch},
       {},
       {}},
      {"head read as an option", "main", "-o", FakeAnswer{sha}, FakeAnswer{patch}, {}, {}},
  };
  quenlith::testing::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTools tools;
    tools.on("git", {"rev-parse"}, c.head_sha)
        .on("git", {"-c", "core.quotePath=true", "diff"}, c.diff)
        .otherwise("git", FakeAnswer{});
    EXPECT_EQ(pr_review_diff(dir.path().string(), c.base, c.head), c.review);
    EXPECT_EQ(tools.argv("git"), c.git_calls);
  }
}

// A clone of one branch has no place for the head unless the fetch names it:
// the approval shows the head origin has now, not one fetched by hand before.
TEST(ReviewDiff, AOneBranchCloneShowsTheHeadOriginHasNow) {
  quenlith::testing::TestRepo upstream;
  upstream.checkout_new("feat");
  upstream.commit_file("first.txt", "first\n", "first");
  upstream.push("feat");
  quenlith::testing::TempDir dir;
  const std::string clone = (dir.path() / "clone").string();
  quenlith::testing::sh(dir.path(), {"git", "clone", "-q", "--single-branch", "--branch", "main",
                                     upstream.origin().string(), clone});
  quenlith::testing::sh(clone, {"git", "fetch", "-q", "origin", "feat:refs/remotes/origin/feat"});
  upstream.commit_file("second.txt", "second\n", "second");
  upstream.push("feat");

  const ShownDiff shown = pr_review_diff(clone, "main", "feat");
  EXPECT_EQ(shown.head_sha, upstream.head_sha());
  EXPECT_TRUE(base::contains(shown.diff, "+second")) << shown.diff;
}

TEST(ReviewDiff, GatedPullRequestDiffReadsTheBranchesAnEarlierStepFound) {
  // find hands over the branches (or not); diff stops for approval.
  const flow::FlowDef def{
      "r", "R", {test_node("find", {}), test_node("diff", {"find"}, true, "pr_diff")}};
  const std::string patch = "diff --git a/x b/x\n+y\n";
  const std::string sha = "0a1b2c3d4e5f60718293a4b5c6d7e8f901234567";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> found;
    std::vector<std::vector<std::string>> git_calls;
    std::string review;
    std::string shown_head;  // the run variable the step takes its commit from
  };
  const std::vector<Case> cases = {
      {"both branches",
       {{"pr_base", "main"}, {"pr_head", "feat"}},
       {{"fetch", "origin", "+refs/heads/main:refs/remotes/origin/main",
         "+refs/heads/feat:refs/remotes/origin/feat"},
        {"rev-parse", "--verify", "--quiet", "refs/remotes/origin/feat"},
        {"-c", "core.quotePath=true", "diff", "--no-color", "--no-ext-diff", "--no-textconv",
         "--src-prefix=a/", "--dst-prefix=b/", "refs/remotes/origin/main..." + sha, "--unified=3"}},
       patch,
       sha},
      // A head shown before (a rejected approval) is not taken for this one.
      {"no base: nothing runs before the approval",
       {{"pr_head", "feat"}, {flow::kShownPrHead, "ffff"}},
       {},
       "",
       ""},
  };
  quenlith::testing::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTools tools;
    tools.on("git", {"rev-parse"}, FakeAnswer{sha + "\n"})
        .on("git", {"-c", "core.quotePath=true", "diff"}, FakeAnswer{patch})
        .otherwise("git", FakeAnswer{});
    RunHarness h({def}, {{dir.path(), "d"}});
    h.select(dir.path().string(), "r");
    h.exec->script["find"] = [&](const ScriptedExecutor::Call&, const flow::OutputSink&) {
      return flow::StepOutcome(StepDone{.artifacts = c.found});
    };
    const RunKey key{dir.path().string(), "r", ""};
    h.start();
    h.scheduler.run_all_jobs();
    ASSERT_EQ(h.status(key, "diff"), NodeStatus::Awaiting);
    const auto& node = h.run(key)->nodes.at("diff");
    EXPECT_EQ(node.review_diff, c.review);
    EXPECT_THAT(node.preview, HasSubstr("git fetch origin"));
    EXPECT_EQ(tools.argv("git"), c.git_calls);
    EXPECT_EQ(flow::run_var(*h.run(key), flow::kShownPrHead), c.shown_head);
  }
}

TEST(ReviewDiff, GatedScanShowsTheWorkingTreeDiff) {
  TestRepo repo;
  flow::FlowDef def{"s", "S", {test_node("scan", {}, true, "scan_changes")}};
  RunHarness h({def});
  h.select(repo.path_text(), "s");
  const RunKey key{repo.path_text(), "s", ""};

  // Clean: no diff to review, the preview is shown instead.
  h.start();
  h.scheduler.run_next_job();  // the pre-read
  ASSERT_EQ(h.status(key, "scan"), NodeStatus::Awaiting);
  EXPECT_EQ(h.run(key)->nodes.at("scan").review_diff, "");
  EXPECT_FALSE(h.run(key)->nodes.at("scan").preview.empty());
  h.cancel(key);
  h.scheduler.advance(Millis(120));
  h.scheduler.run_all_jobs();  // the refresh after the end

  repo.write("README.md", "changed\n");
  repo.write("new.txt", "fresh\n");
  h.start();
  // The pre-read runs on a worker; the node is still pending meanwhile.
  EXPECT_EQ(h.status(key, "scan"), NodeStatus::Pending);
  h.scheduler.run_next_job();
  const std::string diff = h.run(key)->nodes.at("scan").review_diff;
  EXPECT_THAT(diff, HasSubstr("+changed\n"));
  EXPECT_THAT(diff, HasSubstr("+fresh\n"));
  EXPECT_EQ(repo.git({"diff", "--cached", "--name-only"}), "");  // the index is untouched
}

// The scan's approval and the scan share one reading of the new files while
// the tree holds what it read; a file changed during the approval is read
// again, so the step hands on what the tree holds.
TEST(ReviewDiff, TheScanTakesTheDiffItsApprovalShowedWhileTheTreeHoldsIt) {
  std::vector<std::unique_ptr<TestRepo>> repos;
  for (int i = 0; i < 2; ++i) {
    auto& repo = *repos.emplace_back(std::make_unique<TestRepo>());
    repo.write("README.md", "changed\n");
    repo.write("gen/a.txt", "a\n");
    repo.write("gen/b.txt", "b\n");
  }
  // Files this fresh could change again unseen by their times.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  for (const bool edited : {false, true}) {
    SCOPED_TRACE(edited ? "a new file edited at the approval" : "unchanged");
    const TestRepo& repo = *repos[edited ? 1 : 0];
    flow::FlowDef def{"s", "S", {test_node("scan", {}, true, "scan_changes")}};
    RunHarness h({def});
    h.select(repo.path_text(), "s");
    h.exec->script["scan"] = [](const ScriptedExecutor::Call& call, const flow::OutputSink&) {
      return flow::run_scan_changes(call.repo, call.state);
    };
    const RunKey key{repo.path_text(), "s", ""};
    FakeTools tools;
    tools.pass_through("git");
    const auto marks = [&] {
      std::size_t n = 0;
      for (const auto& argv : tools.argv("git")) {
        // Each way of diffing the new files: together, or one by one.
        n += std::count(argv.begin(), argv.end(), "--intent-to-add") +
             std::count(argv.begin(), argv.end(), "--no-index");
      }
      return n;
    };

    h.start();
    h.scheduler.run_next_job();  // the pre-read
    ASSERT_EQ(h.status(key, "scan"), NodeStatus::Awaiting);
    const std::string shown = h.run(key)->nodes.at("scan").review_diff;
    EXPECT_THAT(shown, HasSubstr("+a\n"));
    EXPECT_EQ(marks(), 1u);
    if (edited) repo.write("gen/a.txt", "A, written while the approval waited\n");

    h.decide(key, "scan", true);
    h.scheduler.advance(Millis(120));
    h.scheduler.run_next_job();  // the step
    h.scheduler.run_ready();
    ASSERT_EQ(h.status(key, "scan"), NodeStatus::Done);
    const std::string handed_on = h.run(key)->vars.at("diff");
    EXPECT_EQ(marks(), edited ? 2u : 1u);
    if (edited) {
      EXPECT_THAT(handed_on, HasSubstr("+A, written while the approval waited\n"));
    } else {
      EXPECT_EQ(handed_on, shown);
    }
  }
}

TEST(ReviewDiff, CancelDuringThePreReadWritesNothing) {
  TestRepo repo;
  repo.write("README.md", "changed\n");
  flow::FlowDef def{"s", "S", {test_node("scan", {}, true, "scan_changes")}};
  RunHarness h({def});
  h.select(repo.path_text(), "s");
  const RunKey key{repo.path_text(), "s", ""};
  h.start();
  h.cancel(key);
  h.scheduler.run_all_jobs();
  EXPECT_EQ(h.run(key), nullptr);
  EXPECT_THAT(h.notes->shown, IsEmpty());
}

// --- the review flow on a real origin ---------------------------------------------

// find the pull request -> its diff (stops for approval) -> the model's review
// -> the merge (stops for approval), every step the real one, in a repository
// on the pull request's branch with a bare origin, a fake gh that does on
// origin what the forge does, and the loopback model server.
struct ReviewRun {
  // With `checks`, the checks are read too, before the diff, as the shipped
  // flow reads them.
  explicit ReviewRun(bool checks = false) : h({flow_def(checks)}, {{repo.dir(), "r"}}) {
    repo.checkout_new("feature");
    seen = repo.commit_file("seen.txt", "seen\n", "what the user reviews");
    repo.push("feature");
    const std::string origin = "'" + repo.origin().string() + "'";
    const std::string forge = "'" + forge_side.path().string() + "'";
    // gh's side. "pr merge" with --match-head-commit refuses any other head,
    // as the forge does; it squashes the head onto main (main stays where the
    // branch left it here) and, with --delete-branch, deletes the branch on
    // origin and the local one, leaving it first when it is checked out.
    tools.otherwise(
        "gh",
        {.script =
             "o=" + origin + "; f=" + forge +
             "\n"
             // The base is main until the test edits the pull request; the
             // checks are of the branch's head unless CI still reports on an
             // older commit.
             "base=$(cat $f/base 2>/dev/null || echo main)\n"
             "case \"$1 $2 $5\" in\n"
             "'pr view '*statusCheckRollup*)\n"
             "  sha=$(cat $f/checks_head 2>/dev/null || git -C $o rev-parse refs/heads/feature)\n"
             "  echo "
             "'{\"mergeable\":\"MERGEABLE\",\"mergeStateStatus\":\"CLEAN\",\"headRefOid\":\"'$sha'"
             "\",'"
             "'\"statusCheckRollup\":[{\"name\":\"build\",\"status\":\"COMPLETED\",\"conclusion\":"
             "\"SUCCESS\"}]}' ;;\n"
             // Open until merged; then merged, with its commit and head.
             "'pr view '*mergeCommit*)\n"
             "  if [ -s $f/merged ]; then read -r c head < $f/merged\n"
             "    echo '{\"baseRefName\":\"'$base'\",\"headRefOid\":\"'$head'\",\"mergeCommit\":"
             "{\"oid\":\"'$c'\"},\"mergeStateStatus\":\"UNKNOWN\",\"mergeable\":\"UNKNOWN\","
             "\"state\":\"MERGED\"}'\n"
             "  else echo '{\"baseRefName\":\"'$base'\",\"headRefOid\":\"'$(git -C $o rev-parse "
             "refs/heads/feature)'\",\"mergeCommit\":null,\"mergeStateStatus\":\"CLEAN\","
             "\"mergeable\":\"MERGEABLE\",\"state\":\"OPEN\"}'; fi ;;\n"
             "'api graphql'*)\n"
             "  echo '{\"data\":{\"repository\":{\"pullRequest\":{\"isInMergeQueue\":false,"
             "\"autoMergeRequest\":null}}}}' ;;\n"
             "'pr view '*)\n"
             "  echo '{\"number\":7,\"title\":\"Feature\",\"url\":\"https://github.com/o/"
             "r/pull/"
             "7\",\"state\":\"OPEN\",\"baseRefName\":\"'$base'\",\"headRefName\":\"feature\","
             "\"isDraft\":false}' ;;\n"
             "'pr merge'*)\n"
             "  match=; del=\n"
             "  shift 3\n"
             "  while [ $# -gt 0 ]; do\n"
             "    case \"$1\" in --match-head-commit) match=$2; shift ;; --delete-branch) del=1 "
             ";; esac\n"
             "    shift\n"
             "  done\n"
             "  head=$(git -C $o rev-parse refs/heads/feature) || exit 1\n"
             "  if [ -n \"$match\" ] && [ \"$match\" != \"$head\" ]; then\n"
             "    echo 'GraphQL: Head branch was modified. Review and try the merge again. "
             "(mergePullRequest)' >&2\n"
             "    exit 1\n"
             "  fi\n"
             "  c=$(git -C $o commit-tree \"$head^{tree}\" -p refs/heads/main -m 'Feature (#7)') "
             "|| exit 1\n"
             "  git -C $o update-ref refs/heads/main \"$c\" || exit 1\n"
             "  echo \"$c $head\" > $f/merged\n"
             "  if [ -n \"$del\" ]; then\n"
             "    git -C $o update-ref -d refs/heads/feature || exit 1\n"
             "    if [ \"$(git branch --show-current)\" = feature ]; then git checkout -q main || "
             "exit 1; fi\n"
             "    git branch -q -D feature || exit 1\n"
             "  fi\n"
             "  ;;\n"
             "*) exit 1 ;;\n"
             "esac\n"});
    model.answer("POST", "/api/chat",
                 ModelServer::ollama_chat(
                     R"({"verdict":"looks_safe","summary":"Adds a file.","findings":[]})"));
    // A run reads the model settings from their file when it starts.
    EXPECT_TRUE(services::save_settings(model.ollama_config()).ok());
    // Preflight would have stored the forge.
    const auto real = [](const ScriptedExecutor::Call& call, const flow::OutputSink& sink) {
      flow::RunState state = call.state;
      state.vars.try_emplace("forge", "github");
      return flow::run_step(call.node, call.repo, call.llm, state, sink);
    };
    for (const char* id : {"find", "status", "diff", "analyse", "merge"}) h.exec->script[id] = real;
    h.select(repo.path_text(), "review");
    key = RunKey{repo.path_text(), "review", ""};
  }

  ~ReviewRun() { std::filesystem::remove(services::config_dir() / "settings.json"); }

  static flow::FlowDef flow_def(bool checks = false) {
    if (checks) {
      return {"review",
              "Review",
              {test_node("find", {}, false, "find_pr"),
               test_node("status", {"find"}, false, "pr_status"),
               test_node("diff", {"find"}, true, "pr_diff"),
               test_node("analyse", {"diff"}, false, "analyse"),
               test_node("merge", {"status", "analyse"}, true, "merge")}};
    }
    return {"review",
            "Review",
            {test_node("find", {}, false, "find_pr"), test_node("diff", {"find"}, true, "pr_diff"),
             test_node("analyse", {"diff"}, false, "analyse"),
             test_node("merge", {"analyse"}, true, "merge")}};
  }

  // Lets the run go on until it waits or ends.
  void settle() {
    h.scheduler.advance(Millis(120));
    h.scheduler.run_all_jobs();
  }
  void approve(const std::string& node) {
    ASSERT_EQ(h.status(key, node), NodeStatus::Awaiting) << h.run(key)->nodes.at(node).detail;
    h.decide(key, node, true);
    settle();
  }
  // A commit pushed to the pull request's branch by someone else.
  std::string push_sneaky() {
    repo.commit_on_origin("feature", "sneaky.txt", "unseen\n", "pushed while you looked");
    return base::trim(repo.origin_git({"rev-parse", "refs/heads/feature"}));
  }
  std::string origin_main_files() const {
    return repo.origin_git({"ls-tree", "--name-only", "refs/heads/main"});
  }
  std::vector<std::vector<std::string>> merges() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& a : tools.argv("gh")) {
      if (a.size() > 1 && a[1] == "merge") out.push_back(a);
    }
    return out;
  }
  bool model_saw(const std::string& text) const {
    for (const auto& r : model.requests()) {
      if (base::contains(r.body, text)) return true;
    }
    return false;
  }

  TestRepo repo;
  quenlith::testing::TempDir forge_side;  // what the forge says beside origin's refs
  FakeTools tools;
  ModelServer model;
  RunHarness h;
  RunKey key;
  std::string seen;
};

TEST(ReviewFlow, ACommitPushedWhileTheDiffAwaitsApprovalIsNeverMergedUnseen) {
  ReviewRun r;
  start_run(r.h.ws);
  r.h.scheduler.run_ready();
  r.h.scheduler.run_all_jobs();
  ASSERT_EQ(r.h.status(r.key, "diff"), NodeStatus::Awaiting);
  const std::string shown = r.h.run(r.key)->nodes.at("diff").review_diff;
  EXPECT_THAT(shown, HasSubstr("+seen\n"));

  const std::string sneaky = r.push_sneaky();
  r.approve("diff");
  // Whatever came of the approval, the merge is approved too if it is reached.
  if (r.h.status(r.key, "merge") == NodeStatus::Awaiting) r.approve("merge");

  const auto& diff = r.h.run(r.key)->nodes.at("diff");
  EXPECT_EQ(diff.status, NodeStatus::Failed);
  EXPECT_THAT(diff.detail, HasSubstr("the pull request changed since you reviewed it"));
  EXPECT_EQ(r.h.status(r.key, "merge"), NodeStatus::Blocked);
  EXPECT_THAT(r.merges(), IsEmpty());
  EXPECT_FALSE(r.model_saw("sneaky.txt"));
  EXPECT_EQ(r.origin_main_files(), "README.md\n");
  EXPECT_EQ(r.repo.current_branch(), "feature");

  // Reviewing again shows the new commit, and that is what is merged.
  retry_node(r.h.ws, quenlith::testing::resolve_all(ReviewRun::flow_def()), r.key,
             r.h.run(r.key)->generation, "diff");
  r.h.scheduler.run_ready();
  r.h.scheduler.run_all_jobs();
  ASSERT_EQ(r.h.status(r.key, "diff"), NodeStatus::Awaiting);
  EXPECT_THAT(r.h.run(r.key)->nodes.at("diff").review_diff, HasSubstr("+unseen\n"));
  r.approve("diff");
  EXPECT_TRUE(r.model_saw("sneaky.txt"));
  r.approve("merge");
  ASSERT_EQ(r.h.status(r.key, "merge"), NodeStatus::Done)
      << r.h.run(r.key)->nodes.at("merge").detail;
  EXPECT_EQ(r.merges(), (std::vector<std::vector<std::string>>{{"pr", "merge", "7", "--squash",
                                                                "--delete-branch",
                                                                "--match-head-commit", sneaky}}));
  EXPECT_EQ(r.origin_main_files(), "README.md\nseen.txt\nsneaky.txt\n");
  EXPECT_EQ(r.repo.current_branch(), "main");
}

TEST(ReviewFlow, ACommitPushedWhileTheMergeAwaitsApprovalStopsTheMerge) {
  ReviewRun r;
  start_run(r.h.ws);
  r.h.scheduler.run_ready();
  r.h.scheduler.run_all_jobs();
  r.approve("diff");
  ASSERT_EQ(r.h.status(r.key, "analyse"), NodeStatus::Done)
      << r.h.run(r.key)->nodes.at("analyse").detail;
  EXPECT_FALSE(r.model_saw("sneaky.txt"));

  const std::string sneaky = r.push_sneaky();
  r.approve("merge");

  // Refused on the forge, and said so: a retry of the merge could only be
  // refused again, so the way out is a new review.
  const auto& merge = r.h.run(r.key)->nodes.at("merge");
  EXPECT_EQ(merge.status, NodeStatus::Failed);
  EXPECT_EQ(merge.detail,
            "Pull request #7 was not merged: the pull request changed since you reviewed it. "
            "`feature` now ends at " +
                sneaky.substr(0, 7) + ", not at the reviewed commit " + r.seen.substr(0, 7) +
                ". Run the review again (cancel this run and start it anew) to see the new "
                "commits before merging.");
  EXPECT_THAT(merge.remedies, IsEmpty());
  EXPECT_EQ(r.merges(), (std::vector<std::vector<std::string>>{{"pr", "merge", "7", "--squash",
                                                                "--delete-branch",
                                                                "--match-head-commit", r.seen}}));
  EXPECT_EQ(r.origin_main_files(), "README.md\n");
  // Nothing was deleted: the branch is still there, locally and on origin.
  EXPECT_EQ(r.repo.current_branch(), "feature");
  EXPECT_EQ(base::trim(r.repo.origin_git({"rev-parse", "refs/heads/feature"})), sneaky);
}

// The checks are read before the diff pins the head. A commit pushed in
// between is not merged beside checks of another commit: the diff reads them
// again, stops while the forge still reports on the old commit, and a retry
// reads them once more.
TEST(ReviewFlow, ChecksReadBeforeAPushStandOnlyForTheCommitTheyAreOf) {
  ReviewRun r(true);
  // Pushed right after the checks were read, before the diff is fetched. CI
  // has not reported on the new commit yet: the forge still shows the checks
  // of the old one.
  std::string sneaky;
  r.h.exec->script["status"] = [&](const ScriptedExecutor::Call& call,
                                   const flow::OutputSink& sink) {
    flow::RunState state = call.state;
    state.vars.try_emplace("forge", "github");
    const flow::StepOutcome read = flow::run_step(call.node, call.repo, call.llm, state, sink);
    sneaky = r.push_sneaky();
    quenlith::testing::write_file(r.forge_side / "checks_head", r.seen + "\n");
    return read;
  };
  start_run(r.h.ws);
  r.h.scheduler.run_ready();
  r.h.scheduler.run_all_jobs();
  ASSERT_EQ(r.h.status(r.key, "status"), NodeStatus::Done);
  EXPECT_EQ(r.h.run(r.key)->vars.at("checks_head_sha"), r.seen);
  ASSERT_EQ(r.h.status(r.key, "diff"), NodeStatus::Awaiting);
  // The diff shown is of the new commit.
  EXPECT_THAT(r.h.run(r.key)->nodes.at("diff").review_diff, HasSubstr("+unseen\n"));
  r.approve("diff");
  if (r.h.status(r.key, "merge") == NodeStatus::Awaiting) r.approve("merge");

  const auto& diff = r.h.run(r.key)->nodes.at("diff");
  EXPECT_EQ(diff.status, NodeStatus::Failed);
  EXPECT_EQ(diff.detail, "Stopped: gh reports the checks of commit " + r.seen.substr(0, 7) +
                             ", not of the reviewed commit " + sneaky.substr(0, 7) +
                             ", so they say nothing about what would be merged. Retry this step "
                             "to read them again.");
  EXPECT_EQ(r.h.status(r.key, "merge"), NodeStatus::Blocked);
  EXPECT_THAT(r.merges(), IsEmpty());
  EXPECT_EQ(r.origin_main_files(), "README.md\n");

  // CI reports on the new commit; a retry reads the checks again, and the
  // merge's approval shows them beside the review of that commit.
  std::filesystem::remove(r.forge_side / "checks_head");
  retry_node(r.h.ws, quenlith::testing::resolve_all(ReviewRun::flow_def(true)), r.key,
             r.h.run(r.key)->generation, "diff");
  r.h.scheduler.run_ready();
  r.h.scheduler.run_all_jobs();
  r.approve("diff");
  ASSERT_EQ(r.h.status(r.key, "merge"), NodeStatus::Awaiting)
      << r.h.run(r.key)->nodes.at("diff").detail;
  EXPECT_EQ(r.h.run(r.key)->vars.at("checks_head_sha"), sneaky);
  EXPECT_THAT(r.h.run(r.key)->nodes.at("merge").preview,
              HasSubstr("1 passing, 0 failing, 0 pending\n  pass     build\nmerge state: CLEAN"));
  r.approve("merge");
  ASSERT_EQ(r.h.status(r.key, "merge"), NodeStatus::Done)
      << r.h.run(r.key)->nodes.at("merge").detail;
  EXPECT_EQ(r.merges(), (std::vector<std::vector<std::string>>{{"pr", "merge", "7", "--squash",
                                                                "--delete-branch",
                                                                "--match-head-commit", sneaky}}));
}

// The pull request's base moved after the review (gh pr edit 7 --base
// release): merging would squash onto a branch the diff was never taken
// against, so nothing is merged and the base is not synced.
TEST(ReviewFlow, ABaseChangedAfterTheReviewIsNotMergedInto) {
  ReviewRun r(true);
  r.repo.git({"push", "-q", "origin", "main:release"});
  start_run(r.h.ws);
  r.h.scheduler.run_ready();
  r.h.scheduler.run_all_jobs();
  r.approve("diff");
  ASSERT_EQ(r.h.status(r.key, "merge"), NodeStatus::Awaiting)
      << r.h.run(r.key)->nodes.at("diff").detail;

  quenlith::testing::write_file(r.forge_side / "base", "release\n");
  r.approve("merge");

  const auto& merge = r.h.run(r.key)->nodes.at("merge");
  EXPECT_EQ(merge.status, NodeStatus::Failed);
  EXPECT_EQ(merge.detail,
            "Pull request #7 was not merged: its base branch is now `release`, not `main`, which "
            "the review compared it with. Run the review again (cancel this run and start it "
            "anew) to see what it would bring into `release`.");
  EXPECT_THAT(r.merges(), IsEmpty());
  EXPECT_EQ(r.origin_main_files(), "README.md\n");
  EXPECT_EQ(r.repo.origin_git({"ls-tree", "--name-only", "refs/heads/release"}), "README.md\n");
  EXPECT_EQ(r.repo.current_branch(), "feature");
}

}  // namespace
}  // namespace quenlith::ui
