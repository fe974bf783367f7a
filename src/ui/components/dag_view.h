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

// A title is written from 12 units into its box in a 12px monospace face,
// whose characters advance at most 0.6025 em; it must end 4 units before the
// box's right edge, or 3 before the gate dot.
inline constexpr double DAG_TITLE_COLUMN = 7.23;
inline constexpr double DAG_TITLE_ROOM = DAG_NODE_WIDTH - 12 - 4;
inline constexpr double DAG_TITLE_ROOM_GATED = DAG_NODE_WIDTH - 14 - 4.5 - 3 - 12;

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

// The title as its box shows it: whole when it fits, else cut to fit with
// an ellipsis at its end.
std::string fit_dag_title(const std::string& title, bool gated);

runtime::Element dag_node(const NodePos& pos, const DagViewProps& props);
runtime::Element dag_edge(const DagEdge& edge, const std::vector<NodePos>& nodes);

}  // namespace quenlith::ui
