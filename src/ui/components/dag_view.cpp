#include "ui/components/dag_view.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <utility>

#include "base/text.h"
#include "flow/catalogue.h"

namespace quenlith::ui {

using runtime::attr;
using runtime::cls;
using runtime::Element;
using runtime::h;
using runtime::number_text;

namespace {

constexpr double PITCH_X = DAG_NODE_WIDTH + DAG_GAP_X;
constexpr double PITCH_Y = DAG_NODE_HEIGHT + DAG_GAP_Y;

double row_width(std::size_t boxes) {
  return DAG_NODE_WIDTH * static_cast<double>(boxes) +
         DAG_GAP_X * static_cast<double>(boxes > 0 ? boxes - 1 : 0);
}

const NodePos* find_pos(const std::vector<NodePos>& nodes, const std::string& id) {
  for (const auto& n : nodes)
    if (n.id == id) return &n;
  return nullptr;
}

}  // namespace

DagLayout dag_layout(const flow::FlowDef& flow) {
  DagLayout out;
  if (flow.node.empty()) return out;

  // Longest chain of known dependencies, one relaxation pass per node at most,
  // so a cycle still ends.
  std::map<std::string, int> depth;
  for (const auto& n : flow.node) depth[n.id] = 0;
  for (std::size_t pass = 0; pass < flow.node.size(); ++pass) {
    bool changed = false;
    for (const auto& n : flow.node) {
      int candidate = 0;
      for (const auto& dep : n.deps) {
        auto it = depth.find(dep);
        if (it != depth.end()) candidate = std::max(candidate, it->second + 1);
      }
      int& stored = depth[n.id];
      if (candidate > stored) {
        stored = candidate;
        changed = true;
      }
    }
    if (!changed) break;
  }

  // Nodes in a dependency loop, or after one, never settle: the passes above
  // leave them deeper than the canvas. They share one row after the others,
  // where they can still be opened and the loop undone.
  std::set<std::string> settled;
  for (bool grew = true; grew;) {
    std::set<std::string> waiting;
    for (const auto& n : flow.node) {
      for (const auto& dep : n.deps) {
        if (depth.count(dep) && !settled.count(dep)) waiting.insert(n.id);
      }
    }
    grew = false;
    for (const auto& [id, d] : depth) {
      if (!waiting.count(id) && settled.insert(id).second) grew = true;
    }
  }
  int last_settled = -1;
  for (const auto& id : settled) last_settled = std::max(last_settled, depth[id]);
  for (auto& [id, d] : depth) {
    if (!settled.count(id)) d = last_settled + 1;
  }

  std::map<int, std::vector<std::string>> layers;
  for (const auto& n : flow.node) layers[depth[n.id]].push_back(n.id);
  std::size_t widest = 0;
  for (const auto& [d, ids] : layers) widest = std::max(widest, ids.size());
  const double width = row_width(widest);

  for (const auto& [d, ids] : layers) {
    const double row = row_width(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
      out.nodes.push_back(NodePos{ids[i], d,
                                  PITCH_X * static_cast<double>(i) + (width - row) / 2 + DAG_MARGIN,
                                  PITCH_Y * d + DAG_MARGIN});
    }
  }
  std::stable_sort(out.nodes.begin(), out.nodes.end(), [](const NodePos& a, const NodePos& b) {
    if (a.depth != b.depth) return a.depth < b.depth;
    return static_cast<std::int64_t>(a.x) < static_cast<std::int64_t>(b.x);
  });

  const auto layer_count = static_cast<double>(layers.size());
  out.width = width + 2 * DAG_MARGIN;
  out.height =
      DAG_NODE_HEIGHT * layer_count + DAG_GAP_Y * std::max(layer_count - 1, 0.0) + 2 * DAG_MARGIN;

  for (const auto& n : flow.node) {
    for (const auto& dep : n.deps) {
      if (depth.count(dep)) out.edges.push_back(DagEdge{dep, n.id});
    }
  }
  return out;
}

Element dag_edge(const DagEdge& edge, const std::vector<NodePos>& nodes) {
  const NodePos* from = find_pos(nodes, edge.from);
  const NodePos* to = find_pos(nodes, edge.to);
  if (!from || !to) return {};
  const double x1 = from->x + DAG_NODE_WIDTH / 2, y1 = from->y + DAG_NODE_HEIGHT;
  const double x2 = to->x + DAG_NODE_WIDTH / 2, y2 = to->y;
  const double ym = (y1 + y2) / 2;
  const std::string d = base::format(
      "M {} {} C {} {}, {} {}, {} {}", number_text(x1), number_text(y1), number_text(x1),
      number_text(ym), number_text(x2), number_text(ym), number_text(x2), number_text(y2));
  return runtime::keyed(edge.from + "->" + edge.to,
                        h("path", {cls("dag-edge"), attr("fill", "none"), attr("d", d)}));
}

Element dag_node(const NodePos& pos, const DagViewProps& props) {
  const flow::NodeDef* node = nullptr;
  for (const auto& n : props.flow.node) {
    if (n.id == pos.id) {
      node = &n;
      break;
    }
  }
  if (!node) return {};

  const flow::StepSpec* spec = flow::step_kind_by_id(node->step);
  const bool broken = spec == nullptr;
  std::string title = node->title;
  if (title.empty()) title = broken ? node->step : std::string(spec->title);
  const char* meta = broken ? "unknown step" : spec->model ? "model" : "code";
  const bool gated = node->gated.value_or(!broken && spec->gated);
  const char* node_class = broken                       ? "dag-node dag-node-broken"
                           : node->id == props.selected ? "dag-node dag-node-on"
                                                        : "dag-node";

  auto on_select = props.on_select;
  auto onclick = [id = node->id, on_select] { on_select(id); };
  return runtime::keyed(
      node->id,
      h("g", {cls(node_class), runtime::on_click(std::move(onclick))},
        h("rect", {attr("x", number_text(pos.x)), attr("y", number_text(pos.y)),
                   attr("width", number_text(DAG_NODE_WIDTH)),
                   attr("height", number_text(DAG_NODE_HEIGHT)), attr("rx", "8")}),
        h("text",
          {cls("dag-title"), attr("x", number_text(pos.x + 12)),
           attr("y", number_text(pos.y + 21))},
          title),
        h("text",
          {cls("dag-meta"), attr("x", number_text(pos.x + 12)), attr("y", number_text(pos.y + 38))},
          meta),
        gated ? h("circle", {cls("dag-gate"), attr("cx", number_text(pos.x + DAG_NODE_WIDTH - 14)),
                             attr("cy", number_text(pos.y + 14)), attr("r", "4.5")})
              : Element{}));
}

Element DagView(const DagViewProps& props) {
  if (props.flow.node.empty()) {
    return h("div", {cls("dag-empty")}, "This flow has no steps yet. Add one from the right.");
  }
  const DagLayout layout = dag_layout(props.flow);
  const std::string w = number_text(layout.width), hgt = number_text(layout.height);
  std::vector<Element> parts;
  for (const auto& e : layout.edges) parts.push_back(dag_edge(e, layout.nodes));
  for (const auto& n : layout.nodes) parts.push_back(dag_node(n, props));
  return h("div", {cls("dag-scroll")},
           h("svg",
             {cls("dag"), attr("width", w), attr("height", hgt),
              attr("viewBox", base::format("0 0 {} {}", w, hgt))},
             std::move(parts)));
}

}  // namespace quenlith::ui
