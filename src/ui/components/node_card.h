#pragma once

// One node of the selected flow as a card in the Workspace's column of
// steps: its status, tags, dependencies and the shown run's summary of it.

#include <functional>
#include <string>

#include "flow/catalogue.h"
#include "flow/step_types.h"
#include "runtime/component.h"
#include "runtime/element.h"

namespace quenlith::ui {

struct NodeCardProps {
  flow::RunNode node;
  flow::NodeRun run;  // an empty record when the shown run has none for the node
  runtime::Callback<std::string> on_select;  // the node's id
  bool selected = false;
  bool operator==(const NodeCardProps&) const = default;
};

runtime::Element NodeCard(const NodeCardProps& props);

// The card's click: on_select with the node's id (never its title).
std::function<void()> node_card_onclick(std::string id, runtime::Callback<std::string> on_select);

}  // namespace quenlith::ui
