#include "ui/components/dag_view.h"

#include <algorithm>
#include <cmath>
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

double row_top(int depth) { return PITCH_Y * depth + DAG_MARGIN; }

// Where an edge crosses the row of boxes at `depth`: as near to `want` as the
// row lets it, through a gap between two boxes, or beside the row; never
// behind a box. Half a gap of air is kept on each side.
double pass_x(const std::vector<NodePos>& nodes, int depth, double want) {
  constexpr double air = DAG_GAP_X / 2;
  std::vector<double> lefts;
  double canvas_left = DAG_MARGIN, canvas_right = DAG_MARGIN;
  for (const auto& n : nodes) {
    if (n.depth == depth) lefts.push_back(n.x);
    canvas_left = std::min(canvas_left, n.x);
    canvas_right = std::max(canvas_right, n.x + DAG_NODE_WIDTH);
  }
  if (lefts.empty()) return want;
  std::sort(lefts.begin(), lefts.end());
  // Beside the widest row the path runs inside the canvas margin.
  canvas_left -= DAG_MARGIN / 2;
  canvas_right += DAG_MARGIN / 2;

  double best = want, best_miss = -1;
  auto consider = [&](double lo, double hi) {
    if (lo > hi) return;  // boxes that overlap leave no gap
    const double x = std::clamp(want, lo, hi);
    const double miss = std::abs(x - want);
    if (best_miss < 0 || miss < best_miss) {
      best = x;
      best_miss = miss;
    }
  };
  const double first = lefts.front() - air;
  consider(std::min(canvas_left, first), first);
  for (std::size_t i = 0; i + 1 < lefts.size(); ++i) {
    consider(lefts[i] + DAG_NODE_WIDTH + air, lefts[i + 1] - air);
  }
  const double last = lefts.back() + DAG_NODE_WIDTH + air;
  consider(last, std::max(canvas_right, last));
  return best;
}

// The widths of a title in the box's monospace face: one column a character,
// two for the wide East Asian ones and emoji, none for combining marks.
int char_columns(char32_t c) {
  if ((c >= 0x300 && c <= 0x36f) || (c >= 0x200b && c <= 0x200f) || (c >= 0xfe00 && c <= 0xfe0f))
    return 0;
  if ((c >= 0x1100 && c <= 0x115f) || (c >= 0x2e80 && c <= 0xa4cf) ||
      (c >= 0xac00 && c <= 0xd7a3) || (c >= 0xf900 && c <= 0xfaff) ||
      (c >= 0xfe30 && c <= 0xfe4f) || (c >= 0xff00 && c <= 0xff60) ||
      (c >= 0xffe0 && c <= 0xffe6) || (c >= 0x1f300 && c <= 0x1faff) || c >= 0x20000)
    return 2;
  return 1;
}

// The next character of valid UTF-8 text at `i`, which moves past it.
char32_t next_char(const std::string& s, std::size_t& i) {
  const auto lead = static_cast<unsigned char>(s[i]);
  const int extra = lead < 0x80 ? 0 : lead < 0xe0 ? 1 : lead < 0xf0 ? 2 : 3;
  char32_t c = extra == 0 ? lead : lead & (0x3f >> extra);
  ++i;
  for (int k = 0; k < extra && i < s.size(); ++k, ++i) {
    c = (c << 6) | (static_cast<unsigned char>(s[i]) & 0x3f);
  }
  return c;
}

}  // namespace

std::string fit_dag_title(const std::string& title, bool gated) {
  const double room = gated ? DAG_TITLE_ROOM_GATED : DAG_TITLE_ROOM;
  const auto max_columns = static_cast<int>(room / DAG_TITLE_COLUMN);
  std::vector<std::size_t> ends;  // byte offset after each character
  std::vector<int> columns;       // columns up to and including it
  int total = 0;
  for (std::size_t i = 0; i < title.size();) {
    total += char_columns(next_char(title, i));
    ends.push_back(i);
    columns.push_back(total);
  }
  if (total <= max_columns) return title;
  // Room for the ellipsis itself, one column.
  std::size_t keep = 0;
  while (keep < ends.size() && columns[keep] <= max_columns - 1) ++keep;
  std::string out = title.substr(0, keep == 0 ? 0 : ends[keep - 1]);
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out + "…";
}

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
  std::string d;
  if (from->depth == to->depth) {
    // Within one row (a loop): a bend below the row, from bottom to bottom,
    // in the space under it; a node after itself gets a small loop.
    const double x1 = from->x + DAG_NODE_WIDTH / 2, x2 = to->x + DAG_NODE_WIDTH / 2;
    const double y = from->y + DAG_NODE_HEIGHT, dip = y + DAG_MARGIN;
    const double spread = x1 == x2 ? DAG_GAP_X : 0;
    d = base::format("M {} {} C {} {}, {} {}, {} {}", number_text(x1), number_text(y),
                     number_text(x1 - spread), number_text(dip), number_text(x2 + spread),
                     number_text(dip), number_text(x2), number_text(y));
  } else {
    // From the upper box's bottom to the lower box's top. Each row between
    // them is crossed straight down through a gap; each space between rows
    // holds one vertical-ended curve, so the path stays out of every box it
    // does not join.
    const NodePos* upper = from->depth < to->depth ? from : to;
    const NodePos* lower = upper == from ? to : from;
    const double x1 = upper->x + DAG_NODE_WIDTH / 2, x2 = lower->x + DAG_NODE_WIDTH / 2;
    double x = x1, y = upper->y + DAG_NODE_HEIGHT;
    d = base::format("M {} {}", number_text(x), number_text(y));
    auto curve_to = [&](double nx, double ny) {
      const double ym = (y + ny) / 2;
      d += base::format(" C {} {}, {} {}, {} {}", number_text(x), number_text(ym), number_text(nx),
                        number_text(ym), number_text(nx), number_text(ny));
      x = nx;
      y = ny;
    };
    const int rows = lower->depth - upper->depth;
    for (int depth = upper->depth + 1; depth < lower->depth; ++depth) {
      const double along = static_cast<double>(depth - upper->depth) / rows;
      curve_to(pass_x(nodes, depth, x1 + (x2 - x1) * along), row_top(depth));
      y = row_top(depth) + DAG_NODE_HEIGHT;
      d += base::format(" L {} {}", number_text(x), number_text(y));
    }
    curve_to(x2, lower->y);
  }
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

  const std::string shown = fit_dag_title(title, gated);

  auto on_select = props.on_select;
  auto onclick = [id = node->id, on_select] { on_select(id); };
  return runtime::keyed(
      node->id,
      h("g", {cls(node_class), runtime::on_click(std::move(onclick))},
        // A shortened title keeps the whole one as the box's tooltip.
        shown != title ? h("title", {}, title) : Element{},
        h("rect", {attr("x", number_text(pos.x)), attr("y", number_text(pos.y)),
                   attr("width", number_text(DAG_NODE_WIDTH)),
                   attr("height", number_text(DAG_NODE_HEIGHT)), attr("rx", "8")}),
        h("text",
          {cls("dag-title"), attr("x", number_text(pos.x + 12)),
           attr("y", number_text(pos.y + 21))},
          shown),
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
