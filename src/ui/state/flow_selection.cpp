/*
 * Works out, for one repository, which flows its tabs offer or hide, which node and run to show,
 * and what to jump to when the repository is picked. The lookups are pure functions over the flow
 * book, the runs and the per-repository hidden map; a flow counts as runnable when validate_flow
 * reports no problems. The handlers at the end set WorkspaceState signals. Hiding or showing a
 * flow changes repo_flows on screen at once, then hands the same change to the pool, which applies
 * it to repo_flows.json as the file is then and posts the saved map back.
 */
#include "ui/state/flow_selection.h"

#include <algorithm>
#include <functional>
#include <utility>

#include "base/text.h"
#include "flow/catalogue.h"
#include "ui/state/config_saves.h"

namespace quenlith::ui {

using flow::FlowDef;
using flow::NodeStatus;

namespace {

// A repository with no entry gets a static empty list, so a reference can be returned without
// copying or adding a key to the map.
const std::vector<std::string>& hidden_ids(const services::RepoFlows& flows,
                                           const std::string& repo) {
  static const std::vector<std::string> none;
  auto it = flows.hidden.find(repo);
  return it == flows.hidden.end() ? none : it->second;
}

bool contains_id(const std::vector<std::string>& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

std::string flow_label(const std::vector<FlowDef>& book, const std::string& id) {
  const FlowDef* f = flow::find_flow(book, id);
  return f ? f->label : id;
}

std::vector<FlowChoice> runnable_flows(const std::vector<FlowDef>& book) {
  std::vector<FlowChoice> out;
  for (const auto& f : book) {
    // Every flow that validates is kept, so two valid flows sharing an id both appear.
    if (flow::validate_flow(f).empty()) out.push_back({f.id, f.label});
  }
  return out;
}

std::vector<FlowChoice> offered_flows(const std::vector<FlowDef>& book,
                                      const services::RepoFlows& hidden, const std::string& repo) {
  const auto& ids = hidden_ids(hidden, repo);
  std::vector<FlowChoice> out;
  for (auto& c : runnable_flows(book)) {
    if (!contains_id(ids, c.id)) out.push_back(std::move(c));
  }
  return out;
}

std::vector<FlowChoice> hidden_rows(const std::vector<FlowDef>& book,
                                    const services::RepoFlows& hidden, const std::string& repo) {
  std::vector<FlowChoice> out;
  // Follows the hidden list's own order and does not check runnability, so ids of deleted or
  // invalid flows still get a row.
  for (const auto& id : hidden_ids(hidden, repo)) out.push_back({id, flow_label(book, id)});
  return out;
}

std::string entry_node_of(const std::vector<FlowDef>& book, const std::string& id) {
  const FlowDef* f = flow::find_flow(book, id);
  return f ? flow::entry_node_id(*f) : std::string();
}

// Two passes, Awaiting before Running; within a pass, flows go in book order, runs in map order
// and nodes in flow_order. If flow A has a Running node and flow B an Awaiting one, the first pass
// already returns B's node. With no match, the first valid flow's entry node is returned with no
// PR; with no valid flow, an empty target.
AttentionTarget attention_target(const std::vector<FlowDef>& book, const Runs& runs,
                                 const std::string& repo) {
  std::vector<const FlowDef*> valid;
  for (const auto& f : book) {
    if (flow::validate_flow(f).empty()) valid.push_back(&f);
  }
  for (NodeStatus wanted : {NodeStatus::Awaiting, NodeStatus::Running}) {
    for (const FlowDef* f : valid) {
      // Computed once per flow, not once per run.
      const std::vector<std::string> order = flow::flow_order(*f);
      for (const auto& [key, run] : runs) {
        if (key.repo != repo || key.flow_id != f->id) continue;
        for (const auto& id : order) {
          auto it = run.nodes.find(id);
          // A node without a record counts as Pending, which neither pass looks for.
          const NodeStatus s = it == run.nodes.end() ? NodeStatus::Pending : it->second.status;
          if (s == wanted) return {f->id, id, key.pr};
        }
      }
    }
  }
  if (!valid.empty()) return {valid.front()->id, flow::entry_node_id(*valid.front()), ""};
  return {};
}

std::vector<flow::RunNode> shown_nodes(const std::vector<FlowDef>& book,
                                       const std::string& flow_id) {
  std::vector<flow::RunNode> out;
  const FlowDef* f = flow::find_flow(book, flow_id);
  if (!f) return out;
  for (const auto& n : f->node) {
    if (auto r = flow::resolve_node(n)) out.push_back(std::move(*r));
  }
  return out;
}

// The static empty record lets a missing key still yield a reference.
const flow::RunState& shown_run(const Runs& runs, const flow::RunKey& key) {
  static const flow::RunState none;
  auto it = runs.find(key);
  return it == runs.end() ? none : it->second;
}

std::string effective_selected_node(const std::vector<FlowDef>& book, const std::string& flow_id,
                                    const std::vector<flow::RunNode>& nodes,
                                    const std::string& selected) {
  for (const auto& n : nodes) {
    if (n.id == selected) return selected;
  }
  // An empty `selected`, or one naming a node dropped as unknown, falls back to the entry node.
  return entry_node_of(book, flow_id);
}

std::optional<std::string> reviewing_pr(const ActiveRuns& active, const std::string& repo,
                                        const std::string& flow_id) {
  // The first key in map order wins; runs without a PR are skipped.
  for (const auto& [key, generation] : active) {
    if (key.repo == repo && key.flow_id == flow_id && !key.pr.empty()) return key.pr;
  }
  return std::nullopt;
}

void add_hidden(services::RepoFlows& flows, const std::string& repo, const std::string& flow_id) {
  // operator[] creates the repository's list on first use; the check keeps ids unique.
  auto& ids = flows.hidden[repo];
  if (!contains_id(ids, flow_id)) ids.push_back(flow_id);
}

void remove_hidden(services::RepoFlows& flows, const std::string& repo,
                   const std::string& flow_id) {
  auto it = flows.hidden.find(repo);
  if (it == flows.hidden.end()) return;
  std::erase(it->second, flow_id);
  // Dropping the emptied list leaves no key for a repository with nothing hidden.
  if (it->second.empty()) flows.hidden.erase(it);
}

void select_flow_tab(const WorkspaceState& ws, const std::string& flow_id,
                     const std::string& entry) {
  ws.selected_flow.set(flow_id);
  ws.selected_node.set(entry);
  // Switching tabs clears the chosen pull request.
  ws.selected_pr.set(std::string());
}

namespace {

// Shown at once; made on repo_flows.json as it is then, on the pool (a
// large file would hold the window up), and the file's map, other windows'
// entries included, shown once it is saved. A change that did not reach the
// file leaves the tabs as the file has them, and the window says which.
void change_repo_flows(const WorkspaceState& ws,
                       const std::function<void(services::RepoFlows&)>& change,
                       std::string not_made) {
  // The same `change` runs again on the file's current map, so it must give the right result on a
  // map other than the one shown.
  ws.repo_flows.update(change);
  runtime::Scheduler* scheduler = ws.spawn.scheduler();
  // Without a scheduler the change is shown but never saved.
  if (!scheduler) return;
  change_config_on_pool(*scheduler, "repo_flows.json",
                        [scheduler, shown = ws.repo_flows, said = ws.config_error, change,
                         not_made = std::move(not_made)]() mutable {
                          services::Updated<services::RepoFlows> now =
                              services::update_repo_flows(change);
                          // Taken before `now` is moved into the posted task, which is what the
                          // pool receives as the outcome.
                          Result<void> saved = now.saved;
                          // The signals are let go on the interface thread.
                          scheduler->post([shown = std::move(shown), said = std::move(said),
                                           not_made = std::move(not_made), now = std::move(now)] {
                            shown.set(now.record);
                            // The message is the caller's sentence followed by the save's error
                            // text.
                            if (!now.saved.ok()) said.set(not_made + " " + now.saved.error());
                          });
                          return saved;
                        });
}

// How a flow is named where a change to it could not be saved.
std::string flow_named(const WorkspaceState& ws, const std::string& repo,
                       const std::string& flow_id) {
  const FlowDef* f = flow::find_flow(ws.flow_book.peek(), flow_id);
  // For example "\"Release\" in /home/me/app"; the id stands in when the book lacks the flow.
  return base::format("\"{}\" in {}", f ? f->label : flow_id, repo);
}

}  // namespace

void hide_flow(const WorkspaceState& ws, const std::string& repo, const std::string& flow_id) {
  change_repo_flows(
      ws, [repo, flow_id](services::RepoFlows& f) { add_hidden(f, repo, flow_id); },
      base::format("{} was not hidden.", flow_named(ws, repo, flow_id)));
  // repo_flows already holds the hide, so offered_flows no longer lists the flow, and the
  // selection moves to the first flow still offered, or to none with an empty node.
  if (ws.selected_repo.peek() == repo && ws.selected_flow.peek() == flow_id) {
    const auto& book = ws.flow_book.peek();
    const auto offered = offered_flows(book, ws.repo_flows.peek(), repo);
    const std::string next = offered.empty() ? std::string() : offered.front().id;
    ws.selected_flow.set(next);
    ws.selected_node.set(entry_node_of(book, next));
  }
  // Closes the hide prompt whichever flow was hidden.
  ws.hide_target.set(std::nullopt);
}

void show_hidden_flow(const WorkspaceState& ws, const std::string& repo,
                      const std::string& flow_id) {
  change_repo_flows(
      ws, [repo, flow_id](services::RepoFlows& f) { remove_hidden(f, repo, flow_id); },
      base::format("{} was not shown again.", flow_named(ws, repo, flow_id)));
}

void select_pr(const WorkspaceState& ws, const std::string& number, bool locked) {
  // While locked, a click changes neither the PR nor the node.
  if (locked) return;
  ws.selected_pr.set(number);
  // An empty node is what effective_selected_node turns into the flow's entry node.
  ws.selected_node.set(std::string());
}

}  // namespace quenlith::ui
