#pragma once

// The branches dialog: a repository's local branches with the pull request
// found for each, from which the user opens a pull request for a branch or
// deletes branches. Also the Workspace tasks that fill its list and act on a
// branch.

#include <optional>
#include <string>
#include <utility>

#include "runtime/component.h"
#include "runtime/element.h"
#include "runtime/task.h"
#include "services/branches.h"
#include "services/forge.h"
#include "ui/state/workspace_state.h"

namespace quenlith::ui {

struct BranchesPanelProps {
  BranchList branches;
  std::string repo_name;
  std::optional<std::string> error;  // the last failed delete or push
  std::optional<std::string> busy;   // the branch a delete or push works on
  runtime::Callback<> on_close;
  runtime::Callback<std::string, bool> on_delete;  // (name, force)
  runtime::Callback<std::string> on_push_pr;
  bool operator==(const BranchesPanelProps&) const = default;
};

runtime::Element BranchesPanel(const BranchesPanelProps& props);

// "open", "merged", "closed", "no PR", "not checked".
const char* branch_pr_label(services::BranchPrState state);
// "branch-pr branch-pr-open", ...
const char* branch_pr_class(services::BranchPrState state);

// A new pull request's title and body from the subjects of the branch's
// commits (newest first, one a line) and the branch name.
struct PrText {
  std::string title;
  std::string body;
  bool operator==(const PrText&) const = default;
};
PrText split_commit_message(const std::string& subjects, const std::string& branch);

// Which repository a branch operation works on, the base branch chosen for
// it (absent: detected) and its probed forge.
struct BranchTarget {
  std::string repo;
  std::optional<std::string> base_override;
  services::Forge forge;
  bool operator==(const BranchTarget&) const = default;
};

// The target for `repo` from the Workspace's chosen bases and probe results;
// no remote before the first probe.
BranchTarget branch_target(const WorkspaceState& ws, const std::string& repo);

// Fills branch_list with the rows or the error for `load` (begun by the
// caller with begin_branch_load); dropped when the dialog has moved on.
runtime::Task<> load_branches_task(BranchTarget target, std::uint64_t load, WorkspaceState ws);

// `git branch -d|-D {name}`; on failure branch_error says why. Clears
// busy_branch, then reloads the list. When the dialog no longer shows the
// repository, only the busy mark of this branch is cleared.
runtime::Task<> delete_branch_task(BranchTarget target, std::string name, bool force,
                                   WorkspaceState ws);

// Pushes the branch and opens its pull request against the base branch,
// titled from its commits; on failure branch_error says why. Clears
// busy_branch, then reloads the list; like a delete when the dialog has moved.
runtime::Task<> push_and_open_pr_task(BranchTarget target, std::string name, WorkspaceState ws);

}  // namespace quenlith::ui
