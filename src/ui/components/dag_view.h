#pragma once

// A flow as a layered diagram: one box per node, one curve per dependency,
// roots on top. Laid out afresh on every render.

#include <string>
#include <vector>

#include "flow/flowdef.h"
#include "runtime/component.h"
#include "runtime/element.h"

namespace quenlith::ui {

inline constexpr double DAG_NODE_WIDTH = 168;
inline constexpr double DAG_NODE_HEIGHT = 52;
inline constexpr double DAG_GAP_X = 26;
inline constexpr double DAG_GAP_Y = 46;
inline constexpr double DAG_MARGIN = 20;

struct DagViewProps {
  flow::FlowDef flow;
  std::string selected;                      // the node open in the editor; empty: none
  runtime::Callback<std::string> on_select;  // a node's id, when its box is clicked
  bool operator==(const DagViewProps&) const = default;
};

runtime::Element DagView(const DagViewProps& props);

struct NodePos {
  std::string id;
  int depth = 0;
  double x = 0;  // the box's left edge
  double y = 0;  // the box's top edge
  bool operator==(const NodePos&) const = default;
};

struct DagEdge {
  std::string from;  // the node depended on
  std::string to;    // the node that depends on it
  bool operator==(const DagEdge&) const = default;
};

struct DagLayout {
  std::vector<NodePos> nodes;  // layers top to bottom, each left to right
  std::vector<DagEdge> edges;  // only between nodes of the flow
  double width = 0;            // the canvas
  double height = 0;
};

DagLayout dag_layout(const flow::FlowDef& flow);

runtime::Element dag_node(const NodePos& pos, const DagViewProps& props);
runtime::Element dag_edge(const DagEdge& edge, const std::vector<NodePos>& nodes);

}  // namespace quenlith::ui
