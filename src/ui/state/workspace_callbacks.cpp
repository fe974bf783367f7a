/*
 * Turns what the Workspace's children report into writes on the shared WorkspaceState signals. For
 * the slow actions (reading the flow book again, deleting a branch, pushing for a pull request) it
 * writes the state the user sees at once, then starts a task through the Workspace's spawn.
 */
#include "ui/state/workspace_callbacks.h"

#include "flow/flowdef.h"
#include "runtime/task.h"
#include "ui/state/config_saves.h"
#include "ui/state/flow_selection.h"

namespace quenlith::ui {

void select_repo(const WorkspaceState& ws, const std::string& path) {
  // The target is worked out before any selection is written. selected_flow keeps its value when
  // the target names no flow, but node and pull request are overwritten each time, with the empty
  // text when the target has none.
  const AttentionTarget target = attention_target(ws.flow_book.peek(), ws.runs.peek(), path);
  ws.selected_repo.set(path);
  if (!target.flow.empty()) ws.selected_flow.set(target.flow);
  ws.selected_node.set(target.node);
  ws.selected_pr.set(target.pr);
}

namespace {

runtime::Task<> read_flows_again(WorkspaceState ws) {
  // The flow editor's last edits may still be on their way to the file.
  co_await config_saves_ended("flows.toml");
  auto job = [] { return flow::load_flow_book_noting(); };
  flow::FlowBookLoad loaded = co_await runtime::background(job);
  ws.flow_book.set(std::move(loaded.flows));
  ws.book_notice.set(std::move(loaded.notice));
}

}  // namespace

void reload_flows(const WorkspaceState& ws) {
  ws.show_setup.set(false);
  ws.spawn(read_flows_again(ws));
}

void close_settings(const WorkspaceState& ws) { ws.show_settings.set(false); }

void close_branches(const WorkspaceState& ws) { ws.branches_repo.set(std::nullopt); }

void delete_branch(const WorkspaceState& ws, const BranchTarget& target, const std::string& name,
                   bool force) {
  ws.busy_branch.set(name);
  ws.spawn(delete_branch_task(target, name, force, ws));
}

void push_and_open_pr(const WorkspaceState& ws, const BranchTarget& target,
                      const std::string& name) {
  ws.busy_branch.set(name);
  ws.spawn(push_and_open_pr_task(target, name, ws));
}

}  // namespace quenlith::ui
