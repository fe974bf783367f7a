#pragma once

// A Workspace's run state on the virtual clock, with a scripted executor, a
// recording notifier and fake probes in place of the real services. Tasks are
// owned by a bare task owner, so no component needs mounting.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "flow/catalogue.h"
#include "flow/flowdef.h"
#include "flow/step_types.h"
#include "runtime/task.h"
#include "runtime/testing/virtual_scheduler.h"
#include "ui/state/runs.h"
#include "ui/state/workspace_state.h"

namespace quenlith::testing {

// Answers run_step from a script per node id (a plain success when there is
// none) and records every call: the node, the snapshot and the settings.
struct ScriptedExecutor {
  struct Call {
    flow::RunNode node;
    std::string repo;
    services::LlmConfig llm;
    flow::RunState state;
  };
  using Script = std::function<flow::StepOutcome(const Call& call, const flow::OutputSink& sink)>;

  std::mutex mu;
  std::vector<Call> calls;
  std::map<std::string, Script> script;

  flow::StepOutcome operator()(const flow::RunNode& node, const std::string& repo,
                               const services::LlmConfig& llm, const flow::RunState& state,
                               const flow::OutputSink& sink) {
    Call call{node, repo, llm, state};
    Script s;
    {
      std::lock_guard lock(mu);
      calls.push_back(call);
      if (auto it = script.find(node.id); it != script.end()) s = it->second;
    }
    if (s) return s(call, sink);
    return flow::StepDone{.summary = node.id + " ok", .detail = node.id + " detail"};
  }

  std::vector<std::string> ran() {
    std::lock_guard lock(mu);
    std::vector<std::string> ids;
    for (const auto& c : calls) ids.push_back(c.node.id);
    return ids;
  }
};

struct RecordingNotifier {
  bool in_front = false;
  std::vector<std::pair<std::string, std::string>> shown;  // title, body
};

struct FakeProbes {
  std::mutex mu;
  std::map<std::string, services::RepoStatus> statuses;
  std::vector<std::string> probed;
  std::vector<std::string> branch_reads;
  services::RepoStatus operator()(const std::string& repo) {
    std::lock_guard lock(mu);
    probed.push_back(repo);
    auto it = statuses.find(repo);
    return it == statuses.end() ? services::RepoStatus{} : it->second;
  }
  // The branch alone, as the repository has it now: the status's.
  std::string branch(const std::string& repo) {
    std::lock_guard lock(mu);
    branch_reads.push_back(repo);
    auto it = statuses.find(repo);
    return it == statuses.end() ? std::string() : it->second.branch;
  }
};

// A node for a test flow: `step` from the catalogue, `gated` as given.
inline flow::NodeDef test_node(std::string id, std::vector<std::string> deps, bool gated = false,
                               std::string step = "run_script") {
  flow::NodeDef n = flow::node_def_new(std::move(id), std::move(step));
  n.deps = std::move(deps);
  n.gated = gated;
  return n;
}

inline std::vector<flow::RunNode> resolve_all(const flow::FlowDef& def) {
  std::vector<flow::RunNode> out;
  for (const auto& n : def.node) {
    if (auto r = flow::resolve_node(n)) out.push_back(*r);
  }
  return out;
}

class RunHarness {
 public:
  explicit RunHarness(std::vector<flow::FlowDef> book,
                      std::vector<services::RepoEntry> repos = {{"/repo/a", "a"}})
      : owner_(std::make_shared<runtime::detail::TaskOwner>(scheduler)) {
    ui::RunServices services;
    services.run_step = [exec = exec](const flow::RunNode& node, const std::string& repo,
                                      const services::LlmConfig& llm, const flow::RunState& state,
                                      const flow::OutputSink& sink) {
      return (*exec)(node, repo, llm, state, sink);
    };
    services.probe = [probes = probes](const std::string& repo) { return (*probes)(repo); };
    services.read_branch = [probes = probes](const std::string& repo) {
      return probes->branch(repo);
    };
    services.window_in_front = [notes = notes] { return notes->in_front; };
    services.show_notification = [notes = notes](const std::string& t, const std::string& b) {
      notes->shown.emplace_back(t, b);
    };
    ws = ui::make_workspace_state(std::move(repos), std::move(book),
                                  runtime::Signal<services::LlmConfig>(), runtime::Spawn(owner_),
                                  std::move(services));
  }

  // Presses the primary action, and lets the settings it reads on the pool
  // come in: a run's driver has then begun.
  void start() {
    ui::start_run(ws);
    scheduler.run_ready();
    scheduler.run_next_job();  // settings.json
  }

  // Selects the repository and flow that start_run will use.
  void select(const std::string& repo, const std::string& flow_id, const std::string& pr = "") {
    ws.selected_repo.set(repo);
    ws.selected_flow.set(flow_id);
    ws.selected_pr.set(pr);
  }

  const flow::RunState* run(const flow::RunKey& key) const {
    auto it = ws.runs.peek().find(key);
    return it == ws.runs.peek().end() ? nullptr : &it->second;
  }
  // A missing run or node fails the calling test: no status stands in for it.
  flow::NodeStatus status(const flow::RunKey& key, const std::string& node) const {
    const auto* r = run(key);
    if (!r) {
      ADD_FAILURE() << "no run for " << key.repo << " " << key.flow_id;
      return flow::NodeStatus::Blocked;
    }
    if (!r->nodes.contains(node)) {
      ADD_FAILURE() << "no node " << node << " in the run of " << key.flow_id;
      return flow::NodeStatus::Blocked;
    }
    return r->nodes.at(node).status;
  }
  bool active(const flow::RunKey& key) const { return ws.active_runs.peek().contains(key); }
  void decide(const flow::RunKey& key, const std::string& node, bool approve) {
    ws.runs.update([&](ui::Runs& all) {
      if (auto it = all.find(key); it != all.end()) it->second.decisions[node] = approve;
    });
  }
  void cancel(const flow::RunKey& key) {
    ws.runs.update([&](ui::Runs& all) { all.erase(key); });
    ws.active_runs.update([&](ui::ActiveRuns& a) { a.erase(key); });
  }
  std::size_t tasks() const { return owner_->running(); }
  // The Workspace goes, as when its window closes: its tasks are dropped.
  void close() { owner_.reset(); }

  VirtualScheduler scheduler;  // declared first: outlives the task owner
  std::shared_ptr<ScriptedExecutor> exec = std::make_shared<ScriptedExecutor>();
  std::shared_ptr<RecordingNotifier> notes = std::make_shared<RecordingNotifier>();
  std::shared_ptr<FakeProbes> probes = std::make_shared<FakeProbes>();
  ui::WorkspaceState ws;

 private:
  std::shared_ptr<runtime::detail::TaskOwner> owner_;
};

}  // namespace quenlith::testing
