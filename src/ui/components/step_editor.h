#pragma once

// The Setup screen's step editor and the items of the step catalogue. They
// keep no state: every control calls one flow edit, which saves at once.

#include <optional>
#include <string>
#include <vector>

#include "flow/catalogue.h"
#include "flow/flowdef.h"
#include "runtime/component.h"
#include "runtime/element.h"
#include "ui/state/flow_edit.h"

namespace quenlith::ui {

struct StepEditorProps {
  SetupState state;    // the screen's state, written by the handlers
  flow::FlowDef flow;  // the selected flow
  flow::NodeDef node;  // the edited node, as drawn
  std::vector<std::string> ssh_identities;
  bool testing = false;
  std::optional<NodeTestResult> test_result;  // shown only under the node it tested
  runtime::Spawn spawn;                       // the screen's, so a test outlives the editor
  bool operator==(const StepEditorProps&) const = default;
};

runtime::Element StepEditor(const StepEditorProps& props);

// One entry of the catalogue; a click adds the step to the selected flow.
runtime::Element catalogue_item(const SetupState& s, const flow::StepSpec& spec);

}  // namespace quenlith::ui
