/*
 * Renders the Setup screen's editor for one node and the entries of the step catalogue. StepEditor
 * looks up the node's step kind: a known kind adds its description, the reads/writes contract, one
 * field per parameter and, for remote kinds, the connection-test block; an unknown kind gets only
 * an error line before the controls every node has. Handlers hold copies of the screen state and
 * ids and either call a flow edit or set a screen signal, so nothing outlives a render by
 * reference. Rows and chips are keyed by names or ids so they keep their identity when the lists
 * change.
 */
#include "ui/components/step_editor.h"

#include <algorithm>
#include <utility>

#include "base/text.h"
#include "ui/components/reveal.h"
#include "ui/components/ssh_identities.h"

namespace quenlith::ui {

using flow::FlowDef;
using flow::NodeDef;
using flow::StepParam;
using flow::StepSpec;
using runtime::attr;
using runtime::cls;
using runtime::Element;
using runtime::Event;
using runtime::h;

namespace {

// A missing setting reads as empty, so the field shows nothing and unusable_setting judges "".
std::string config_value(const NodeDef& node, std::string_view name) {
  auto it = node.config.find(std::string(name));
  return it == node.config.end() ? std::string() : it->second;
}

// What a "Runs after" row calls the other node.
std::string node_label(const NodeDef& n) {
  // Prefers the node's own title, then its kind's title, then the bare id; an untitled node "n3"
  // of an unknown kind shows as "n3".
  if (!n.title.empty()) return n.title;
  if (const StepSpec* spec = flow::step_kind_by_id(n.step)) return std::string(spec->title);
  return n.id;
}

// Two columns of chips keyed by name. Only the reads column gets a dash when empty; an empty
// writes column shows just its label.
Element contract(const StepSpec& spec) {
  Element reads = h("div", {cls("contract-col")}, h("div", {cls("contract-label")}, "reads"));
  for (std::string_view name : spec.inputs) {
    reads.children.push_back(runtime::keyed(std::string(name), h("div", {cls("chip")}, name)));
  }
  if (spec.inputs.empty()) reads.children.push_back(h("div", {cls("contract-none")}, "—"));
  Element writes = h("div", {cls("contract-col")}, h("div", {cls("contract-label")}, "writes"));
  for (std::string_view name : spec.outputs) {
    writes.children.push_back(
        runtime::keyed(std::string(name), h("div", {cls("chip", "chip-out")}, name)));
  }
  return h("div", {cls("contract")}, std::move(reads), std::move(writes));
}

// The state and ids are copied to locals so the handlers hold values, not the props. One input
// handler serves both shapes: a two-row textarea for multiline parameters, otherwise a one-line
// input, with Browse beside it only for the "identity" parameter.
Element param_field(const StepEditorProps& p, const StepSpec& spec, const StepParam& param) {
  const SetupState s = p.state;
  const std::string node_id = p.node.id;
  const std::string name(param.name);
  const std::string current = config_value(p.node, param.name);
  auto on_edit = runtime::on_input(
      [s, node_id, name](const Event& e) { set_step_param(s, node_id, name, e.value); });
  // The identity extras (Browse and the key buttons) are chosen by the parameter's name alone.
  const bool identity = name == "identity";

  Element field;
  if (param.multiline) {
    field = h("textarea", {attr("rows", "2"), runtime::value(current),
                           attr("placeholder", param.placeholder), on_edit});
  } else {
    Element browse;
    if (identity) {
      runtime::Spawn spawn = p.spawn;
      const std::string flow_id = p.flow.id;
      browse = h("button",
                 {cls("btn"), attr("title", "Pick a private key file — starts in ~/.ssh"),
                  runtime::on_click([s, spawn, flow_id, node_id] {
                    browse_identity(s, spawn, flow_id, node_id);
                  })},
                 "Browse…");
    }
    field = h("div", {cls("field-row")},
              h("input", {cls("field-grow"), runtime::value(current),
                          attr("placeholder", param.placeholder), on_edit}),
              std::move(browse));
  }
  // The key buttons appear only for the identity field and only when the user has keys to offer.
  Element picks;
  if (identity && !p.ssh_identities.empty()) {
    picks = h("div", {cls("identity-picks")}, runtime::each(p.ssh_identities, [&](const auto& key) {
                return identity_pick_button(s, node_id, key);
              }));
  }
  // The flow's problems only say such a setting is missing; here is why.
  Element refusal;
  // A reason is shown only when unusable_setting gives one for the current value.
  if (auto why = flow::unusable_setting(spec, param, current)) {
    refusal = h("div", {cls("probe", "probe-bad")}, *why);
  }
  std::string caption(param.label);
  // A required parameter labelled "Host" is captioned "Host *".
  if (param.required) caption += " *";
  // Keyed by parameter name so each field keeps its input across renders.
  return runtime::keyed(
      name, h("label", {cls("field")}, h("span", {}, caption), std::move(field), std::move(picks),
              std::move(refusal), h("p", {cls("field-note")}, param.help)));
}

// A row is disabled only when unticked and refused by can_depend_on; a ticked dependency stays
// enabled so it can always be unticked. The handler passes the tick state as drawn, so
// toggle_step_dep knows which way to flip.
Element runs_after_row(const StepEditorProps& p, const NodeDef& other) {
  const SetupState s = p.state;
  const std::string node_id = p.node.id;
  const std::string other_id = other.id;
  const bool allowed = flow::can_depend_on(p.flow, node_id, other_id);
  const bool ticked =
      std::find(p.node.deps.begin(), p.node.deps.end(), other_id) != p.node.deps.end();
  const bool refused = !ticked && !allowed;
  return runtime::keyed(
      other_id,
      h("label",
        {cls("item", refused ? "item-off" : ""),
         attr("title", allowed ? "" : "Would create a loop")},
        h("input", {attr("type", "checkbox"), runtime::checked(ticked), runtime::disabled(refused),
                    runtime::on_change([s, node_id, other_id, ticked] {
                      toggle_step_dep(s, node_id, other_id, ticked);
                    })}),
        h("span", {cls("item-label")}, node_label(other)),
        refused ? h("span", {cls("item-note", "note-deleted")}, "loop") : Element{}));
}

}  // namespace

// A null `spec` means the step kind is unknown; each use below checks for it.
Element StepEditor(const StepEditorProps& p) {
  const SetupState s = p.state;
  const NodeDef& node = p.node;
  const std::string node_id = node.id;
  const StepSpec* spec = flow::step_kind_by_id(node.step);
  // The approval checkbox's state as drawn, handed to toggle_step_gate the same way the "Runs
  // after" rows hand over theirs.
  const bool shown = shown_approval(node);

  Element about;
  Element contract_block;
  if (spec) {
    about = h("p", {cls("field-note")}, spec->description);
    contract_block = contract(*spec);
  } else {
    // Names the step id so the user can see which kind the flow asks for.
    about = h("div", {cls("probe", "probe-bad")},
              base::format("`{}` is not a step this build knows.", node.step));
  }

  std::vector<Element> params;
  if (spec) {
    for (const StepParam& param : spec->params) params.push_back(param_field(p, *spec, param));
  }
  std::vector<Element> test_block;
  // Only remote step kinds get the connection test.
  if (spec && spec->remote) {
    test_block = connection_test_block(s, p.spawn, p.flow.id, node, p.testing, p.test_result);
  }

  std::vector<Element> rows;
  // Every other node of the flow gets a row; the edited node itself is skipped.
  for (const NodeDef& other : p.flow.node) {
    if (other.id != node.id) rows.push_back(runs_after_row(p, other));
  }
  // A one-node flow shows this line instead of an empty list.
  if (rows.empty())
    rows.push_back(h("div", {cls("contract-none")}, "Nothing else in this flow yet."));
  Element items = h("div", {cls("items")}, std::move(rows));

  // A node just opened (added, or picked in the diagram) is shown from its
  // head, whatever the column showed before.
  return h(
      "div", {cls("editor"), reveal(node_id)},
      h("div", {cls("editor-head")}, h("span", {}, node.id),
        h("button",
          {cls("btn", "btn-danger"), runtime::on_click([s, node_id] { remove_step(s, node_id); })},
          "Remove")),
      std::move(about), std::move(contract_block),
      h("label", {cls("field")}, h("span", {}, "Title"),
        h("input", {runtime::value(node.title), attr("placeholder", spec ? spec->title : ""),
                    runtime::on_input(
                        [s, node_id](const Event& e) { set_step_title(s, node_id, e.value); })})),
      h("label", {cls("field")}, h("span", {}, "Subtitle"),
        h("input", {runtime::value(node.subtitle), attr("placeholder", spec ? spec->subtitle : ""),
                    runtime::on_input([s, node_id](const Event& e) {
                      set_step_subtitle(s, node_id, e.value);
                    })})),
      std::move(params), std::move(test_block),
      h("label", {cls("item")},
        h("input",
          {attr("type", "checkbox"), runtime::checked(shown),
           runtime::on_change([s, node_id, shown] { toggle_step_gate(s, node_id, shown); })}),
        h("span", {cls("item-label")}, "Stop for approval before running")),
      h("div", {cls("items-head")}, h("span", {}, "Runs after")), std::move(items),
      h("div", {cls("remedy-actions")},
        h("button",
          {cls("btn", "btn-primary"), runtime::on_click([s] { s.catalogue_open.set(true); })},
          "Add a step")));
}

// The click handler holds a pointer to the catalogue entry rather than a copy. The tag reads
// "model" when the step uses a model and "code" otherwise.
Element catalogue_item(const SetupState& s, const StepSpec& spec) {
  const StepSpec* entry = &spec;  // catalogue entries live as long as the program
  return runtime::keyed(
      std::string(spec.id),
      h("div", {cls("cat-item"), runtime::on_click([s, entry] { add_step(s, *entry); })},
        h("div", {cls("cat-head")}, h("span", {cls("cat-title")}, spec.title),
          spec.model ? h("span", {cls("tag", "tag-model")}, "model")
                     : h("span", {cls("tag", "tag-det")}, "code")),
        h("div", {cls("cat-about")}, spec.description)));
}

}  // namespace quenlith::ui
