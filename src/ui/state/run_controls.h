#pragma once

// The ways the user steers a run from the detail pane: approve or reject a
// gate, include or leave out a file, retry a failed or rejected node, cancel
// the run. None of them runs a step: they change the run's record, and the
// run driver acts on it the next time it looks. Each acts only on the record
// of the generation it was given, so a late click for a run that was
// cancelled (or replaced by a new start under the same key) changes nothing.

#include <cstdint>
#include <string>
#include <vector>

#include "flow/catalogue.h"
#include "flow/step_types.h"
#include "runtime/component.h"
#include "runtime/signal.h"
#include "ui/state/workspace_state.h"

namespace quenlith::ui {

// decisions[node] := true / false.
void approve_node(const runtime::Signal<Runs>& runs, const flow::RunKey& key,
                  std::uint64_t generation, const std::string& node_id);
void reject_node(const runtime::Signal<Runs>& runs, const flow::RunKey& key,
                 std::uint64_t generation, const std::string& node_id);

// Flips `included` of the node's row that `key` names (see find_file_row):
// the row of that path and kind, else the first of that path.
void toggle_file(const runtime::Signal<Runs>& runs, const flow::RunKey& key,
                 std::uint64_t generation, const std::string& node_id, const std::string& path);

// Puts the node back to Pending and lifts every block, then starts a driver
// unless one is alive for the key.
void retry_node(const WorkspaceState& ws, const std::vector<flow::RunNode>& nodes,
                const flow::RunKey& key, std::uint64_t generation, const std::string& node_id);

// Removes the run and its active mark, then probes the repository again
// (the probe also when the run was already gone).
void cancel_run(const WorkspaceState& ws, const flow::RunKey& key, std::uint64_t generation);

// The pane's callbacks for the run under `key` as it stands now (its
// generation is read here), with the flow's resolved nodes for retries.
struct RunControls {
  runtime::Callback<std::string> on_approve;
  runtime::Callback<std::string> on_reject;
  runtime::Callback<std::string, std::string> on_toggle_file;
  runtime::Callback<std::string, std::size_t> on_remedy;
  runtime::Callback<std::string> on_retry;
  runtime::Callback<> on_cancel;
  bool operator==(const RunControls&) const = default;
};

RunControls make_run_controls(const WorkspaceState& ws, const flow::RunKey& key,
                              const std::vector<flow::RunNode>& nodes);

}  // namespace quenlith::ui
