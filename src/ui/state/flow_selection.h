#pragma once

// Which flow, step and pull request a window shows for a repository, and the
// flows hidden per repository: the choices behind the flow tabs and the
// column of step cards.

#include <optional>
#include <string>
#include <vector>

#include "flow/flowdef.h"
#include "flow/step_types.h"
#include "services/store.h"
#include "ui/state/workspace_state.h"

namespace quenlith::ui {

inline constexpr const char* kReviewFlowId = "review_and_merge";

// What to show for a repository that was just picked.
struct AttentionTarget {
  std::string flow;  // empty: keep the selected flow
  std::string node;
  std::string pr;
  bool operator==(const AttentionTarget&) const = default;
};

// A node waiting for approval in any of the repository's runs wins over a
// running one; then the first runnable flow with its entry node.
AttentionTarget attention_target(const std::vector<flow::FlowDef>& book, const Runs& runs,
                                 const std::string& repo);

struct FlowChoice {
  std::string id;
  std::string label;
  bool operator==(const FlowChoice&) const = default;
};

// The flows without validation problems, in book order.
std::vector<FlowChoice> runnable_flows(const std::vector<flow::FlowDef>& book);
// The runnable flows not hidden for `repo`.
std::vector<FlowChoice> offered_flows(const std::vector<flow::FlowDef>& book,
                                      const services::RepoFlows& hidden, const std::string& repo);
// The flow's label, or `id` when the book has no such flow.
std::string flow_label(const std::vector<flow::FlowDef>& book, const std::string& id);
// The ids hidden for `repo`, each with its flow's label (the id when the flow
// is gone).
std::vector<FlowChoice> hidden_rows(const std::vector<flow::FlowDef>& book,
                                    const services::RepoFlows& hidden, const std::string& repo);

// The entry node of the book's first flow with `id`; empty when there is
// none.
std::string entry_node_of(const std::vector<flow::FlowDef>& book, const std::string& id);

// The selected flow's nodes resolved against the catalogue; unknown steps are
// left out.
std::vector<flow::RunNode> shown_nodes(const std::vector<flow::FlowDef>& book,
                                       const std::string& flow_id);
// The run under (repo, flow, pr), or an empty record. Not a copy: a run can
// hold the file lists of a folder of 50,000 new files.
const flow::RunState& shown_run(const Runs& runs, const flow::RunKey& key);
// `selected` when it is one of the shown nodes, else the flow's entry node.
std::string effective_selected_node(const std::vector<flow::FlowDef>& book,
                                    const std::string& flow_id,
                                    const std::vector<flow::RunNode>& nodes,
                                    const std::string& selected);
// The pull request of the first live review run of `repo` and `flow_id`.
std::optional<std::string> reviewing_pr(const ActiveRuns& active, const std::string& repo,
                                        const std::string& flow_id);

// Adds `flow_id` to the repository's hidden list unless it is there.
void add_hidden(services::RepoFlows& flows, const std::string& repo, const std::string& flow_id);
// Removes every occurrence, and the repository's key when its list empties.
void remove_hidden(services::RepoFlows& flows, const std::string& repo, const std::string& flow_id);

// Handlers over the Workspace's state.
void select_flow_tab(const WorkspaceState& ws, const std::string& flow_id,
                     const std::string& entry);
void hide_flow(const WorkspaceState& ws, const std::string& repo, const std::string& flow_id);
void show_hidden_flow(const WorkspaceState& ws, const std::string& repo,
                      const std::string& flow_id);
void select_pr(const WorkspaceState& ws, const std::string& number, bool locked);

}  // namespace quenlith::ui
