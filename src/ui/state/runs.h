#pragma once

// Starting a run from the primary action, the task that owns a driver's life,
// and the refresh of a repository's status when a run ends. Also the base
// branch and the branch-list reload that the branches dialog uses.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "flow/catalogue.h"
#include "flow/step_types.h"
#include "runtime/component.h"
#include "runtime/signal.h"
#include "runtime/task.h"
#include "services/forge.h"
#include "ui/state/workspace_state.h"

namespace quenlith::ui {

// The primary action: reloads settings.json on the pool, and (unless the
// same run is still being driven) replaces the run's record with a fresh
// one, selects the flow's entry node, marks the run active and spawns its
// driver, which begins once the settings are in. Never waits.
void start_run(const WorkspaceState& ws);

// The task around a driver: drives the run, clears its active mark (only
// while the mark is its own), then refreshes the repository's status.
runtime::Task<> run_flow_task(std::vector<flow::RunNode> nodes, flow::RunKey key,
                              std::uint64_t generation, WorkspaceState ws);
// The same task, started for a retried node of a run whose driver had ended.
runtime::Task<> resume_run_task(std::vector<flow::RunNode> nodes, flow::RunKey key,
                                std::uint64_t generation, WorkspaceState ws);

// Starts a driver for the run under `key` again unless one is alive for it:
// marks the key active with the record's generation and spawns
// resume_run_task. False when there is no run or a driver is alive.
bool resume_run(const WorkspaceState& ws, const std::vector<flow::RunNode>& nodes,
                const flow::RunKey& key);

// Probes one repository and stores its status; no counting, no selection.
runtime::Task<> refresh_repo_task(std::string repo, WorkspaceState ws);

// The override as given, else the base branch detected for the repository.
runtime::Task<std::string> base_branch_for(std::optional<std::string> override_branch,
                                           std::string repo);

// Shows the branch list as loading for a new load and returns that load's
// number.
std::uint64_t begin_branch_load(const runtime::Signal<BranchList>& branch_list);

// Whether a branch task of `repo` may still write into the dialog: it shows
// that repository, and (for a load) the list still waits for that load.
bool branch_dialog_shows(const WorkspaceState& ws, const std::string& repo);
bool branch_load_is_latest(const WorkspaceState& ws, const std::string& repo, std::uint64_t load);

// Fills the branch list with the rows against the base branch, or the error,
// when the load is still the latest for the repository the dialog shows;
// otherwise the result is dropped.
runtime::Task<> reload_branches_task(std::string repo, std::optional<std::string> override_branch,
                                     services::Forge forge, std::uint64_t load, WorkspaceState ws);

// Begins a new load, then spawns reload_branches_task for it.
void reload_branches(const WorkspaceState& ws, const std::string& repo,
                     const std::optional<std::string>& override_branch,
                     const services::Forge& forge);

}  // namespace quenlith::ui
