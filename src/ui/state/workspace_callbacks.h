#pragma once

// What the Workspace does when its sidebar, the flow editor, the settings
// panel and the branches dialog report the user's actions. Plain functions
// over the Workspace's state: the Workspace wraps them in the callbacks it
// hands its children.

#include <string>

#include "ui/state/branch_tasks.h"
#include "ui/state/workspace_state.h"

namespace quenlith::ui {

// A repository picked in the sidebar: selects it together with the flow,
// node and pull request that want attention there (a run waiting for
// approval, then a running one, else the first runnable flow's entry node).
void select_repo(const WorkspaceState& ws, const std::string& path);

// The flow editor closed: reads flows.toml again, with why it is not used
// when it is not, then hides the editor.
// The selection stays as it was.
void reload_flows(const WorkspaceState& ws);

void close_settings(const WorkspaceState& ws);
void close_branches(const WorkspaceState& ws);

// The branches dialog's delete: marks the branch busy and spawns
// delete_branch_task.
void delete_branch(const WorkspaceState& ws, const BranchTarget& target, const std::string& name,
                   bool force);

// The branches dialog's "Create PR": marks the branch busy and spawns
// push_and_open_pr_task.
void push_and_open_pr(const WorkspaceState& ws, const BranchTarget& target,
                      const std::string& name);

}  // namespace quenlith::ui
