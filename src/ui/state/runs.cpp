#include "ui/state/runs.h"

#include <utility>

#include "flow/flowdef.h"
#include "runtime/task.h"
#include "services/branches.h"
#include "services/git.h"
#include "services/store.h"
#include "ui/state/config_saves.h"
#include "ui/state/repo_probe.h"
#include "ui/state/run_driver.h"
#include "ui/state/run_state.h"

namespace quenlith::ui {

using flow::RunKey;
using flow::RunNode;

namespace {

// settings.json as saved, read on the pool (a large file would hold the
// window up), once the saves of it a window handed there have ended. The
// task awaits them, not a worker: a save may wait on another copy's lock.
runtime::Task<> reload_settings(WorkspaceState ws) {
  co_await config_saves_ended("settings.json");
  auto job = [] { return services::load_settings(); };
  ws.settings.set(co_await runtime::background(job));
}

// A run waits for the settings, not the window: it uses them as saved when
// it starts.
runtime::Task<> fresh_run_task(std::vector<RunNode> nodes, RunKey key, std::uint64_t generation,
                               WorkspaceState ws) {
  co_await reload_settings(ws);
  co_await run_flow_task(std::move(nodes), std::move(key), generation, std::move(ws));
}

}  // namespace

void start_run(const WorkspaceState& ws) {
  const std::optional<std::string> repo = ws.selected_repo.peek();
  if (!repo) return;

  const flow::FlowDef* def = flow::find_flow(ws.flow_book.peek(), ws.selected_flow.peek());
  const std::optional<RunKey> key =
      def ? std::optional<RunKey>(RunKey{*repo, def->id, ws.selected_pr.peek()}) : std::nullopt;
  if (!key || ws.active_runs.peek().contains(*key)) {
    // Every press reloads the settings, a run or not.
    ws.spawn(reload_settings(ws));
    return;
  }

  std::vector<RunNode> nodes;
  for (const auto& n : def->node) {
    if (auto resolved = flow::resolve_node(n)) nodes.push_back(std::move(*resolved));
  }
  flow::RunState record = initial_node_states(nodes);
  record.started = true;
  record.generation = next_run_generation();
  if (!key->pr.empty()) record.vars["selected_pr_number"] = key->pr;
  const std::uint64_t generation = record.generation;

  ws.runs.update([&](Runs& all) { all[*key] = std::move(record); });
  // The new run's own outcome is what the key shows from now on.
  if (ws.cancelled_commits.peek().contains(*key)) {
    ws.cancelled_commits.update([&](CancelledCommits& all) { all.erase(*key); });
  }
  // From the flow as defined: a node of unknown step can still be the entry.
  ws.selected_node.set(flow::entry_node_id(*def));
  ws.active_runs.update([&](ActiveRuns& active) { active[*key] = generation; });
  ws.spawn(fresh_run_task(std::move(nodes), *key, generation, ws));
}

runtime::Task<> run_flow_task(std::vector<RunNode> nodes, RunKey key, std::uint64_t generation,
                              WorkspaceState ws) {
  co_await drive_run(std::move(nodes), key, generation, ws);
  clear_active_run(ws.active_runs, key, generation);
  ws.spawn(refresh_repo_task(key.repo, ws));
}

runtime::Task<> resume_run_task(std::vector<RunNode> nodes, RunKey key, std::uint64_t generation,
                                WorkspaceState ws) {
  co_await run_flow_task(std::move(nodes), std::move(key), generation, std::move(ws));
}

bool resume_run(const WorkspaceState& ws, const std::vector<RunNode>& nodes, const RunKey& key) {
  auto it = ws.runs.peek().find(key);
  if (it == ws.runs.peek().end() || ws.active_runs.peek().contains(key)) return false;
  const std::uint64_t generation = it->second.generation;
  ws.active_runs.update([&](ActiveRuns& active) { active[key] = generation; });
  ws.spawn(resume_run_task(nodes, key, generation, ws));
  return true;
}

runtime::Task<> refresh_repo_task(std::string repo, WorkspaceState ws) {
  // The row of the run the user just watched goes ahead of any round.
  co_await probe_and_store(std::move(repo), std::move(ws), runtime::Party{0, true});
}

runtime::Task<std::string> base_branch_for(std::optional<std::string> override_branch,
                                           std::string repo) {
  if (override_branch) co_return *override_branch;
  auto job = [repo] { return services::default_base_branch(repo).branch; };
  co_return co_await runtime::background(job);
}

std::uint64_t begin_branch_load(const runtime::Signal<BranchList>& branch_list) {
  static std::uint64_t last = 0;  // interface thread only
  const std::uint64_t load = ++last;
  branch_list.set(BranchList(BranchListLoading{load}));
  return load;
}

bool branch_dialog_shows(const WorkspaceState& ws, const std::string& repo) {
  return ws.branches_repo.peek() == repo;
}

bool branch_load_is_latest(const WorkspaceState& ws, const std::string& repo, std::uint64_t load) {
  const auto* loading = std::get_if<BranchListLoading>(&ws.branch_list.peek());
  return branch_dialog_shows(ws, repo) && loading && loading->load == load;
}

runtime::Task<> reload_branches_task(std::string repo, std::optional<std::string> override_branch,
                                     services::Forge forge, std::uint64_t load, WorkspaceState ws) {
  const std::string base = co_await base_branch_for(override_branch, repo);
  auto job = [repo, base, forge] { return services::list_branches(repo, base, forge); };
  auto rows = co_await runtime::background(job);
  // Rows of another repository, or of an older load, would let a click
  // delete a branch of that name in the repository now shown.
  if (!branch_load_is_latest(ws, repo, load)) co_return;
  if (rows.ok()) {
    ws.branch_list.set(BranchList(std::move(*rows)));
  } else {
    ws.branch_list.set(BranchList(rows.error()));
  }
}

void reload_branches(const WorkspaceState& ws, const std::string& repo,
                     const std::optional<std::string>& override_branch,
                     const services::Forge& forge) {
  const std::uint64_t load = begin_branch_load(ws.branch_list);
  ws.spawn(reload_branches_task(repo, override_branch, forge, load, ws));
}

}  // namespace quenlith::ui
