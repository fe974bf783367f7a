#pragma once

// The tasks behind the branches dialog: which repository a branch operation
// works on, filling the dialog's list, deleting a branch, and pushing one and
// opening its pull request.

#include <cstdint>
#include <optional>
#include <string>

#include "runtime/task.h"
#include "services/forge.h"
#include "ui/state/workspace_state.h"

namespace quenlith::ui {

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

// Deletes the branch: when forced, by force only while it still points at
// the merged head its row showed (read at the call), else with
// `git branch -d {name}`; on failure branch_error says why. Clears
// busy_branch, then reloads the list. When the dialog no longer shows the
// repository, only the busy mark of this branch is cleared.
runtime::Task<> delete_branch_task(BranchTarget target, std::string name, bool force,
                                   WorkspaceState ws);

// Pushes the branch and opens its pull request against the base branch,
// titled from its commits; on failure branch_error says why. Clears
// busy_branch, then reloads the list; like a delete when the dialog has moved.
runtime::Task<> push_and_open_pr_task(BranchTarget target, std::string name, WorkspaceState ws);

}  // namespace quenlith::ui
