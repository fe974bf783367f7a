/*
 * Tests flow validation and the graph queries on flow definitions. validate_flow returns
 * FlowProblems in a fixed check order: duplicate ids and unknown steps per node, then bad
 * dependencies, then one cycle, then missing settings and inputs per node. flow_problem_message
 * and flow_problem_debug turn each problem into text. flow_order places nodes in waves;
 * node_ancestors, can_depend_on and deps_for_new_node answer questions about the graph. A random
 * test checks flow_order and the missing inputs against the reference functions from the fixtures.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "fixtures/validation_reference.h"
#include "flow/catalogue.h"
#include "flow/flowdef.h"

namespace quenlith::flow {
namespace {

using Kind = FlowProblem::Kind;
using Ids = std::vector<std::string>;

// With its defaults, a node has no dependencies and no settings, so it is a root.
NodeDef n(std::string id, std::string step, Ids deps = {},
          std::map<std::string, std::string> config = {}) {
  NodeDef node = node_def_new(std::move(id), std::move(step));
  node.deps = std::move(deps);
  node.config = std::move(config);
  return node;
}

FlowDef flow_of(std::vector<NodeDef> nodes) { return FlowDef{"f", "F", std::move(nodes)}; }

// The messages keep validate_flow's order, so each case pins both the wording and the sequence.
std::vector<std::string> messages(const FlowDef& flow) {
  std::vector<std::string> out;
  for (const FlowProblem& p : validate_flow(flow)) out.push_back(flow_problem_message(p));
  return out;
}

// Each case: the flow's nodes and the exact problems, in order, as messages.
struct ValidateCase {
  const char* name;
  std::vector<NodeDef> nodes;
  std::vector<std::string> expected;
};

TEST(ValidateFlow, ReportsEveryProblemInCheckOrderWithItsMessage) {
  // Traces worth knowing. An id held three times is reported twice, once per later holder. b
  // depends on the absent ghost, so b is never placed and c, waiting on b, lands in the loop
  // report beside it. preflight produces base, which scan_changes reads; draft_commit reads stat
  // and diff; commit reads commit_paths; only a node's ancestors count as producers. Non-ASCII
  // white space also makes a command blank. A host starting with "-" is refused after trimming.
  const std::vector<ValidateCase> cases = {
      {"empty", {}, {"This flow has no steps."}},
      {"clean chain", {n("preflight", "preflight"), n("scan", "scan_changes", {"preflight"})}, {}},
      {"no root",
       {n("a", "preflight", {"b"}), n("b", "preflight", {"a"})},
       {"Every step depends on another, so nothing can start. At least one step needs no "
        "dependencies.",
        "These steps depend on each other in a loop: a \u2192 b."}},
      {"self dependency alone",
       {n("a", "preflight", {"a"})},
       {"`a` depends on itself.",
        "Every step depends on another, so nothing can start. At least one step needs no "
        "dependencies.",
        "These steps depend on each other in a loop: a."}},
      {"duplicate ids: every later holder, no cycle",
       {n("a", "preflight"), n("a", "preflight"), n("a", "preflight")},
       {"Two steps are both called `a`.", "Two steps are both called `a`."}},
      {"unknown step: no settings or input problems for it",
       {n("a", "preflight"), n("b", "scan", {"a"})},
       {"`b` uses the step `scan`, which does not exist."}},
      {"unknown dependency blocks it and its dependants",
       {n("a", "preflight"), n("b", "preflight", {"ghost"}), n("c", "preflight", {"b"})},
       {"`b` depends on `ghost`, which is not in this flow.",
        "These steps depend on each other in a loop: b \u2192 c."}},
      {"cycle of three behind a root",
       {n("r", "preflight"), n("a", "preflight", {"r", "c"}), n("b", "preflight", {"a"}),
        n("c", "preflight", {"b"})},
       {"These steps depend on each other in a loop: a \u2192 b \u2192 c."}},
      {"missing input from a scan without preflight",
       {n("scan", "scan_changes")},
       {"`scan` reads `base`, but nothing it depends on produces it."}},
      {"commit after a draft but no scan misses only commit_paths",
       {n("p", "preflight"), n("d", "draft_commit", {"p"}), n("c", "commit", {"d"})},
       {"`d` reads `stat`, but nothing it depends on produces it.",
        "`d` reads `diff`, but nothing it depends on produces it.",
        "`c` reads `commit_paths`, but nothing it depends on produces it."}},
      {"an input counts only from ancestors, not from siblings",
       {n("p", "preflight"), n("s", "scan_changes", {"p"}), n("d", "draft_commit", {"p"})},
       {"`d` reads `stat`, but nothing it depends on produces it.",
        "`d` reads `diff`, but nothing it depends on produces it."}},
      {"an ancestor with an unknown step produces nothing",
       {n("p", "nope"), n("s", "scan_changes", {"p"})},
       {"`p` uses the step `nope`, which does not exist.",
        "`s` reads `base`, but nothing it depends on produces it."}},
      {"script without a command, or with blank white space",
       {n("a", "run_script"), n("b", "run_script", {}, {{"command", " \t\u3000\n"}}),
        n("c", "run_script", {}, {{"command", "make"}})},
       {"`a` needs its command filled in before it can run.",
        "`b` needs its command filled in before it can run."}},
      {"remote without host and command: host first; optional settings never required",
       {n("r", "run_remote", {}, {{"identity", ""}, {"port", ""}, {"stdin", ""}})},
       {"`r` needs its host filled in before it can run.",
        "`r` needs its command filled in before it can run."}},
      // ssh would read such a host as an option, so the step refuses it.
      {"remote whose host starts with a dash",
       {n("r", "run_remote", {}, {{"host", " -oProxyCommand=x"}, {"command", "c"}}),
        n("s", "run_remote", {}, {{"host", "ops-1"}, {"command", "c"}})},
       {"`r` needs another host before it can run. Refusing the host `-oProxyCommand=x`: a host "
        "starting with \"-\" would be read by ssh as an option."}},
  };
  for (const ValidateCase& c : cases) {
    // A failing case prints its name, since the cases share one test.
    EXPECT_EQ(messages(flow_of(c.nodes)), c.expected) << c.name;
  }
}

// The kind decides the meaning of key. For UnknownStep it holds the step name. For MissingSetting
// it holds the setting key, with label as its shown name. Cycle carries its ids instead of a node.
TEST(ValidateFlow, KeepsTheFieldsOfEachProblem) {
  // Problems of several kinds: duplicates and unknown steps interleave per node,
  // then dependencies, then the cycle, then settings and inputs per node.
  const FlowDef flow = flow_of({
      n("a", "run_script", {"a"}),
      n("a", "bogus"),
      n("s", "scan_changes", {"x"}),
  });
  const std::vector<FlowProblem> expected = {
      {.kind = Kind::DuplicateId, .node = "a"},
      {.kind = Kind::UnknownStep, .node = "a", .key = "bogus"},
      {.kind = Kind::SelfDep, .node = "a"},
      {.kind = Kind::UnknownDep, .node = "s", .dep = "x"},
      {.kind = Kind::Cycle, .ids = {"s"}},
      {.kind = Kind::MissingSetting, .node = "a", .key = "command", .label = "command"},
      {.kind = Kind::MissingInput, .node = "s", .key = "base"},
  };
  // The second "a" has no deps, so the id "a" is placed in the first wave
  // although the first "a" lists itself: only "s" is left for the cycle.
  EXPECT_EQ(validate_flow(flow), expected);
}

TEST(ValidateFlow, ShippedFlowsHaveNoProblemsAndRunInWaves) {
  const std::vector<FlowDef> flows = shipped_flows();
  for (const FlowDef& f : flows) EXPECT_EQ(validate_flow(f), std::vector<FlowProblem>{}) << f.id;
  // The ids come in wave order, nodes of one wave in list order.
  EXPECT_EQ(flow_order(flows[0]),
            (Ids{"preflight", "scan", "draft_commit", "commit", "draft_pr", "push", "open_pr"}));
  EXPECT_EQ(flow_order(flows[1]),
            (Ids{"preflight", "find_pr", "pr_status", "pr_diff", "analyse", "merge", "sync"}));
}

TEST(FlowProblem, DebugTextNamesTheVariantAndItsValues) {
  // The debug text prints a kind with no fields as its bare name, quotes and escapes string
  // values, and prints a Cycle as a list.
  EXPECT_EQ(flow_problem_debug({.kind = Kind::Empty}), "Empty");
  EXPECT_EQ(flow_problem_debug({.kind = Kind::UnknownDep, .node = "b", .dep = "gh\"ost"}),
            "UnknownDep { node: \"b\", dep: \"gh\\\"ost\" }");
  EXPECT_EQ(flow_problem_debug({.kind = Kind::Cycle, .ids = {"a", "b"}}), "Cycle([\"a\", \"b\"])");
  EXPECT_EQ(flow_problem_debug(
                {.kind = Kind::MissingSetting, .node = "r", .key = "host", .label = "host"}),
            "MissingSetting { node: \"r\", key: \"host\", label: \"host\" }");
  // Distinct problems of one flow must never share a key.
  EXPECT_NE(flow_problem_debug({.kind = Kind::MissingInput, .node = "a", .key = "stat"}),
            flow_problem_debug({.kind = Kind::MissingInput, .node = "a", .key = "diff"}));
}

// Within each wave nodes keep their list order. A node goes one wave after its latest dependency,
// even when that dependency sits earlier in the list, as b does after a and z.
TEST(FlowOrder, PlacesNodesInWaves) {
  struct Case {
    const char* name;
    std::vector<NodeDef> nodes;
    Ids expected;
  };
  const std::vector<Case> cases = {
      {"diamond",
       {n("a", "x"), n("b", "x", {"a"}), n("c", "x", {"a"}), n("d", "x", {"b", "c"})},
       {"a", "b", "c", "d"}},
      {"diamond listed sink first",
       {n("d", "x", {"b", "c"}), n("a", "x"), n("b", "x", {"a"}), n("c", "x", {"a"})},
       {"a", "b", "c", "d"}},
      {"a dependency in the same wave waits for the next",
       {n("a", "x"), n("b", "x", {"a"}), n("z", "x")},
       {"a", "z", "b"}},
      {"loops, self deps, missing deps and their dependants are left out",
       {n("a", "x"), n("s", "x", {"s"}), n("m", "x", {"missing"}), n("l1", "x", {"l2"}),
        n("l2", "x", {"l1"}), n("after", "x", {"a", "l1"})},
       {"a"}},
      {"duplicates of a placed id leave with it",
       {n("a", "x"), n("a", "x", {"b"}), n("b", "x", {"a"})},
       {"a", "b"}},
      {"no nodes", {}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(flow_order(flow_of(c.nodes)), c.expected) << c.name;
}

TEST(GraphQueries, AncestorsFollowDepsTransitively) {
  const std::vector<NodeDef> nodes = {n("a", "x"), n("b", "x", {"a", "ghost"}), n("c", "x", {"b"}),
                                      n("l", "x", {"l"})};
  // Unknown dependencies such as ghost are included as ancestors; an unknown start node has none.
  EXPECT_EQ(node_ancestors(nodes, "c"), (std::set<std::string>{"a", "b", "ghost"}));
  EXPECT_EQ(node_ancestors(nodes, "a"), std::set<std::string>{});
  EXPECT_EQ(node_ancestors(nodes, "nobody"), std::set<std::string>{});
  // A node that lists itself becomes its own ancestor.
  EXPECT_EQ(node_ancestors(nodes, "l"), std::set<std::string>{"l"});
  // For a repeated id the later node's deps are followed.
  EXPECT_EQ(node_ancestors({n("x", "s", {"a"}), n("x", "s", {"b"})}, "x"),
            std::set<std::string>{"b"});
}

TEST(GraphQueries, CanDependOnRefusesLoops) {
  const FlowDef flow = flow_of({n("a", "x"), n("b", "x", {"a"}), n("c", "x", {"b"})});
  struct Case {
    const char* node;
    const char* candidate;
    bool expected;
  };
  // A candidate is refused when it is the node itself or already depends on the node, since the
  // new edge would close a loop; b on c fails because c depends on b. Unknown ids on either side
  // are allowed.
  const std::vector<Case> cases = {
      {"a", "a", false}, {"a", "b", false}, {"a", "c", false},    {"b", "a", true},
      {"c", "a", true},  {"b", "c", false}, {"a", "ghost", true}, {"ghost", "a", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(can_depend_on(flow, c.node, c.candidate), c.expected)
        << c.node << " on " << c.candidate;
  }
}

TEST(GraphQueries, DepsForNewNode) {
  const FlowDef commit = shipped_flows()[0];
  // An existing id is returned as the only dependency. An empty or unmatched name, including
  // "Push" (case matters), gives the nodes nothing else depends on, in list order: open_pr here, b
  // and c below.
  EXPECT_EQ(deps_for_new_node(commit, "push"), Ids{"push"});
  EXPECT_EQ(deps_for_new_node(commit, ""), Ids{"open_pr"});
  EXPECT_EQ(deps_for_new_node(commit, "Push"), Ids{"open_pr"});
  EXPECT_EQ(deps_for_new_node(flow_of({n("a", "x"), n("b", "x"), n("c", "x", {"a"})}), ""),
            (Ids{"b", "c"}));
  EXPECT_EQ(deps_for_new_node(flow_of({n("a", "x"), n("b", "x")}), "zzz"), (Ids{"a", "b"}));
  EXPECT_EQ(deps_for_new_node(flow_of({}), ""), Ids{});
}

// The one-pass waves and the loop-folded ancestry give, on 20,000 random
// small flows, exactly the waves and the missing inputs the plain forms give: repeated ids, nodes
// that name themselves or a missing node, loops, unknown steps and every step of the catalogue
// included.
TEST(ValidateFlow, MatchesThePlainFormOnRandomFlows) {
  // A fixed seed makes a failure repeatable from the round number it prints.
  std::mt19937 random(45);
  // pick(n) draws uniformly from 0 to n - 1, so pick(9) gives 0–8 nodes and pick(4) gives 0–3
  // dependencies.
  const auto pick = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
  };
  std::vector<std::string> steps{"nope"};
  for (const StepSpec& spec : STEP_CATALOGUE) steps.emplace_back(spec.id);
  const Ids names{"a", "b", "c", "d", "e", "f", "g", "ghost"};
  for (int round = 0; round < 20000; ++round) {
    std::vector<NodeDef> nodes;
    const std::size_t count = pick(9);
    for (std::size_t i = 0; i < count; ++i) {
      Ids deps;
      // Dependencies may repeat, name the node itself or name ghost.
      for (std::size_t d = pick(4); d > 0; --d) deps.push_back(names[pick(names.size())]);
      // Ids are drawn from every name but the last, so ghost is never defined and stays a dangling
      // dependency. steps holds "nope" to add unknown steps.
      nodes.push_back(n(names[pick(names.size() - 1)], steps[pick(steps.size())], deps));
    }
    const FlowDef flow = flow_of(nodes);
    ASSERT_EQ(flow_order(flow), testing::reference_flow_order(flow)) << round;
    std::vector<FlowProblem> missing = validate_flow(flow);
    // Only MissingInput problems are compared with the reference; other kinds are removed.
    std::erase_if(missing, [](const FlowProblem& p) { return p.kind != Kind::MissingInput; });
    ASSERT_EQ(missing, testing::reference_missing_inputs(flow)) << round;
  }
}

}  // namespace
}  // namespace quenlith::flow
