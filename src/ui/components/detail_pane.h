#pragma once

// The right-hand column of the Workspace: one node of the shown flow, its
// contract, and by its status the approval, the fixes on offer, and its diff
// or output. It holds no run state: every decision leaves through a callback.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "flow/catalogue.h"
#include "flow/step_types.h"
#include "runtime/component.h"
#include "runtime/element.h"

namespace quenlith::ui {

struct DetailPaneProps {
  // The node's record in the shown run; an empty record when there is none.
  flow::NodeRun run;
  // Absent when the Workspace has no node to show.
  std::optional<flow::RunNode> node;
  // The diff the node produced (see pane_diff).
  std::optional<std::string> diff;
  runtime::Callback<std::string> on_approve;                   // node id
  runtime::Callback<std::string> on_reject;                    // node id
  runtime::Callback<std::string, std::string> on_toggle_file;  // node id, row key or path
  runtime::Callback<std::string, std::size_t> on_remedy;       // node id, remedy position
  runtime::Callback<std::string> on_retry;                     // node id
  runtime::Callback<> on_cancel;
  bool light = false;

  bool operator==(const DetailPaneProps&) const = default;
};

runtime::Element DetailPane(const DetailPaneProps& props);

// What the Workspace passes as the pane's `diff`: the run's artifact named by
// the node's first output that is "pr_diff" or "diff"; for the node "merge",
// failing that, the run's "pr_diff". Absent when the run holds none of them.
std::optional<std::string> pane_diff(const flow::RunNode& node, const flow::RunState& run);

// The row key (flow::file_row_key) of every file that is left out, in list order.
std::vector<std::string> excluded_paths(const std::vector<flow::FileItem>& files);
// For each renamed file, its original path, a NUL and its row key, in list
// order: the diff view's entries of DiffViewProps::renamed_from.
std::vector<std::string> renamed_from(const std::vector<flow::FileItem>& files);

}  // namespace quenlith::ui
