#pragma once

// The flow editor: the list of flows, the selected flow's diagram and
// problems, and an editor column with the step catalogue or the selected
// step. It works on its own copy of flows.toml and writes the file after
// every change.

#include <string>
#include <vector>

#include "flow/flowdef.h"
#include "runtime/component.h"
#include "runtime/element.h"
#include "ui/state/flow_edit.h"

namespace quenlith::ui {

struct SetupProps {
  runtime::Callback<> on_close;  // "Done"
  bool operator==(const SetupProps&) const = default;
};

runtime::Element Setup(const SetupProps& props);

// Column width limits, CSS pixels.
inline constexpr double kSetupSidebarMin = 150, kSetupSidebarMax = 480;
inline constexpr double kSetupEditorMin = 220, kSetupEditorMax = 640;

// The labels of the flows, in list order, that restoring the shipped flows
// would drop or change.
std::vector<std::string> lost_flow_labels(const std::vector<flow::FlowDef>& flows,
                                          const std::vector<flow::FlowDef>& shipped);

// Column resizing; `x` is the pointer's horizontal position.
void start_flow_list_drag(const SetupState& s, double x);
void start_editor_drag(const SetupState& s, double x);
void drag_move(const SetupState& s, double x);
void drag_end(const SetupState& s);

}  // namespace quenlith::ui
