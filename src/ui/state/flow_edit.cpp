#include "ui/state/flow_edit.h"

#include <algorithm>

#include "base/text.h"
#include "runtime/component.h"
#include "services/remote.h"

namespace quenlith::ui {

using flow::FlowDef;
using flow::NodeDef;

SetupState use_setup_state() {
  SetupState s;
  // Filled by the first hook at mount only, when the last ones read it.
  std::string notice;
  std::optional<std::string> seen;
  s.flow_book = runtime::use_signal([&] {
    flow::FlowBookLoad loaded = flow::load_flow_book_noting();
    notice = std::move(loaded.notice);
    seen = std::move(loaded.text);
    return std::move(loaded.flows);
  });
  s.selected_flow = runtime::use_signal([&] {
    const auto& book = s.flow_book.peek();
    return book.empty() ? std::string() : book.front().id;
  });
  s.selected_step = runtime::use_signal(std::string());
  s.catalogue_open = runtime::use_signal(false);
  s.confirm_restore = runtime::use_signal(false);
  s.testing = runtime::use_signal(false);
  s.test_result = runtime::use_signal(std::optional<NodeTestResult>());
  s.ssh_identities = runtime::use_signal([] { return services::list_ssh_identities(); });
  s.layout = runtime::use_signal([] { return services::load_layout(); });
  s.sidebar_width = runtime::use_signal([&] { return s.layout.peek().sidebar; });
  s.editor_width = runtime::use_signal([&] { return s.layout.peek().middle; });
  s.dragging = runtime::use_signal(DragTarget::None);
  s.drag_origin = runtime::use_signal(std::pair<double, double>(0, 0));
  s.book_notice = runtime::use_signal([&] { return std::move(notice); });
  s.save_error = runtime::use_signal(std::optional<std::string>());
  s.book_seen = runtime::use_signal([&] { return std::move(seen); });
  s.copy_notice = runtime::use_signal(std::string());
  s.test_stop = runtime::use_signal(std::shared_ptr<services::StopWaiting>());
  s.book_ours = runtime::use_signal(false);
  return s;
}

std::string kept_copy_notice(const std::filesystem::path& file, const std::filesystem::path& copy) {
  const std::optional<std::string> old = services::read_whole_file(copy);
  const std::optional<std::string> why =
      old ? flow::flow_book_refusal(*old) : std::optional<std::string>("it cannot be read");
  if (why) {
    return base::format(
        "Could not use {}: {}. It is kept as {}, and the flows shown here were saved in its place.",
        file.string(), *why, copy.string());
  }
  return base::format(
      "{} held text a save does not keep, such as comments. It is kept as {}, and its flows were "
      "saved without that text.",
      file.string(), copy.string());
}

void save_flows_text(const SetupState& s, std::string text) {
  std::filesystem::path kept;
  const Result<void> saved =
      flow::save_flow_book_text(text, &kept, s.book_ours.peek() ? &*s.book_seen.peek() : nullptr);
  if (!saved.ok()) {
    s.save_error.set(saved.error());
    return;
  }
  if (!kept.empty()) s.copy_notice.set(kept_copy_notice(flow::flow_book_path(), kept));
  // What the save wrote, byte for byte.
  s.book_seen.set(std::move(text));
  s.book_ours.set(true);
  s.save_error.set(std::nullopt);
  s.book_notice.set(std::string());
}

void save_flows(const SetupState& s, const std::vector<FlowDef>& flows) {
  Result<std::string> text = flow::serialize_flow_book(flows);
  if (!text.ok()) {
    s.save_error.set(services::save_failed(flow::flow_book_path(), text.error()).message);
    return;
  }
  save_flows_text(s, std::move(text).value());
}

namespace {

// When flows.toml no longer holds what this screen last read or wrote,
// another window saved it: its flows replace this screen's copy, so that the
// change about to be made keeps that window's work. A file that is gone or
// does not read as flows leaves the copy as it is (the save then keeps such
// a file's bytes beside it). The selection stays on the same ids; one whose
// flow or node is gone moves on as a deletion here would move it. True when
// the flows shown changed.
bool catch_up_with_file(const SetupState& s) {
  std::optional<std::string> now = services::read_whole_file(flow::flow_book_path());
  if (now == s.book_seen.peek()) return false;
  std::optional<std::vector<FlowDef>> flows;
  if (now) {
    if (Result<std::vector<FlowDef>> read = flow::parse_flow_book(*now); read.ok()) {
      flows = std::move(read).value();
    }
  }
  s.book_seen.set(std::move(now));
  s.book_ours.set(false);
  if (!flows || *flows == s.flow_book.peek()) return false;
  s.flow_book.set(std::move(*flows));
  const std::vector<FlowDef>& book = s.flow_book.peek();
  const FlowDef* selected = flow::find_flow(book, s.selected_flow.peek());
  if (!selected) {
    s.selected_flow.set(book.empty() ? std::string() : book.front().id);
    s.selected_step.set(std::string());
  } else if (std::none_of(selected->node.begin(), selected->node.end(),
                          [&](const NodeDef& n) { return n.id == s.selected_step.peek(); })) {
    s.selected_step.set(std::string());
  }
  return true;
}

NodeDef* first_node(FlowDef& f, const std::string& id) {
  auto it =
      std::find_if(f.node.begin(), f.node.end(), [&](const NodeDef& n) { return n.id == id; });
  return it == f.node.end() ? nullptr : &*it;
}

// Every change to the list: made on the flows as the file holds them now,
// then saved whole.
void change_flows(const SetupState& s, const std::function<void(std::vector<FlowDef>&)>& change) {
  // Held from the reading to the rename; when it cannot be taken, the save
  // says why.
  const Result<services::FolderLock> lock = services::lock_config("flows.toml");
  catch_up_with_file(s);
  std::vector<FlowDef> changed = s.flow_book.peek();
  change(changed);
  // A change the file could not hold is refused where it is made: taken, it
  // would fail this save and every later one.
  Result<std::string> text = flow::serialize_flow_book(changed);
  if (!text.ok()) {
    s.save_error.set(base::format("This change was not made: {}.", text.error()));
    return;
  }
  s.flow_book.set(std::move(changed));
  save_flows_text(s, std::move(text).value());
}

}  // namespace

void edit_flow(const SetupState& s, const std::string& flow_id, const FlowEdit& edit) {
  change_flows(s, [&](std::vector<FlowDef>& flows) {
    if (FlowDef* f = flow::find_flow(flows, flow_id)) edit(*f);
  });
}

void edit_selected_flow(const SetupState& s, const FlowEdit& edit) {
  // A copy: catching up with the file may move the selection.
  const std::string id = s.selected_flow.peek();
  edit_flow(s, id, edit);
}

void edit_flow_node(const SetupState& s, const std::string& flow_id, const std::string& node_id,
                    const std::function<void(NodeDef&)>& edit) {
  edit_flow(s, flow_id, [&](FlowDef& f) {
    if (NodeDef* n = first_node(f, node_id)) edit(*n);
  });
}

void edit_node(const SetupState& s, const std::string& node_id,
               const std::function<void(NodeDef&)>& edit) {
  const std::string id = s.selected_flow.peek();
  edit_flow_node(s, id, node_id, edit);
}

void select_flow(const SetupState& s, const std::string& flow_id) {
  s.selected_flow.set(flow_id);
  s.selected_step.set(std::string());
}

void select_step(const SetupState& s, const std::string& node_id) {
  s.selected_step.set(node_id);
  s.catalogue_open.set(false);
  s.test_result.set(std::nullopt);
}

void create_flow(const SetupState& s) {
  std::string id;
  change_flows(s, [&](std::vector<FlowDef>& flows) {
    id = flow::unique_flow_id(flows, "new_flow");
    flows.push_back(FlowDef{id, "New flow", {}});
  });
  s.selected_flow.set(id);
  s.selected_step.set(std::string());
}

void duplicate_selected_flow(const SetupState& s) {
  const std::string current = s.selected_flow.peek();
  std::optional<std::string> copy;
  change_flows(s,
               [&](std::vector<FlowDef>& flows) { copy = flow::duplicate_flow(flows, current); });
  if (copy) {
    s.selected_flow.set(*copy);
    s.selected_step.set(std::string());
  }
}

void delete_selected_flow(const SetupState& s) {
  const std::string current = s.selected_flow.peek();
  change_flows(s, [&](std::vector<FlowDef>& flows) {
    // Only the flow shown goes: a hand-edited file may hold another under
    // the same id, and that one is the user's too.
    auto it =
        std::find_if(flows.begin(), flows.end(), [&](const FlowDef& f) { return f.id == current; });
    if (it != flows.end()) flows.erase(it);
  });
  const auto& flows = s.flow_book.peek();
  s.selected_flow.set(flows.empty() ? std::string() : flows.front().id);
  s.selected_step.set(std::string());
}

void rename_flow(const SetupState& s, const std::string& label) {
  edit_selected_flow(s, [&](FlowDef& f) { f.label = label; });
}

void set_step_title(const SetupState& s, const std::string& node_id, const std::string& text) {
  edit_node(s, node_id, [&](NodeDef& n) { n.title = text; });
}

void set_step_subtitle(const SetupState& s, const std::string& node_id, const std::string& text) {
  edit_node(s, node_id, [&](NodeDef& n) { n.subtitle = text; });
}

void toggle_step_gate(const SetupState& s, const std::string& node_id, bool shown) {
  edit_node(s, node_id, [&](NodeDef& n) { n.gated = !shown; });
}

void toggle_step_dep(const SetupState& s, const std::string& node_id, const std::string& other_id,
                     bool shown) {
  const std::string flow_id = s.selected_flow.peek();
  edit_flow(s, flow_id, [&](FlowDef& f) {
    NodeDef* n = first_node(f, node_id);
    if (!n) return;
    if (shown) {
      std::erase(n->deps, other_id);
      return;
    }
    // Already there (ticked in another window meanwhile): nothing to add.
    // Nor is a node that another window removed, or one that now makes a
    // loop.
    const bool there = std::find(n->deps.begin(), n->deps.end(), other_id) != n->deps.end();
    if (!there && first_node(f, other_id) && flow::can_depend_on(f, node_id, other_id)) {
      n->deps.push_back(other_id);
    }
  });
}

void set_step_param(const SetupState& s, const std::string& node_id, const std::string& name,
                    const std::string& text) {
  edit_node(s, node_id, [&](NodeDef& n) { n.config[name] = text; });
}

void add_step(const SetupState& s, const flow::StepSpec& spec) {
  const std::string after = s.selected_step.peek();
  const std::string flow_id = s.selected_flow.peek();
  std::string new_id;
  change_flows(s, [&](std::vector<FlowDef>& flows) {
    FlowDef* f = flow::find_flow(flows, flow_id);
    if (!f) return;
    new_id = flow::unique_node_id(*f, spec.id);
    NodeDef node = flow::node_def_new(new_id, std::string(spec.id));
    node.deps = flow::deps_for_new_node(*f, after);
    f->node.push_back(std::move(node));
  });
  s.selected_step.set(new_id);
  s.catalogue_open.set(false);
  s.test_result.set(std::nullopt);
}

void remove_step(const SetupState& s, const std::string& node_id) {
  edit_selected_flow(s, [&](FlowDef& f) {
    // Only the node shown goes; while another holds the same id, the
    // dependencies on that id still name a node and stay.
    const auto same = [&](const NodeDef& n) { return n.id == node_id; };
    auto it = std::find_if(f.node.begin(), f.node.end(), same);
    if (it == f.node.end()) return;
    f.node.erase(it);
    if (std::none_of(f.node.begin(), f.node.end(), same)) {
      for (NodeDef& n : f.node) std::erase(n.deps, node_id);
    }
  });
  s.selected_step.set(std::string());
}

void ask_to_restore(const SetupState& s) {
  // The dialog lists what would be lost: the flows as the file holds them.
  catch_up_with_file(s);
  s.confirm_restore.set(true);
}

void restore_shipped_flows(const SetupState& s) {
  // Another window saved flows since the dialog listed what would be lost:
  // the dialog shows them now, and only a second confirmation drops them.
  const Result<services::FolderLock> lock = services::lock_config("flows.toml");
  if (catch_up_with_file(s)) return;
  std::vector<FlowDef> shipped = flow::shipped_flows();
  save_flows(s, shipped);
  s.selected_flow.set(shipped.front().id);
  s.selected_step.set(std::string());
  s.flow_book.set(std::move(shipped));
  s.confirm_restore.set(false);
}

bool shown_approval(const NodeDef& node) {
  if (node.gated) return *node.gated;
  if (const flow::StepSpec* spec = flow::step_kind_by_id(node.step)) return spec->gated;
  return false;
}

}  // namespace quenlith::ui
