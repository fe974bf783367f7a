#pragma once

// The graph column's parts that belong to the repository as a whole: the
// head with its buttons (branches, base branch and the primary action), the
// base-branch dialog and the footer linking to an opened pull request.

#include <optional>
#include <string>
#include <vector>

#include "flow/step_types.h"
#include "runtime/element.h"
#include "services/probe.h"
#include "services/store.h"
#include "ui/state/workspace_state.h"

namespace quenlith::ui {

// The primary button's content when no run of the shown key is alive.
struct PrimaryAction {
  std::string label;
  std::string title;  // empty: none
  bool enabled = false;
  bool operator==(const PrimaryAction&) const = default;
};

PrimaryAction disabled_action(std::string label, std::string title);
PrimaryAction no_pr_action(std::string title);
// "{} again" when the shown run was started, else the label unchanged.
std::string with_again(bool started, const std::string& label);

// What the selected flow would do for the repository now. `status` is absent
// before its first probe.
PrimaryAction primary_action(const services::RepoStatus* status, std::uint64_t pending_probes,
                             const std::string& selected_flow, const std::string& selected_pr,
                             bool started);

// Another review of the same repository (another pull request) is alive.
bool review_conflict(const ActiveRuns& active, const std::string& repo,
                     const std::string& selected_flow, const std::string& selected_pr);

// Why the base-branch dialog will not save this input, or none. A name that
// starts with "-" would reach git as an option.
std::optional<std::string> base_branch_refusal(const std::string& input);

// Stores the trimmed value for `repo`; an empty or blank value removes it.
void set_repo_base(services::RepoBases& bases, const std::string& repo, const std::string& value);

// Handlers over the Workspace's state.
void open_branches(const WorkspaceState& ws, const std::string& repo);
void open_base_modal(const WorkspaceState& ws, const std::string& repo);
void close_base_modal(const WorkspaceState& ws);
// Both change the map on screen and write repo_bases.json; the dialog closes
// when the file was written, and otherwise stays open with `base_error`.
void clear_base_branch(const WorkspaceState& ws, const std::string& repo);
// Does nothing while the input is refused.
void save_base_branch(const WorkspaceState& ws, const std::string& repo);

// The display text of `path` among `repos`, the path itself when absent.
std::string repo_display(const std::vector<services::RepoEntry>& repos, const std::string& path);

// The "col-head" of the selected repository.
runtime::Element repo_head(const WorkspaceState& ws, const std::string& repo,
                           const flow::RunState& shown);
// The footer with the opened pull request's link, or nothing.
runtime::Element run_footer(const std::vector<flow::RunNode>& nodes, const flow::RunState& shown);
// The base-branch dialog; nothing while `base_modal_repo` is none.
runtime::Element base_branch_dialog(const WorkspaceState& ws);

}  // namespace quenlith::ui
