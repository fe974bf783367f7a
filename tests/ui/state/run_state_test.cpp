// The operations on a run's record: readiness, blocking, retry and output.

#include "ui/state/run_state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "flow/previews.h"
#include "ui/run_harness.h"

namespace quenlith::ui {
namespace {

using flow::NodeRun;
using flow::NodeStatus;
using flow::RunKey;
using flow::RunNode;
using flow::RunState;
using quenlith::testing::resolve_all;
using quenlith::testing::test_node;

// a -> b -> c, and a -> d (a parallel branch).
std::vector<RunNode> diamond() {
  // The nodes are listed a, b, c, d, and the cases below expect that listing order to decide
  // between ready nodes, so b is chosen before d once a is done.
  flow::FlowDef def{
      "f",
      "F",
      {test_node("a", {}), test_node("b", {"a"}), test_node("c", {"b"}), test_node("d", {"a"})}};
  return resolve_all(def);
}

// Only the ids given get a record; every other node has none, which lets the cases check that a
// missing record still counts as pending (an empty RunState readies a) and that blocking can
// create a record.
RunState with_statuses(std::map<std::string, NodeStatus> statuses) {
  RunState run;
  for (const auto& [id, s] : statuses) run.nodes[id].status = s;
  return run;
}

// Reducing the record to id and status lets one comparison check every status and also which ids
// have a record at all: a node that gained a record unexpectedly shows up as an extra entry.
std::map<std::string, NodeStatus> statuses_of(const RunState& run) {
  std::map<std::string, NodeStatus> out;
  for (const auto& [id, n] : run.nodes) out[id] = n.status;
  return out;
}

TEST(RunState, InitialStatesAndSnapshot) {
  flow::FlowDef def{"f", "F", {test_node("a", {}), test_node("b", {"a"})}};
  auto nodes = resolve_all(def);
  // nodes[0] is a, so the copy hands initial_node_states a duplicate id; the size check below
  // expects two records, not three.
  nodes.push_back(nodes[0]);  // a repeated id keeps one record
  RunState run = initial_node_states(nodes);
  EXPECT_EQ(run.nodes.size(), 2u);
  // Each record starts as a default NodeRun, with nothing taken over from the node definition.
  EXPECT_EQ(run.nodes.at("a"), NodeRun{});
  EXPECT_TRUE(run.vars.empty());
  EXPECT_FALSE(run.started);

  runtime::Signal<Runs> runs;
  const RunKey key{"/r", "f", ""};
  // A key with no entry yields a default RunState rather than failing, so callers need not look
  // the key up first.
  EXPECT_EQ(run_snapshot(runs, key), RunState{});
  run.vars["x"] = "1";
  run.started = true;
  runs.update([&](Runs& all) { all[key] = run; });
  EXPECT_EQ(run_snapshot(runs, key), run);
  // RunKey's third field takes part in the lookup: the same path and flow with "7" in place of ""
  // is a separate run and reads as empty.
  EXPECT_EQ(run_snapshot(runs, RunKey{"/r", "f", "7"}), RunState{});
}

TEST(RunState, NextReadyNode) {
  const auto nodes = diamond();
  struct Case {
    const char* name;
    RunState run;
    std::optional<std::string> expected;
  };
  // In the failed-dependency case c waits on a failed b and d is already done, so nothing is left
  // to start; with a Skipped or Awaiting, a is not taken and b and d still wait on it.
  const std::vector<Case> cases = {
      {"empty record: the first node without dependencies", RunState{}, "a"},
      {"nothing done yet", with_statuses({{"a", NodeStatus::Pending}}), "a"},
      {"flow order, not waves", with_statuses({{"a", NodeStatus::Done}}), "b"},
      {"running node is not taken again",
       with_statuses({{"a", NodeStatus::Done}, {"b", NodeStatus::Running}}), "d"},
      {"a failed dependency never readies its dependant",
       with_statuses({{"a", NodeStatus::Done}, {"b", NodeStatus::Failed}, {"d", NodeStatus::Done}}),
       std::nullopt},
      {"skipped is not done", with_statuses({{"a", NodeStatus::Skipped}}), std::nullopt},
      {"awaiting is not pending", with_statuses({{"a", NodeStatus::Awaiting}}), std::nullopt},
      {"blocked after a retry lifted it still waits",
       with_statuses({{"a", NodeStatus::Done},
                      {"b", NodeStatus::Pending},
                      {"c", NodeStatus::Pending},
                      {"d", NodeStatus::Done}}),
       "b"},
  };
  for (const auto& c : cases) {
    // The trace puts the case name on any failure, since every case shares the one EXPECT below.
    SCOPED_TRACE(c.name);
    auto got = next_ready_node(c.run, nodes);
    // The found node is reduced to its id so it can be compared with the expected optional string,
    // nullopt against nullopt.
    EXPECT_EQ(got ? std::optional<std::string>(got->id) : std::nullopt, c.expected);
  }
}

TEST(RunState, NodesThatCanNeverStart) {
  // Every node has a dependency: nothing starts.
  flow::FlowDef looped{"f", "F", {test_node("a", {"b"}), test_node("b", {"a"})}};
  // a waits on b and b on a, so with an empty record no node has all its dependencies done.
  EXPECT_EQ(next_ready_node(RunState{}, resolve_all(looped)), std::nullopt);

  // A dependency that is not in the run: never ready, and never blocking.
  flow::FlowDef dangling{"f", "F", {test_node("a", {}), test_node("b", {"ghost"})}};
  const auto nodes = resolve_all(dangling);
  RunState run = with_statuses({{"a", NodeStatus::Done}, {"b", NodeStatus::Pending}});
  // b's only dependency has no record and is not a node of the run, so it never counts as done; a
  // is already done, so nothing is ready.
  EXPECT_EQ(next_ready_node(run, nodes), std::nullopt);
  block_dependants(run, nodes);
  // ghost has no status that stops a run, so block_dependants leaves b pending rather than
  // blocking it.
  EXPECT_EQ(run.nodes.at("b").status, NodeStatus::Pending);
}

TEST(RunState, BlockingSpreadsToTransitiveDependantsOnly) {
  const auto nodes = diamond();
  // Each of the three stopping statuses is expected to block in the same way.
  for (NodeStatus stop : {NodeStatus::Failed, NodeStatus::Skipped, NodeStatus::Rejected}) {
    SCOPED_TRACE(flow::node_status_label(stop));
    // The failure is two levels above c; d sits on another branch.
    RunState run = with_statuses({{"a", NodeStatus::Done}, {"b", stop}});
    // c had no record before this call; the expected map shows one made with Blocked, while d
    // gains no record at all.
    block_dependants(run, nodes);
    EXPECT_EQ(statuses_of(run),
              (std::map<std::string, NodeStatus>{
                  {"a", NodeStatus::Done}, {"b", stop}, {"c", NodeStatus::Blocked}}));
    // d depends only on a, which is done, so it is still the next node though b's branch has
    // stopped.
    EXPECT_EQ(next_ready_node(run, nodes)->id, "d");
  }
  // A root that failed blocks everything below it, in flow order or not.
  flow::FlowDef reversed{
      "f", "F", {test_node("c", {"b"}), test_node("b", {"a"}), test_node("a", {})}};
  RunState run = with_statuses({{"a", NodeStatus::Failed}});
  // Here c and b are listed before the nodes they depend on, yet one call blocks both, so
  // spreading does not rely on the listing order.
  block_dependants(run, resolve_all(reversed));
  EXPECT_EQ(run.nodes.at("b").status, NodeStatus::Blocked);
  EXPECT_EQ(run.nodes.at("c").status, NodeStatus::Blocked);

  RunState empty;
  // No node has a stopping status, so nothing is blocked and no record is made.
  block_dependants(empty, nodes);
  EXPECT_TRUE(empty.nodes.empty());
}

TEST(RunState, ResetNodeForRetry) {
  const auto nodes = diamond();
  RunState run = with_statuses({{"a", NodeStatus::Done},
                                {"b", NodeStatus::Failed},
                                {"c", NodeStatus::Blocked},
                                {"d", NodeStatus::Rejected}});
  NodeRun& b = run.nodes["b"];
  b.summary = "failed";
  b.detail = "boom";
  b.preview = "git push";
  b.review_diff = "diff";
  // x's last field is false and y's is true; the expected left_out holds only x's row key.
  b.files = {flow::FileItem{"x", "x", "modified", false}, flow::FileItem{"y", "y", "new", true}};
  b.remedies = {flow::remedy_new("Install gh", "brew", {"install", "gh"})};
  // Decisions are kept per node id; the reset is expected to drop only b's.
  run.decisions = {{"b", true}, {"d", false}};

  // The file list goes, but what the user left out of it is kept for the
  // next approval; a second retry before it keeps that too.
  const NodeRun want{.left_out = {flow::file_row_key("x", "modified")},
                     .remedies = b.remedies,
                     .status = NodeStatus::Pending};
  reset_node(run, "b", nodes);
  // summary, detail, preview, review_diff and files are back to their defaults, while remedies
  // stay and the status is Pending.
  EXPECT_EQ(run.nodes.at("b"), want);
  // The second reset runs with files already empty and still yields the same left_out, so it is
  // kept rather than rebuilt from the empty list.
  run.nodes.at("b").status = NodeStatus::Failed;
  reset_node(run, "b", nodes);
  EXPECT_EQ(run.nodes.at("b"), want);
  EXPECT_EQ(run.decisions, (std::map<std::string, bool>{{"d", false}}));
  // Blocks lift everywhere; the other rejected node stays as it was.
  EXPECT_EQ(run.nodes.at("c").status, NodeStatus::Pending);
  EXPECT_EQ(run.nodes.at("d").status, NodeStatus::Rejected);

  // A node without a record: only its decision goes, no record is made.
  RunState bare;
  bare.decisions["z"] = true;
  // z is not among the nodes and has no record; reset_node still erases its decision and creates
  // nothing.
  reset_node(bare, "z", nodes);
  EXPECT_TRUE(bare.decisions.empty());
  EXPECT_TRUE(bare.nodes.empty());
}

TEST(RunState, SetNodeStatusCreatesTheRecord) {
  RunState run;
  // With no record for n, set_node_status makes a default one and sets only its status.
  set_node_status(run, "n", NodeStatus::Running);
  EXPECT_EQ(run.nodes.at("n"), (NodeRun{.status = NodeStatus::Running}));
}

TEST(RunState, AppendNodeOutput) {
  runtime::Signal<Runs> runs;
  const RunKey key{"/r", "f", ""};
  runs.update([&](Runs& all) { all[key] = RunState{}; });
  append_node_output(runs, key, "n", "first");
  append_node_output(runs, key, "n", "second");
  // Each chunk after the first is joined to the text before it by a line break, so first, second
  // and an empty chunk give "first", then "first" break "second", then that plus a trailing break:
  // the empty chunk adds only its break.
  append_node_output(runs, key, "n", "");
  EXPECT_EQ(runs.peek().at(key).nodes.at("n").detail, "first\nsecond\n");

  // Output for a removed run does not bring it back.
  runs.update([&](Runs& all) { all.erase(key); });
  // With the run erased there is nothing to write into, and the key is not added again.
  append_node_output(runs, key, "n", "late");
  EXPECT_FALSE(runs.peek().contains(key));
}

TEST(RunState, LiveOutputKeepsItsLastSixtyThousandBytesFromALineStart) {
  const RunKey key{"/r", "f", ""};
  const std::string line(99, 'x');  // 100 bytes with its line break
  const std::string wide = "\xE2\x82\xAC";
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::string want;
  };
  std::vector<std::string> many(700, line);
  std::string kept;  // the last 600 lines
  // 600 lines of 99 bytes joined by 599 breaks make 59,999 bytes, with no break after the last
  // line.
  for (int i = 0; i < 600; ++i) kept += (i ? "\n" : "") + line;
  // One line of 40,001 euro signs, longer than any line the runner hands on:
  // no line start to cut at.
  std::string one_long;
  // Each character here is three bytes, so one_long is 120,003 bytes with no break; with a
  // 60,000-byte tail, as the test's name has it, the cut starts 60,003 bytes in, a multiple of
  // three, so it falls between characters.
  for (int i = 0; i < 40001; ++i) one_long += wide;
  // A line as the runner shortens it: more than the whole tail by itself.
  const std::string shortened = "START" + std::string(29995, 'x') +
                                "[\xE2\x80\xA6"
                                "40000 bytes dropped\xE2\x80\xA6]" +
                                std::string(29997, 'y') + "END";
  // In the last case a break and 29,999 bytes, then a break and one more byte, follow the long
  // line; once that much has come after it the long line goes and only the later text is kept.
  const Case cases[] = {
      {"exactly the tail", std::vector<std::string>(600, line), kept},
      {"700 lines keep the last 600", many, kept},
      {"a line longer than any shortened one is cut at a character",
       {one_long},
       one_long.substr(one_long.size() - kLiveOutputTail)},
      {"a shortened line stays whole", {"before", shortened, "next"}, shortened + "\nnext"},
      {"until half a tail follows it",
       {shortened, std::string(29999, 'z'), std::string(1, 'z')},
       std::string(29999, 'z') + "\nz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case runs twice, chunk by chunk and as one batch, and both ways must end with the same
    // text.
    for (bool batched : {false, true}) {
      runtime::Signal<Runs> runs;
      // Generation 7 is the one passed to append_node_outputs below; the identity test shows a
      // batch for any other generation is ignored.
      runs.update([&](Runs& all) { all[key].generation = 7; });
      if (batched) {
        append_node_outputs(runs, key, 7, "n", c.chunks);
      } else {
        for (const auto& chunk : c.chunks) append_node_output(runs, key, "n", chunk);
      }
      const std::string& detail = runs.peek().at(key).nodes.at("n").detail;
      // Whatever the input, the kept text is at most the longest line plus half a tail.
      EXPECT_LE(detail.size(), kLongestLiveLine + kLiveOutputTail / 2);
      EXPECT_EQ(detail, c.want);
    }
  }
}

TEST(RunState, IdentityGuardsOutputAndActiveMark) {
  // Each call returns a new generation; these two are expected to be non-zero and increasing.
  const std::uint64_t old_gen = next_run_generation();
  const std::uint64_t new_gen = next_run_generation();
  EXPECT_NE(old_gen, 0u);
  EXPECT_LT(old_gen, new_gen);

  runtime::Signal<Runs> runs;
  const RunKey key{"/r", "f", ""};
  RunState fresh;
  fresh.generation = new_gen;
  runs.update([&](Runs& all) { all[key] = fresh; });

  // A batch carrying an older generation than the stored run changes nothing, not even creating
  // n's record.
  append_node_outputs(runs, key, old_gen, "n", {"stale"});
  EXPECT_EQ(runs.peek().at(key), fresh);
  // A batch joins its chunks with line breaks, as single appends do.
  append_node_outputs(runs, key, new_gen, "n", {"one", "two"});
  EXPECT_EQ(runs.peek().at(key).nodes.at("n").detail, "one\ntwo");

  runtime::Signal<ActiveRuns> active(ActiveRuns{{key, new_gen}});
  // The active mark goes only when the generation matches the stored one, so an earlier run ending
  // late cannot clear a newer run's mark.
  clear_active_run(active, key, old_gen);
  EXPECT_TRUE(active.peek().contains(key));
  clear_active_run(active, key, new_gen);
  EXPECT_FALSE(active.peek().contains(key));
}

}  // namespace
}  // namespace quenlith::ui
