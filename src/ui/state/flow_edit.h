#pragma once

// The flow editor's state and every operation that changes the flows or the
// selection. A change shows at once; each one is then handed to the pool,
// which writes the whole of flows.toml (nothing is validated first), so a
// large file never holds the window up. Changes that come faster than the
// saves go onto the file together, in the order they were made. Windows
// share the file: when another one saved it since this screen last read or
// wrote it, the changes are made on the flows the file holds now, not on
// this screen's older copy, and the screen shows the result. The reading,
// the changes and the save hold flows.toml's lock, so a copy of the
// application in another container or on another host that shares the
// folder waits its turn. A change the file could not hold is taken back,
// saying why; a save that failed says so.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "flow/catalogue.h"
#include "flow/flowdef.h"
#include "runtime/scheduler.h"
#include "runtime/signal.h"
#include "services/process.h"
#include "services/store.h"

namespace quenlith::ui {

// The column being resized on the Setup screen.
enum class DragTarget : std::uint8_t { None = 0, Sidebar = 1, Editor = 2 };

// The outcome of a connection test: Ok holds the success text, Err the
// failure text.
using TestResult = base::Result<std::string>;

// A connection test's outcome with the node it tested, under which alone it
// shows.
struct NodeTestResult {
  std::string flow;  // the flow's id
  std::string node;  // the node's id
  TestResult result;
  bool operator==(const NodeTestResult&) const = default;
};

// What a Setup screen has handed to the pool to save, and what the pool
// knows of flows.toml; shared by the screen and the worker saving for it.
struct FlowSaves;

// The Setup screen's reactive state, in hook order.
struct SetupState {
  runtime::Signal<std::vector<flow::FlowDef>> flow_book;
  runtime::Signal<std::string> selected_flow;
  runtime::Signal<std::string> selected_step;  // empty: none
  runtime::Signal<bool> catalogue_open;
  runtime::Signal<bool> confirm_restore;
  runtime::Signal<bool> testing;
  runtime::Signal<std::optional<NodeTestResult>> test_result;
  runtime::Signal<std::vector<std::string>> ssh_identities;
  runtime::Signal<services::Layout> layout;
  runtime::Signal<double> sidebar_width;
  runtime::Signal<double> editor_width;
  runtime::Signal<DragTarget> dragging;
  runtime::Signal<std::pair<double, double>> drag_origin;  // pointer x, width at the press
  // Why the flows.toml found at mount is not used; empty when it is, or
  // once a save has replaced it.
  runtime::Signal<std::string> book_notice;
  // Why the last save of flows.toml failed; none after a save that worked.
  runtime::Signal<std::optional<std::string>> save_error;
  // Where the last save that kept the file's old text put it, and why; empty
  // until a save keeps one.
  runtime::Signal<std::string> copy_notice;
  // Lets go of the running connection test; none while no test runs.
  runtime::Signal<std::shared_ptr<services::StopWaiting>> test_stop;
  // The saves under way; made at mount.
  runtime::Signal<std::shared_ptr<FlowSaves>> saves;

  bool operator==(const SetupState&) const = default;
};

// Inside a component: creates the items in order, reading flows.toml, the
// ssh keys and layout.json once.
SetupState use_setup_state();

// Gives `s` what its saves need: the scheduler whose pool does the file
// work and whose interface thread hears the outcomes, and the bytes of
// flows.toml that `s.flow_book` was read from (none: there was no file).
void start_flow_saves(const SetupState& s, runtime::Scheduler& scheduler,
                      std::optional<std::string> seen);
// Saves layout.json on the pool the screen's saves use.
void save_flow_editor_layout(const SetupState& s, const services::Layout& layout);
// The screen is gone: outcomes that arrive from now on change nothing. The
// saves handed over still run to their end.
void stop_hearing_flow_saves(const SetupState& s);

// A change applied to one flow in place.
using FlowEdit = std::function<void(flow::FlowDef&)>;

// Applies `edit` to the flow `flow_id` (the first with that id; nothing when
// there is none), then saves the whole list either way.
void edit_flow(const SetupState& s, const std::string& flow_id, const FlowEdit& edit);
// The same for the selected flow.
void edit_selected_flow(const SetupState& s, const FlowEdit& edit);
// The same for a node edit: `edit` gets the first node with `node_id` of the
// flow; nothing changes when there is none.
void edit_flow_node(const SetupState& s, const std::string& flow_id, const std::string& node_id,
                    const std::function<void(flow::NodeDef&)>& edit);
void edit_node(const SetupState& s, const std::string& node_id,
               const std::function<void(flow::NodeDef&)>& edit);

void select_flow(const SetupState& s, const std::string& flow_id);
void select_step(const SetupState& s, const std::string& node_id);
void create_flow(const SetupState& s);
void duplicate_selected_flow(const SetupState& s);
void delete_selected_flow(const SetupState& s);
void rename_flow(const SetupState& s, const std::string& label);
// Gives the flow that is the `nth` (from 0) of those with the id `flow_id`
// an id of its own, and selects it: a hand-written file may hold several
// flows under one id, and only the first of them can be told apart by it.
void give_flow_own_id(const SetupState& s, const std::string& flow_id, std::size_t nth);
void set_step_title(const SetupState& s, const std::string& node_id, const std::string& text);
void set_step_subtitle(const SetupState& s, const std::string& node_id, const std::string& text);
// `shown` is what the checkbox displayed when it was drawn.
void toggle_step_gate(const SetupState& s, const std::string& node_id, bool shown);
// `shown` is whether the box was ticked when it was drawn: the edit makes
// the dependency the opposite, whatever the file holds by then. A tick that
// would now make a loop (another window's edit) changes nothing.
void toggle_step_dep(const SetupState& s, const std::string& node_id, const std::string& other_id,
                     bool shown);
void set_step_param(const SetupState& s, const std::string& node_id, const std::string& name,
                    const std::string& text);
void add_step(const SetupState& s, const flow::StepSpec& spec);
void remove_step(const SetupState& s, const std::string& node_id);
// Opens the confirmation of restore_shipped_flows.
void ask_to_restore(const SetupState& s);
void restore_shipped_flows(const SetupState& s);

// What Setup says after a save that kept flows.toml's old text as `copy`.
std::string kept_copy_notice(const std::filesystem::path& file, const std::filesystem::path& copy);

// What the approval checkbox shows: the node's own setting, else the step's
// default, else false for a step the catalogue does not know.
bool shown_approval(const flow::NodeDef& node);

}  // namespace quenlith::ui
