#pragma once

// The flow tabs of the graph column, the flows hidden per repository, the
// pull-request area and the column of step cards. The choices behind them
// (which flow, step and pull request are shown) are in
// ui/state/flow_selection.h.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "flow/flowdef.h"
#include "flow/step_types.h"
#include "runtime/element.h"
#include "services/store.h"
#include "ui/state/flow_selection.h"
#include "ui/state/workspace_state.h"

namespace quenlith::ui {

// The row of tabs with the hidden count, then the hidden list.
std::vector<runtime::Element> flow_tabs(const WorkspaceState& ws, const std::string& repo);
// The review flow's list of open pull requests, or the branch's card.
std::vector<runtime::Element> pr_area(const WorkspaceState& ws, const std::string& repo);
// One NodeCard per shown node (the content of "col-scroll").
runtime::Element node_cards(const WorkspaceState& ws, const std::vector<flow::RunNode>& nodes,
                            const flow::RunState& run, const std::string& selected);
// The "Hide this flow?" dialog; nothing while `hide_target` is none.
runtime::Element hide_flow_dialog(const WorkspaceState& ws);

}  // namespace quenlith::ui
