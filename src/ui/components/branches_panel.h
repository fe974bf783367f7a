#pragma once

// The branches dialog: a repository's local branches with the pull request
// found for each, from which the user opens a pull request for a branch or
// deletes branches. The tasks that fill its list and act on a branch are in
// ui/state/branch_tasks.h.

#include <optional>
#include <string>
#include <utility>

#include "runtime/component.h"
#include "runtime/element.h"
#include "services/branches.h"
#include "services/forge.h"
#include "ui/state/branch_tasks.h"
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

}  // namespace quenlith::ui
