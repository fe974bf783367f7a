// Validation of large flows, and the save of large per-repository maps, each
// beside the plain form it replaced.
//
//   Validate/N            validate_flow on a chain of N nodes that cycles
//                         through the commit flow's steps (every one but the
//                         first reads what an ancestor wrote)
//   ValidateBaseline/N    the plain forms of its two costly parts on the
//                         same flow: every wave scans every node left, every
//                         node walks all of its ancestors (its linear checks
//                         left out, so the old cost was a little higher)
//   Order/N, OrderBaseline/N    flow_order alone, the same way
//   SaveRepoFlows/N       save_repo_flows of N repositories with one hidden
//                         flow each, file written (it replaces the one the
//                         last call wrote, which it reads first)
//   SaveRepoFlowsBaseline/N     the same text built member by member through
//                         the ordered map's insert, then written the same way
//
// Each figure is per call, in wall time. The aim: time linear in N (a
// 5,000-node flow validated in milliseconds).

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "fixtures/fixtures.h"
#include "fixtures/model_server.h"
#include "fixtures/validation_reference.h"
#include "flow/flowdef.h"
#include "services/store.h"

namespace {

using namespace quenlith;

flow::FlowDef chain(int count) {
  static const char* const kSteps[] = {"preflight", "scan_changes", "draft_commit", "commit",
                                       "draft_pr",  "push",         "open_pr"};
  flow::FlowDef f{"big", "Big", {}};
  for (int i = 0; i < count; ++i) {
    flow::NodeDef n = flow::node_def_new("n" + std::to_string(i), kSteps[i % 7]);
    if (i > 0) n.deps = {"n" + std::to_string(i - 1)};
    f.node.push_back(std::move(n));
  }
  return f;
}

void Validate(benchmark::State& state) {
  const flow::FlowDef f = chain(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(flow::validate_flow(f));
  state.SetComplexityN(state.range(0));
}

void ValidateBaseline(benchmark::State& state) {
  const flow::FlowDef f = chain(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // What validate_flow spent beyond its linear checks.
    benchmark::DoNotOptimize(testing::reference_flow_order(f));
    benchmark::DoNotOptimize(testing::reference_missing_inputs(f));
  }
  state.SetComplexityN(state.range(0));
}

void Order(benchmark::State& state) {
  const flow::FlowDef f = chain(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(flow::flow_order(f));
}

void OrderBaseline(benchmark::State& state) {
  const flow::FlowDef f = chain(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(testing::reference_flow_order(f));
}

services::RepoFlows hidden(int count) {
  services::RepoFlows flows;
  for (int i = 0; i < count; ++i) {
    flows.hidden["/home/me/src/repository_" + std::to_string(i)] = {"review_and_merge"};
  }
  return flows;
}

void SaveRepoFlows(benchmark::State& state) {
  testing::TempDir data;
  testing::ScopedEnv xdg("XDG_DATA_HOME", data.path().string());
  const services::RepoFlows flows = hidden(static_cast<int>(state.range(0)));
  for (auto _ : state) services::save_repo_flows(flows);
}

void SaveRepoFlowsBaseline(benchmark::State& state) {
  testing::TempDir data;
  testing::ScopedEnv xdg("XDG_DATA_HOME", data.path().string());
  const services::RepoFlows flows = hidden(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    nlohmann::ordered_json map = nlohmann::ordered_json::object();
    for (const auto& [repo, ids] : flows.hidden) map[repo] = ids;
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["hidden"] = std::move(map);
    (void)services::save_config_file("repo_flows.json", services::write_pretty_json(j),
                                     [](std::string_view) { return true; });
  }
}

}  // namespace

BENCHMARK(Validate)->Arg(1000)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond);
BENCHMARK(ValidateBaseline)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);
BENCHMARK(Order)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond);
BENCHMARK(OrderBaseline)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond);
// 40,000 repositories come near the 4 MB that a configuration file may hold.
BENCHMARK(SaveRepoFlows)->Arg(10000)->Arg(40000)->Arg(200000)->Unit(benchmark::kMillisecond);
BENCHMARK(SaveRepoFlowsBaseline)->Arg(10000)->Arg(40000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
