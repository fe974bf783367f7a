/*
 * Carries out the run pane's controls by editing the run record and leaving the driver to act on
 * it. Each control first peeks for the record of the generation it was given and writes through
 * `runs.update` only when that record exists. `make_run_controls` reads the generation once and
 * binds it into every callback, so a click after a cancel or a restart under the same key finds no
 * record. Retry can also start a driver, and cancel also stops the run's waited jobs and probes
 * the repository again.
 */
#include "ui/state/run_controls.h"

#include "flow/previews.h"
#include "ui/state/remedies.h"
#include "ui/state/run_driver.h"
#include "ui/state/run_state.h"
#include "ui/state/runs.h"

namespace quenlith::ui {

using flow::RunKey;
using flow::RunNode;
using flow::RunState;

namespace {

// A stale generation is caught by the peek, so such a click makes no update of `runs` at all.
void decide(const runtime::Signal<Runs>& runs, const RunKey& key, std::uint64_t generation,
            const std::string& node_id, bool approve) {
  if (!find_run(runs.peek(), key, generation)) return;
  runs.update([&](Runs& all) { find_run(all, key, generation)->decisions[node_id] = approve; });
}

// The position of the node's row that `key` names, or -1.
std::ptrdiff_t file_position(const RunState& run, const std::string& node_id,
                             const std::string& key) {
  auto it = run.nodes.find(node_id);
  if (it == run.nodes.end()) return -1;
  // `find_file_row` answers npos when no row matches, and that becomes -1.
  const std::size_t at = flow::find_file_row(it->second.files, key);
  return at == std::string::npos ? -1 : static_cast<std::ptrdiff_t>(at);
}

}  // namespace

void approve_node(const runtime::Signal<Runs>& runs, const RunKey& key, std::uint64_t generation,
                  const std::string& node_id) {
  decide(runs, key, generation, node_id, true);
}

void reject_node(const runtime::Signal<Runs>& runs, const RunKey& key, std::uint64_t generation,
                 const std::string& node_id) {
  decide(runs, key, generation, node_id, false);
}

void toggle_file(const runtime::Signal<Runs>& runs, const RunKey& key, std::uint64_t generation,
                 const std::string& node_id, const std::string& path) {
  const RunState* run = find_run(runs.peek(), key, generation);
  if (!run) return;
  // The row is located on the peeked record before the update, so an unknown path or node writes
  // nothing.
  const std::ptrdiff_t at = file_position(*run, node_id, path);
  if (at < 0) return;
  runs.update([&](Runs& all) {
    auto& file = find_run(all, key, generation)->nodes[node_id].files[static_cast<std::size_t>(at)];
    file.included = !file.included;
  });
}

void retry_node(const WorkspaceState& ws, const std::vector<RunNode>& nodes, const RunKey& key,
                std::uint64_t generation, const std::string& node_id) {
  if (!find_run(ws.runs.peek(), key, generation)) return;
  // The reset comes before the driver check so that a live driver finds the node Pending when it
  // next chooses.
  ws.runs.update([&](Runs& all) { reset_node(*find_run(all, key, generation), node_id, nodes); });
  // A live driver takes the node up when it next chooses one.
  if (ws.active_runs.peek().contains(key)) return;
  resume_run(ws, nodes, key);
}

void cancel_run(const WorkspaceState& ws, const RunKey& key, std::uint64_t generation) {
  if (find_run(ws.runs.peek(), key, generation)) {
    ws.runs.update([&](Runs& all) { all.erase(key); });
    // A step that never ends must not keep its driver, and a thread, for good.
    stop_waiting_for_step(generation);
  }
  // This runs even when the record was already gone, and so does the probe below.
  clear_active_run(ws.active_runs, key, generation);
  ws.spawn(refresh_repo_task(key.repo, ws));
}

RunControls make_run_controls(const WorkspaceState& ws, const RunKey& key,
                              const std::vector<RunNode>& nodes) {
  const auto it = ws.runs.peek().find(key);
  // When nothing is stored under the key, 0 is bound as the generation.
  const std::uint64_t gen = it == ws.runs.peek().end() ? 0 : it->second.generation;
  const runtime::Signal<Runs> runs = ws.runs;
  RunControls c;
  c.on_approve = [runs, key, gen](const std::string& id) { approve_node(runs, key, gen, id); };
  c.on_reject = [runs, key, gen](const std::string& id) { reject_node(runs, key, gen, id); };
  c.on_toggle_file = [runs, key, gen](const std::string& id, const std::string& path) {
    toggle_file(runs, key, gen, id, path);
  };
  // Remedies and retries need the whole workspace and the resolved nodes, so they capture those.
  // The other callbacks capture only the `runs` signal.
  c.on_remedy = [ws, nodes, key, gen](const std::string& id, std::size_t position) {
    start_remedy(ws, nodes, key, gen, id, position);
  };
  c.on_retry = [ws, nodes, key, gen](const std::string& id) {
    retry_node(ws, nodes, key, gen, id);
  };
  c.on_cancel = [ws, key, gen] { cancel_run(ws, key, gen); };
  return c;
}

}  // namespace quenlith::ui
