/*
 * Renders the flow editor from one shared SetupState: a resizable sidebar listing the flows, the
 * selected flow's name bar, problems and diagram, and an editor column that holds the step
 * catalogue, the selected step's editor or a prompt to pick a step. Setup reads the state's values
 * at the start of each render and hands the state handle to row components and click handlers,
 * which act through functions such as select_flow, rename_flow and restore_shipped_flows. A column
 * resize runs start_*_drag, then drag_move for each pointer move, then drag_end, which saves both
 * widths. Flows that share an id are found by id_shares and shown as rows that cannot be selected,
 * with a notice above the list offering each its own id.
 */
#include "ui/screens/setup.h"

#include <algorithm>
#include <map>
#include <optional>
#include <utility>

#include "base/text.h"
#include "flow/catalogue.h"
#include "runtime/element.h"
#include "ui/components/dag_view.h"
#include "ui/components/flows_notice.h"
#include "ui/components/modal.h"
#include "ui/components/step_editor.h"

namespace quenlith::ui {

using flow::FlowDef;
using flow::FlowProblem;
using flow::NodeDef;
using runtime::attr;
using runtime::cls;
using runtime::Element;
using runtime::Event;
using runtime::h;

std::vector<std::string> lost_flow_labels(const std::vector<FlowDef>& flows,
                                          const std::vector<FlowDef>& shipped) {
  std::vector<std::string> lost;
  for (const FlowDef& f : flows) {
    // A flow counts as lost when no shipped flow has its id, or when the shipped one differs in
    // label or in its node list. For example, a shipped flow that was only renamed is reported
    // under its new label.
    const FlowDef* same = flow::find_flow(shipped, f.id);
    // NodeDef equality covers every field, `gated` as one of three values.
    if (!same || same->label != f.label || same->node != f.node) lost.push_back(f.label);
  }
  return lost;
}

void start_flow_list_drag(const SetupState& s, double x) {
  // The origin pairs the pointer's x at the press with the column width at that moment, so every
  // move is measured from the press and not from the previous move.
  s.drag_origin.set({x, s.sidebar_width.peek()});
  s.dragging.set(DragTarget::Sidebar);
}

void start_editor_drag(const SetupState& s, double x) {
  s.drag_origin.set({x, s.editor_width.peek()});
  s.dragging.set(DragTarget::Editor);
}

void drag_move(const SetupState& s, double x) {
  const DragTarget target = s.dragging.peek();
  if (target == DragTarget::None) return;
  // Example for the sidebar: an origin of (300, 200) and a pointer now at 420 give dx 120 and a
  // width of 320; a pointer at 0 gives -100, clamped up to 150.
  const auto [origin_x, origin_width] = s.drag_origin.peek();
  const double dx = x - origin_x;
  if (target == DragTarget::Sidebar) {
    s.sidebar_width.set(std::min(kSetupSidebarMax, std::max(kSetupSidebarMin, origin_width + dx)));
  } else {
    // Moving the divider to the right narrows the editor column.
    s.editor_width.set(std::min(kSetupEditorMax, std::max(kSetupEditorMin, origin_width - dx)));
  }
}

void drag_end(const SetupState& s) {
  // Returning early means a mouseup or mouseleave with no drag in progress neither changes state
  // nor saves the layout.
  if (s.dragging.peek() == DragTarget::None) return;
  s.dragging.set(DragTarget::None);
  // The sidebar width and the editor width are saved together as one layout, even though the drag
  // changed only one of them.
  save_flow_editor_layout(s, services::Layout{s.sidebar_width.peek(), s.editor_width.peek()});
}

namespace {

// Where a flow stands among those with its id: a hand-written file may hold
// several under one id, and only the first of them can be selected by it.
struct IdShare {
  // Zero for the first flow with an id, which is the only one that id can select.
  std::size_t nth = 0;  // how many before it have its id
  std::string first;    // the first one's label, when nth > 0
  bool operator==(const IdShare&) const = default;
};

// One pass in list order. The map is keyed by views into the flows' ids, so it must not outlive
// `flows`. Example: ids a, b, a, a give nth 0, 0, 1, 2, and rows 2 and 3 get the label of row 0 as
// `first`.
std::vector<IdShare> id_shares(const std::vector<FlowDef>& flows) {
  std::vector<IdShare> out(flows.size());
  std::map<std::string_view, std::pair<std::size_t, std::size_t>> ids;  // first row, rows so far
  for (std::size_t i = 0; i < flows.size(); ++i) {
    // try_emplace inserts only the first time an id is seen; later flows with that id get the
    // existing entry, so `first` stays the index of the earliest one.
    auto& [first, rows] = ids.try_emplace(flows[i].id, i, 0).first->second;
    out[i].nth = rows++;
    if (out[i].nth == 0) continue;
    out[i].first = flows[first].label;
  }
  return out;
}

Element flow_sidebar_row(const SetupState& s, const FlowDef& f, bool selected,
                         const IdShare& share) {
  // The number of validation problems decides the dot colour and the count shown at the end of the
  // row; zero gives the done dot and no count.
  const std::size_t count = flow::validate_flow(f).size();
  // A copy of the id, so the click handler owns its own string rather than referring to `f`.
  const std::string id = f.id;
  if (share.nth > 0) {
    // Selecting it by its id would open the first one.
    return h("div",
             {cls("sidebar-row"),
              attr("title", base::format("Has the id \"{}\", as \"{}\" above: give it its own "
                                         "id to edit it",
                                         f.id, share.first))},
             h("span", {cls("dot", "dot-failed")}), h("span", {cls("sidebar-label")}, f.label),
             h("span", {cls("sidebar-note", "status-failed")}, "same id"));
  }
  // Only a first-of-its-id row gets a click handler; duplicate rows are returned above without
  // one.
  return h("div", {cls("sidebar-row", selected ? "sidebar-row-on" : ""), runtime::on_click([s, id] {
                     select_flow(s, id);
                   })},
           h("span", {cls("dot", count > 0 ? "dot-failed" : "dot-done")}),
           h("span", {cls("sidebar-label"), runtime::attr("title", f.label)}, f.label),
           count > 0 ? h("span", {cls("sidebar-note", "status-failed")}, std::to_string(count))
                     : Element{});
}

// One row as a component of its own: a row renders, and so validates its
// flow, only when that flow or the selection changed, so an edit of one flow
// costs the same however many others there are.
struct FlowRowProps {
  SetupState s;
  FlowDef flow;
  bool selected = false;
  IdShare share;
  bool operator==(const FlowRowProps&) const = default;
};

Element FlowRow(const FlowRowProps& p) {
  return flow_sidebar_row(p.s, p.flow, p.selected, p.share);
}

// Above the list: each flow that has the id of one before it, and the way
// to tell them apart.
Element id_clashes(const SetupState& s, const std::vector<FlowDef>& flows,
                   const std::vector<IdShare>& shares) {
  std::vector<Element> items;
  // `shares` must line up with `flows` index for index, as id_shares builds it.
  for (std::size_t i = 0; i < flows.size(); ++i) {
    if (shares[i].nth == 0) continue;
    const std::string id = flows[i].id;
    // The position among same-id flows goes to give_flow_own_id along with the id, so the handler
    // can tell which of the flows sharing that id to change.
    const std::size_t nth = shares[i].nth;
    items.push_back(h(
        "div", {cls("problem")},
        h("span", {},
          base::format("\"{}\" has the id \"{}\", as \"{}\" above: only the first of them can "
                       "be edited. ",
                       flows[i].label, id, shares[i].first)),
        h("button", {cls("btn"), runtime::on_click([s, id, nth] { give_flow_own_id(s, id, nth); })},
          "Give it its own id")));
  }
  // When no flow repeats an id, nothing is drawn above the list.
  if (items.empty()) return Element{};
  return h("div", {cls("problems", "id-clashes")}, std::move(items));
}

Element problem_item(const FlowProblem& problem) {
  return h("div", {cls("problem")}, flow::flow_problem_message(problem));
}

Element problems_block(const FlowDef& f) {
  // The flow is validated here again; the rows validate it separately for their counts.
  const std::vector<FlowProblem> problems = flow::validate_flow(f);
  if (problems.empty()) return Element{};
  return h("div", {cls("problems")},
           h("div", {cls("problems-head")},
             base::format("{} problem(s) — this flow will not be offered to run", problems.size())),
           runtime::each(problems, problem_item));
}

Element lost_flow_item(const std::string& label) {
  return h("div", {cls("item")}, h("span", {cls("item-note", "note-deleted")}, "lost"),
           h("span", {cls("item-label")}, label));
}

Element restore_dialog(const SetupState& s, const std::vector<FlowDef>& flows) {
  // Compared against the shipped flows at render time, so the list reflects the flows as they are
  // when the dialog is drawn.
  const std::vector<std::string> lost = lost_flow_labels(flows, flow::shipped_flows());
  auto close = [s] { s.confirm_restore.set(false); };
  Element body;
  if (!lost.empty()) {
    body = h("div", {cls("probe", "probe-bad")},
             std::string("This replaces every flow with the two shipped ones. ") +
                 base::format("{} flow(s) will be lost, and there is no undo.", lost.size()));
  } else {
    body = h("p", {cls("field-note")},
             "Nothing has been changed — restoring will leave the flows exactly as they are.");
  }
  // A click on the backdrop, on ×, or on Cancel closes the dialog without restoring; only the
  // danger button calls restore_shipped_flows.
  return h(
      "div", {cls("modal-backdrop"), runtime::on_click(close)},
      h("div", {cls("modal"), stop_click()},
        h("div", {cls("modal-head")}, h("span", {}, "Restore the shipped flows?"),
          h("button", {cls("modal-close"), runtime::on_click(close)}, "×")),
        h("div", {cls("modal-body")}, std::move(body),
          lost.empty() ? Element{} : h("div", {cls("items")}, runtime::each(lost, lost_flow_item)),
          h("div", {cls("approval-actions")},
            h("button",
              {cls("btn", "btn-danger"), runtime::on_click([s] { restore_shipped_flows(s); })},
              "Restore defaults"),
            h("button", {cls("btn"), runtime::on_click(close)}, "Cancel")))));
}

Element catalogue(const SetupState& s) {
  // Shown in the editor column in place of the step editor while catalogue_open is true; × only
  // closes it.
  return h("div", {cls("editor")},
           h("div", {cls("editor-head")}, h("span", {}, "Add a step"),
             h("button",
               {cls("modal-close"), runtime::on_click([s] { s.catalogue_open.set(false); })}, "×")),
           h("p", {cls("field-note")},
             "A step is a function in the binary; a flow decides which ones run and in what "
             "order. New steps arrive with the app, not from here."),
           h("div", {cls("catalogue")}, runtime::each(flow::STEP_CATALOGUE, [&](const auto& spec) {
               return catalogue_item(s, spec);
             })));
}

Element editor_placeholder(const SetupState& s) {
  // Shown when a flow is selected but no step of it is; its button opens the catalogue.
  return h("div", {cls("editor")},
           h("div", {cls("detail-empty")}, "Pick a step in the diagram to edit it."),
           h("div", {cls("remedy-actions")},
             h("button",
               {cls("btn", "btn-primary"), runtime::on_click([s] { s.catalogue_open.set(true); })},
               "Add a step")));
}

std::string width_style(double width) {
  return base::format("width: {}px;", runtime::number_text(width));
}

}  // namespace

Element Setup(const SetupProps& p) {
  // The state handle is copied into every handler below, so the handlers and the render share the
  // same signals.
  const SetupState s = use_setup_state();
  const runtime::Spawn spawn = runtime::use_spawn();
  auto on_select = runtime::use_callback([s](std::string id) { select_step(s, id); });

  const std::vector<FlowDef> flows = s.flow_book.get();
  const std::vector<IdShare> shares = id_shares(flows);
  const std::string selected_flow = s.selected_flow.get();
  // Null when the selected id matches no flow, which leads to the "No flow selected" placeholder.
  const FlowDef* flow = flow::find_flow(flows, selected_flow);
  const std::string step = s.selected_step.get();
  const bool catalogue_open = s.catalogue_open.get();
  const bool confirm_restore = s.confirm_restore.get();
  const double sidebar_width = s.sidebar_width.get();
  const double editor_width = s.editor_width.get();
  const bool dragging = s.dragging.get() != DragTarget::None;
  const std::string book_notice = s.book_notice.get();
  const std::string copy_notice = s.copy_notice.get();
  const std::optional<std::string> save_error = s.save_error.get();

  runtime::Callback<> on_close = p.on_close;
  Element topbar =
      h("div", {cls("topbar")}, h("span", {cls("topbar-brand")}, "Setup"),
        h("div", {cls("topbar-title")},
          h("span", {cls("topbar-path")}, "Flows are shared by every repository and every window")),
        h("div", {cls("topbar-right")},
          h("button", {cls("btn", "btn-ghost"), runtime::on_click([s] { ask_to_restore(s); })},
            "Restore defaults"),
          h("button", {cls("btn", "btn-primary"), runtime::on_click([on_close] { on_close(); })},
            "Done")));

  Element sidebar = h(
      "div", {cls("sidebar"), attr("style", width_style(sidebar_width))},
      h("div", {cls("sidebar-head")}, h("div", {cls("sidebar-title")}, "Flows")),
      id_clashes(s, flows, shares),
      h("div", {cls("sidebar-list")},
        runtime::each(flows,
                      [&](const FlowDef& f) {
                        // The row's index is taken from its address, which holds only while `each`
                        // passes references into `flows` itself and not copies.
                        const IdShare& share = shares[static_cast<std::size_t>(&f - flows.data())];
                        // A row is drawn as selected only when it is the first flow with the
                        // selected id, matching what select_flow can open.
                        return runtime::component(
                            FlowRow,
                            FlowRowProps{s, f, share.nth == 0 && f.id == selected_flow, share});
                      })),
      h("div", {cls("sidebar-foot")},
        h("button", {cls("btn"), runtime::on_click([s] { create_flow(s); })}, "New flow")));

  Element body =
      h("div",
        {cls("body", dragging ? "body-dragging" : ""),
         runtime::on("mousemove", [s](const Event& e) { drag_move(s, e.client_x); }),
         runtime::on("mouseup", [s] { drag_end(s); }),
         runtime::on("mouseleave", [s] { drag_end(s); })},
        std::move(sidebar), h("div", {cls("divider"), runtime::on("mousedown", [s](const Event& e) {
                                        start_flow_list_drag(s, e.client_x);
                                      })}));

  if (!flow) {
    body.children.push_back(
        h("div", {cls("placeholder")}, h("div", {cls("placeholder-title")}, "No flow selected")));
  } else {
    Element editor;
    const NodeDef* node = nullptr;
    // The selected step is looked up by id in the flow's nodes; the first match wins, and no match
    // falls through to the placeholder.
    for (const NodeDef& n : flow->node) {
      if (n.id == step) {
        node = &n;
        break;
      }
    }
    // An open catalogue takes the column even when a step is selected.
    if (catalogue_open) {
      editor = catalogue(s);
    } else if (node) {
      editor = runtime::component(
          StepEditor, StepEditorProps{s, *flow, *node, s.ssh_identities.get(), s.testing.get(),
                                      s.test_result.get(), spawn});
    } else {
      editor = editor_placeholder(s);
    }

    body.children.push_back(h(
        "div", {cls("dag-col")},
        h("div", {cls("col-head")},
          h("input", {cls("flow-name"), runtime::value(flow->label), attr("title", flow->label),
                      runtime::on_input([s](const Event& e) { rename_flow(s, e.value); })}),
          h("button",
            {cls("btn"), attr("title", "Copy this flow, steps and all"),
             runtime::on_click([s] { duplicate_selected_flow(s); })},
            "Duplicate"),
          h("button",
            {cls("btn", "btn-danger"), runtime::on_click([s] { delete_selected_flow(s); })},
            "Delete flow")),
        problems_block(*flow), runtime::component(DagView, DagViewProps{*flow, step, on_select})));
    // The second divider and the editor column exist only while a flow is shown, so
    // start_editor_drag can be reached only then.
    body.children.push_back(h("div", {cls("divider"), runtime::on("mousedown", [s](const Event& e) {
                                        start_editor_drag(s, e.client_x);
                                      })}));
    body.children.push_back(
        h("div", {cls("editor-col"), attr("style", width_style(editor_width))}, std::move(editor)));
  }

  // The notices sit between the top bar and the body in this order: the flows-file notice, the
  // copy notice, then the save error; the restore dialog comes last.
  return h("div", {cls("screen")}, std::move(topbar), flows_file_notice(book_notice),
           copy_notice.empty() ? Element{} : h("div", {cls("pr-list-error")}, copy_notice),
           save_error ? h("div", {cls("pr-list-error")}, *save_error) : Element{}, std::move(body),
           confirm_restore ? restore_dialog(s, flows) : Element{});
}

}  // namespace quenlith::ui
