/*
 * Builds the Workspace's flow controls from WorkspaceState signals. flow_tabs reads the flow book,
 * the repository's flows and the active runs to draw one tab per offered flow plus a count of
 * hidden ones. pr_area picks between the branch's pull-request card and the review flow's list,
 * node_cards maps run nodes to NodeCard components, and hide_flow_dialog asks before a hide.
 * Clicks only write signals or call the selection helpers: the hide button sets hide_target, which
 * makes hide_flow_dialog draw, and the count button flips hidden_open, which flow_tabs reads back
 * to show the hidden list.
 */
#include "ui/components/flow_tabs.h"

#include <algorithm>
#include <utility>

#include "base/text.h"
#include "flow/catalogue.h"
#include "runtime/component.h"
#include "ui/components/flows_notice.h"
#include "ui/components/modal.h"
#include "ui/components/node_card.h"
#include "ui/components/pr_card.h"
#include "ui/components/repo_head.h"

namespace quenlith::ui {

using flow::FlowDef;
using flow::NodeStatus;
using runtime::cls;
using runtime::Element;
using runtime::h;

std::vector<Element> flow_tabs(const WorkspaceState& ws, const std::string& repo) {
  const auto& book = ws.flow_book.get();
  const auto& flows = ws.repo_flows.get();
  const std::string& selected = ws.selected_flow.get();
  const ActiveRuns& active = ws.active_runs.get();
  const bool open = ws.hidden_open.get();
  const std::string display = repo_display(ws.repos.get(), repo);

  const auto offered = offered_flows(book, flows, repo);
  const auto hidden = hidden_rows(book, flows, repo);

  std::vector<Element> tabs;
  for (const auto& f : offered) {
    // A tab gets the running dot when any active run is for this repository and this flow,
    // whatever pull request that run is on.
    const bool running = std::any_of(active.begin(), active.end(), [&](const auto& entry) {
      return entry.first.repo == repo && entry.first.flow_id == f.id;
    });
    // The entry node is looked up while drawing and captured, so the click hands it to
    // select_flow_tab along with the flow id.
    const std::string entry = entry_node_of(book, f.id);
    const runtime::Attr tip = runtime::attr("title", f.label);  // a cut label shows on hover
    // Keyed by flow id, so each tab is matched to its own element when the offered list changes
    // order or length.
    tabs.push_back(runtime::keyed(
        f.id, h("div", {cls("flow-tab", f.id == selected ? "flow-tab-on" : "")},
                h("button", {cls("flow-tab-main"), tip, runtime::on_click([ws, id = f.id, entry] {
                               select_flow_tab(ws, id, entry);
                             })},
                  f.label, running ? h("span", {cls("flow-tab-dot")}) : Element{}),
                h("button",
                  {cls("flow-tab-hide"),
                   runtime::attr("title", base::format("Hide \"{}\" for {}", f.label, display)),
                   runtime::on_click(
                       [ws, repo, id = f.id] {
                         // The hide button only names the target; the dialog appears because
                         // hide_target is now set, and stop_propagation keeps this click from
                         // bubbling up to the tab's div.
                         ws.hide_target.set(HideTarget{repo, id});
                       },
                       runtime::ListenOptions{.stop_propagation = true})},
                  "×"))));
  }
  // The count shows only when at least one flow is hidden; its click toggles hidden_open from its
  // current value.
  if (!hidden.empty()) {
    tabs.push_back(runtime::keyed(
        "\x01hidden-count",
        h("button",
          {cls("flow-tab-hidden-count"), runtime::attr("title", "Flows hidden for this repository"),
           runtime::on_click([ws] { ws.hidden_open.set(!ws.hidden_open.peek()); })},
          base::format("{} hidden", hidden.size()))));
  }

  // The result always has three entries: the notice (possibly empty), the tab row, and either the
  // hidden list or an empty element.
  std::vector<Element> out;
  // The tabs may be the shipped flows standing in for the user's own.
  out.push_back(flows_file_notice(ws.book_notice.get()));
  out.push_back(h("div", {cls("flow-tabs")}, std::move(tabs)));
  // The list needs both hidden flows and hidden_open, so with nothing hidden it stays closed even
  // if hidden_open was left true.
  if (!hidden.empty() && open) {
    out.push_back(h(
        "div", {cls("hidden-flows")}, runtime::each(hidden, [&](const FlowChoice& row) {
          return runtime::keyed(
              row.id,
              h("div", {cls("hidden-flow")},
                h("span", {cls("hidden-flow-label"), runtime::attr("title", row.label)}, row.label),
                h("button", {cls("btn"), runtime::on_click([ws, repo, id = row.id] {
                               show_hidden_flow(ws, repo, id);
                             })},
                  "Show")));
        })));
  } else {
    // The empty element fills the third slot while the list is closed.
    out.push_back(Element{});
  }
  return out;
}

std::vector<Element> pr_area(const WorkspaceState& ws, const std::string& repo) {
  const RepoStatuses& statuses = ws.repo_status.get();
  const std::string& flow_id = ws.selected_flow.get();
  const std::string& chosen = ws.selected_pr.get();
  const ActiveRuns& active = ws.active_runs.get();
  auto it = statuses.find(repo);
  const services::RepoStatus* s = it == statuses.end() ? nullptr : &it->second;

  std::vector<Element> out;
  // For any flow but review, the area is the branch's current pull-request card or nothing.
  if (flow_id != kReviewFlowId) {
    if (s && s->current_pr) {
      out.push_back(runtime::component(PrCard, PrCardProps{*s->current_pr}));
    }
    return out;
  }
  if (!s) return out;
  // For review, a failed lookup of open pull requests replaces the whole list with one error line.
  if (s->open_prs_error) {
    out.push_back(h("div", {cls("pr-list-error")},
                    "Couldn't check for open pull requests: " + *s->open_prs_error));
    return out;
  }
  if (s->open_prs.empty()) return out;
  // The head is pluralised by count, e.g. "1 open pull request" or "3 open pull requests".
  const std::size_t n = s->open_prs.size();
  out.push_back(h("div", {cls("pr-list-head")},
                  base::format("{} open pull request{}", n, n == 1 ? "" : "s")));
  // reviewing_pr names the pull request that a running review of this flow is on, if any; every
  // other item is then locked.
  const std::optional<std::string> reviewing = reviewing_pr(active, repo, flow_id);
  out.push_back(h(
      "div", {cls("pr-list")}, runtime::each(s->open_prs, [&](const services::PrSummary& pr) {
        // Example: with a review running on "12", items "15" and "20" are locked and "12" is not.
        // The chosen item's class takes precedence over the locked one.
        const bool locked = reviewing && *reviewing != pr.number;
        const char* state = pr.number == chosen ? "pr-list-item-on"
                            : locked            ? "pr-list-item-locked"
                                                : "";
        return runtime::keyed(
            pr.number,
            h("div",
              {cls("pr-list-item", state),
               runtime::attr("title", locked ? "Another pull request review is already running for "
                                               "this repository."
                                             : ""),
               runtime::on_click(
                   [ws, number = pr.number, locked] { select_pr(ws, number, locked); })},
              runtime::component(PrCard, PrCardProps{pr})));
      })));
  return out;
}

Element node_cards(const WorkspaceState& ws, const std::vector<flow::RunNode>& nodes,
                   const flow::RunState& run, const std::string& selected) {
  // The signal is copied into the callback, so selecting a node writes selected_node without going
  // through ws.
  const runtime::Signal<std::string> selected_node = ws.selected_node;
  const runtime::Callback<std::string> on_select(
      [selected_node](const std::string& id) { selected_node.set(id); });
  return h("div", {cls("col-scroll")}, runtime::each(nodes, [&](const flow::RunNode& node) {
             // A node missing from run.nodes gets a default-constructed NodeRun.
             auto it = run.nodes.find(node.id);
             return runtime::keyed(
                 node.id, runtime::component(
                              NodeCard, NodeCardProps{.node = node,
                                                      .run = it == run.nodes.end() ? flow::NodeRun{}
                                                                                   : it->second,
                                                      .on_select = on_select,
                                                      .selected = node.id == selected}));
           }));
}

// Draws only while hide_target is set. The backdrop, the × and Cancel all clear it, and stop_click
// on the box keeps clicks inside from reaching the backdrop.
Element hide_flow_dialog(const WorkspaceState& ws) {
  const std::optional<HideTarget>& target = ws.hide_target.get();
  if (!target) return Element{};
  const std::string label = flow_label(ws.flow_book.get(), target->flow);
  const std::string display = repo_display(ws.repos.get(), target->repo);
  auto close = [ws] { ws.hide_target.set(std::nullopt); };
  return h(
      "div", {cls("modal-backdrop"), runtime::on_click(close)},
      h("div", {cls("modal"), stop_click()},
        h("div", {cls("modal-head")}, h("span", {}, "Hide this flow?"),
          h("button", {cls("modal-close"), runtime::on_click(close)}, "×")),
        h("div", {cls("modal-body")},
          h("p", {cls("field-note")},
            base::format("\"{}\" will no longer show as a tab for {}. It still exists — every "
                         "other repository keeps seeing it, and you can bring it back from the "
                         "\"hidden\" list next to the tabs.",
                         label, display)),
          h("div", {cls("approval-actions")},
            h("button", {cls("btn", "btn-danger"), runtime::on_click([ws, t = *target] {
                           // The target is copied into the handler, so Hide acts on the flow named
                           // when the dialog was drawn.
                           hide_flow(ws, t.repo, t.flow);
                         })},
              "Hide"),
            h("button", {cls("btn"), runtime::on_click(close)}, "Cancel")))));
}

}  // namespace quenlith::ui
