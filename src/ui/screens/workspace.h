#pragma once

// The screen of a window that shows a folder of repositories: a top bar over
// the repository sidebar, the graph column and the detail column, with the
// dialogs drawn over it. It owns all the state of the window's work.
//
// screens/ holds what a window shows (Welcome, Setup and this one, with the
// handlers it gives its children); they are built from components/.

#include <memory>
#include <string>

#include "runtime/component.h"
#include "runtime/element.h"
#include "runtime/signal.h"
#include "services/store.h"
#include "ui/state/workspace_state.h"

namespace quenlith::ui {

struct WorkspaceProps {
  std::string folder;
  runtime::Signal<services::LlmConfig> settings;
  runtime::Signal<bool> light;
  runtime::Signal<bool> theme_pinned;
  runtime::Callback<> on_leave;
  // The executor, probe, focus check and notifier the runs use; null gives
  // the real ones for this window.
  std::shared_ptr<const RunServices> services;
  bool operator==(const WorkspaceProps&) const = default;
};

runtime::Element Workspace(const WorkspaceProps& props);

// The model button's text: the selected provider's model.
std::string model_label(const services::LlmConfig& settings);

inline constexpr double kSidebarMinWidth = 150.0;
inline constexpr double kSidebarMaxWidth = 480.0;
inline constexpr double kMiddleMinWidth = 220.0;
inline constexpr double kMiddleMaxWidth = 640.0;

// The dividers: a press starts a drag from the pointer's x, a move resizes
// the dragged column within its limits, a release or leave ends the drag and
// writes layout.json.
void start_sidebar_drag(const WorkspaceState& ws, double x);
void start_middle_drag(const WorkspaceState& ws, double x);
void drag_divider(const WorkspaceState& ws, double x);
void end_drag(const WorkspaceState& ws);

}  // namespace quenlith::ui
