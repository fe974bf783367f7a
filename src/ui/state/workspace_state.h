#pragma once

// The state a Workspace keeps for its folder: the repositories and their
// probed status, the runs and which of them are being driven, and the
// selection. Everything here is reactive and belongs to the interface thread.
// The run driver, the start and end of runs and the probes are plain code over
// these signals, so they can be tested without any view.
//
// The rest of state/ is that code: the runs, the run driver, repository
// probes, remedies and run controls, the Workspace's callbacks, the branch
// tasks, the flow and step selection, and the flow editor's state. Views use
// it; it never includes a view (a test checks its includes).

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "flow/catalogue.h"
#include "flow/flowdef.h"
#include "flow/step_types.h"
#include "runtime/component.h"
#include "runtime/signal.h"
#include "services/branches.h"
#include "services/probe.h"
#include "services/repo_scan.h"
#include "services/store.h"
#include "ui/state/sidebar_rows.h"

namespace quenlith::ui {

using Runs = std::map<flow::RunKey, flow::RunState>;
// The keys of the runs whose driver is alive, each with the generation of the
// record that driver works on.
using ActiveRuns = std::map<flow::RunKey, std::uint64_t>;
using RepoStatuses = std::map<std::string, services::RepoStatus>;
using CancelledCommits = std::map<flow::RunKey, std::string>;

// The outside world as the runs see it. Tests hand in scripted ones; the
// defaults are the real executor, probe and (until the shell wires in its
// own) a window that counts as always in front, so nothing is raised.
struct RunServices {
  // Called on a worker thread; `sink` may be called there too.
  std::function<flow::StepOutcome(const flow::RunNode& node, const std::string& repo,
                                  const services::LlmConfig& llm, const flow::RunState& state,
                                  const flow::OutputSink& sink)>
      run_step;
  // Called on a worker thread.
  std::function<services::RepoStatus(const std::string& repo)> probe;
  // The repository's current branch as the probe reads it (empty for none).
  // Called on a worker thread.
  std::function<std::string(const std::string& repo)> read_branch;
  // Interface thread.
  std::function<bool()> window_in_front;
  // Interface thread; must return at once.
  std::function<void(const std::string& title, const std::string& body)> show_notification;
};

RunServices default_run_services();

// The branches dialog's list: rows, why they could not be read, or loading.
// The Workspace keeps it later in its hook order than the signals below.
struct BranchListLoading {
  // The load the list waits for: a load that finishes after a newer one
  // started finds another number here and is dropped.
  std::uint64_t load = 0;
  bool operator==(const BranchListLoading&) const = default;
};
using BranchList =
    std::variant<std::vector<services::BranchRow>, std::string /* error */, BranchListLoading>;

// Which divider is being dragged: none, the sidebar's, or the one right of
// the graph column.
enum class Drag : std::uint8_t { None = 0, Sidebar = 1, Middle = 2 };

// A flow the user asked to hide in one repository, awaiting confirmation.
struct HideTarget {
  std::string repo;
  std::string flow;
  bool operator==(const HideTarget&) const = default;
};

// The pointer's x and the dragged column's width when a drag began.
struct DragOrigin {
  double x = 0.0;
  double width = 0.0;
  bool operator==(const DragOrigin&) const = default;
};

// Handles to the signals of the Workspace, in its hook order; copies share
// them.
struct WorkspaceState {
  runtime::Signal<std::vector<services::RepoEntry>> repos;
  runtime::Signal<RepoStatuses> repo_status;
  runtime::Signal<std::uint64_t> pending_probes;
  runtime::Signal<bool> auto_selected;
  runtime::Signal<Runs> runs;
  runtime::Signal<std::optional<std::string>> selected_repo;
  runtime::Signal<std::vector<flow::FlowDef>> flow_book;
  runtime::Signal<std::string> selected_flow;
  runtime::Signal<std::string> selected_pr;
  runtime::Signal<std::string> selected_node;
  runtime::Signal<ActiveRuns> active_runs;
  runtime::Signal<bool> show_settings;
  runtime::Signal<bool> show_setup;
  runtime::Signal<services::RepoFlows> repo_flows;
  runtime::Signal<std::optional<HideTarget>> hide_target;
  runtime::Signal<std::optional<std::string>> branches_repo;
  runtime::Signal<BranchList> branch_list;
  runtime::Signal<services::RepoBases> repo_bases;
  runtime::Signal<std::optional<std::string>> branch_error;
  runtime::Signal<std::optional<std::string>> busy_branch;
  runtime::Signal<std::optional<std::string>> base_modal_repo;
  runtime::Signal<std::string> base_input;
  runtime::Signal<bool> hidden_open;
  runtime::Signal<services::Layout> layout;
  runtime::Signal<double> sidebar_width;
  runtime::Signal<double> middle_width;
  runtime::Signal<Drag> drag;
  runtime::Signal<DragOrigin> drag_origin;
  // Why the base-branch dialog's last save of repo_bases.json failed; none
  // after one that worked, and when the dialog opens.
  runtime::Signal<std::optional<std::string>> base_error;
  // What a commit came to whose run was cancelled once it had begun, by the
  // run's key: shown where the run was, until dismissed or a new start.
  runtime::Signal<CancelledCommits> cancelled_commits;
  // Why flows.toml, as last read, is not used; empty when it is or there is
  // none.
  runtime::Signal<std::string> book_notice;
  // The sidebar's rows, one signal per repository of `repos`; written with
  // each stored status. Set once, with `repos`, when the folder's scan ends.
  runtime::Signal<SidebarRows> sidebar_rows;
  // The folder is still being looked through: `repos` is empty until then.
  runtime::Signal<bool> scanning;
  // Which change made in this window (a hidden flow, the model settings)
  // did not reach its file, and why; empty when none.
  runtime::Signal<std::string> config_error;

  // The window's model settings (owned by the window's root).
  runtime::Signal<services::LlmConfig> settings;
  // Starts tasks owned by the Workspace.
  runtime::Spawn spawn;
  RunServices services;
};

// The first flow of the book that validates, or the empty text.
std::string first_runnable_flow(const std::vector<flow::FlowDef>& book);

// Fresh state with the values a Workspace mounts with, for the given
// repositories and flow book; no hooks, no files read (the per-repository
// choices and the layout start at their defaults).
WorkspaceState make_workspace_state(std::vector<services::RepoEntry> repos,
                                    std::vector<flow::FlowDef> book,
                                    runtime::Signal<services::LlmConfig> settings,
                                    runtime::Spawn spawn, RunServices services);

// The same through hooks, in the Workspace's hook order: reads flows.toml,
// repo_flows.json, repo_bases.json and layout.json on the first render only.
// The folder is not scanned here: the state starts `scanning`, with no
// repositories, until show_found_repos hands them in.
WorkspaceState use_workspace_state(runtime::Signal<services::LlmConfig> settings,
                                   RunServices services);

// The folder's scan has ended: its repositories and their rows, in one turn.
void show_found_repos(const WorkspaceState& ws, std::vector<services::RepoEntry> repos);

}  // namespace quenlith::ui
