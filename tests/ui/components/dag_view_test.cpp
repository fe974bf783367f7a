/*
 * Checks how a flow is drawn as a graph, using exact numbers. dag_layout gives each node a depth
 * and a box position and lists the edges. DagView renders that layout as an SVG with curved paths
 * under the boxes, and dag_edge draws one edge alone so its path data can be sampled. Small
 * helpers build nodes and flows, mount the view in a TestApp and print positions as id@depth:x,y.
 * The expected numbers follow from a 20 margin, 168×52 boxes, a 194 column pitch and a 98 row
 * pitch.
 */
#include "ui/components/dag_view.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "flow/catalogue.h"
#include "flow/flowdef.h"
#include "runtime/testing/test_app.h"

namespace quenlith::ui {
namespace {

using flow::FlowDef;
using flow::NodeDef;

// Leaves gated as nullopt unless it is given, so the step's catalogue default applies. An empty
// title lets the view fall back to the catalogue title or the step id.
NodeDef node(std::string id, std::string step, std::vector<std::string> deps = {},
             std::optional<bool> gated = std::nullopt, std::string title = {}) {
  NodeDef n;
  n.id = std::move(id);
  n.step = std::move(step);
  n.deps = std::move(deps);
  n.gated = gated;
  n.title = std::move(title);
  return n;
}

// Wraps the nodes in a FlowDef whose first two fields are fixed, so only the node list differs
// between cases.
FlowDef flow_of(std::vector<NodeDef> nodes) { return FlowDef{"f", "F", std::move(nodes)}; }

runtime::Element dag(FlowDef f, std::string selected = {},
                     runtime::Callback<std::string> on_select = {}) {
  return runtime::component(DagView, DagViewProps{std::move(f), std::move(selected), on_select});
}

// Gives strings such as a@0:20,20 for a lone node at the top-left margin. positions() keeps the
// layout's own node order, and the cases check that order too.
std::string pos_text(const NodePos& p) {
  return p.id + "@" + std::to_string(p.depth) + ":" + runtime::number_text(p.x) + "," +
         runtime::number_text(p.y);
}

std::vector<std::string> positions(const FlowDef& f) {
  std::vector<std::string> out;
  for (const auto& p : dag_layout(f).nodes) out.push_back(pos_text(p));
  return out;
}

// Root a has two dependants, b and c. The lower layer is two boxes wide: 20+194+168+20 = 402. Two
// layers give 20+52+46+52+20 = 190. a is centred above at (402-168)/2 = 117. Each edge leaves a's
// bottom centre (201, 72) and enters the top centre of its child (104 or 298, 118). Both control
// points sit at the midway height 95, so the curve leaves and arrives vertically.
TEST(DagView, WorkedExampleDrawsBoxesCurvesAndCanvas) {
  testing::TestApp app(dag(flow_of({node("a", "preflight", {}, true), node("b", "preflight", {"a"}),
                                    node("c", "preflight", {"a"})})));
  auto& svg = app.get("div.dag-scroll > svg.dag");
  EXPECT_TRUE(svg.svg);
  EXPECT_EQ(svg.attr("width"), "402");
  EXPECT_EQ(svg.attr("height"), "190");
  EXPECT_EQ(svg.attr("viewBox"), "0 0 402 190");

  // Curves first, then boxes, so the boxes lie over them.
  std::vector<std::string> order;
  for (auto* n : svg.children) order.push_back(n->tag);
  EXPECT_EQ(order, (std::vector<std::string>{"path", "path", "g", "g", "g"}));

  auto edges = app.dom().query_all("svg > path.dag-edge");
  ASSERT_EQ(edges.size(), 2u);
  EXPECT_EQ(edges[0]->attr("d"), "M 201 72 C 201 95, 104 95, 104 118");
  EXPECT_EQ(edges[0]->attr("fill"), "none");
  EXPECT_EQ(edges[1]->attr("d"), "M 201 72 C 201 95, 298 95, 298 118");

  // Title and meta text sit 12 in from the box's left (129). The gate dot sits 14 in from the
  // top-right corner (271, 34). Only a is gated, so only this first group has the circle.
  EXPECT_EQ(app.get("svg > g").html(),
            "<g class=\"dag-node\"><rect x=\"117\" y=\"20\" width=\"168\" height=\"52\" "
            "rx=\"8\"></rect><text class=\"dag-title\" x=\"129\" y=\"41\">Preflight</text><text "
            "class=\"dag-meta\" x=\"129\" y=\"58\">code</text><circle class=\"dag-gate\" "
            "cx=\"271\" cy=\"34\" r=\"4.5\"></circle></g>");
  std::vector<std::string> boxes;
  for (auto* r : app.dom().query_all("g > rect"))
    boxes.push_back(*r->attr("x") + "," + *r->attr("y"));
  EXPECT_EQ(boxes, (std::vector<std::string>{"117,20", "20,118", "214,118"}));
}

// An empty flow renders the note alone, with no scroll wrapper and no svg.
TEST(DagView, EmptyFlowShowsOnlyTheNote) {
  testing::TestApp app(dag(flow_of({})));
  EXPECT_EQ(app.dom().html(),
            "<div class=\"dag-empty\">This flow has no steps yet. Add one from the right.</div>");
}

// Each case gives the expected positions in output order, the canvas size and the edges as
// from->to. Edges come out per node in flow order and, within a node, in the order of its deps.
// That is why the loop cases list b->a before a->b.
TEST(DagLayout, LayersFollowDependenciesNotListOrder) {
  struct Case {
    const char* name;
    FlowDef flow;
    std::vector<std::string> positions;
    double width, height;
    std::vector<std::string> edges;
  };
  // In the longest-chain case, c depends on both a and b, so it lands at depth 2. A one-box layer
  // is centred at (402-168)/2 = 117. A dep on an id that is not in the flow adds no edge and no
  // depth. A node in a cycle, or one that depends on itself, goes to a row after all the acyclic
  // nodes. Whatever follows it goes there too, like a, b and c at depth 2 in the last case.
  const Case cases[] = {
      {"single node", flow_of({node("a", "preflight")}), {"a@0:20,20"}, 208, 92, {}},
      {"dependant listed first",
       flow_of({node("b", "preflight", {"a"}), node("a", "preflight")}),
       {"a@0:20,20", "b@1:20,118"},
       208,
       190,
       {"a->b"}},
      {"dependency on no node is ignored",
       flow_of({node("a", "preflight", {"ghost"}), node("b", "preflight")}),
       {"a@0:20,20", "b@0:214,20"},
       402,
       92,
       {}},
      {"one layer keeps flow order",
       flow_of({node("z", "preflight"), node("m", "preflight"), node("a", "preflight")}),
       {"z@0:20,20", "m@0:214,20", "a@0:408,20"},
       596,
       92,
       {}},
      {"longest chain wins, narrow layer centred",
       flow_of({node("a", "preflight"), node("b", "preflight", {"a"}),
                node("c", "preflight", {"a", "b"}), node("d", "preflight")}),
       {"a@0:20,20", "d@0:214,20", "b@1:117,118", "c@2:117,216"},
       402,
       288,
       {"a->b", "a->c", "b->c"}},
      // A loop's nodes, and what comes after them, share one row after the
      // others, inside the canvas, so they can be opened and repaired.
      {"loop alone",
       flow_of({node("a", "preflight", {"b"}), node("b", "preflight", {"a"})}),
       {"a@0:20,20", "b@0:214,20"},
       402,
       92,
       {"b->a", "a->b"}},
      {"node among its own dependencies",
       flow_of({node("a", "preflight", {"a"}), node("b", "preflight")}),
       {"b@0:20,20", "a@1:20,118"},
       208,
       190,
       {"a->a"}},
      {"loop after a chain, and what follows it",
       flow_of({node("p", "preflight"), node("a", "preflight", {"p", "b"}),
                node("b", "preflight", {"a"}), node("c", "preflight", {"b"}),
                node("d", "preflight", {"p"})}),
       {"p@0:214,20", "d@1:214,118", "a@2:20,216", "b@2:214,216", "c@2:408,216"},
       596,
       288,
       {"p->a", "b->a", "a->b", "b->c", "p->d"}},
  };
  for (const auto& c : cases) {
    const auto layout = dag_layout(c.flow);
    EXPECT_EQ(positions(c.flow), c.positions) << c.name;
    EXPECT_EQ(layout.width, c.width) << c.name;
    EXPECT_EQ(layout.height, c.height) << c.name;
    std::vector<std::string> edges;
    for (const auto& e : layout.edges) edges.push_back(e.from + "->" + e.to);
    EXPECT_EQ(edges, c.edges) << c.name;
    // Beyond the exact values, every box must leave a full margin to its right and below it inside
    // the canvas.
    for (const auto& p : layout.nodes) {
      EXPECT_LE(p.x + DAG_NODE_WIDTH + DAG_MARGIN, layout.width) << c.name << " " << p.id;
      EXPECT_LE(p.y + DAG_NODE_HEIGHT + DAG_MARGIN, layout.height) << c.name << " " << p.id;
    }
  }
}

// One-node flows that probe the box. The title comes from the node, then the catalogue, then the
// raw step id. An unknown step takes the broken class in place of the selected one. An explicit
// gated value overrides the catalogue default either way.
TEST(DagView, NodeClassTitleMetaAndGate) {
  struct Case {
    const char* name;
    NodeDef node;
    std::string selected;
    const char* cls;
    const char* title;
    const char* meta;
    bool gate;
  };
  const Case cases[] = {
      {"plain code step", node("p", "preflight"), "", "dag-node", "Preflight", "code", false},
      {"selected", node("p", "preflight"), "p", "dag-node dag-node-on", "Preflight", "code", false},
      {"model step", node("d", "draft_commit"), "", "dag-node", "Draft commit message", "model",
       false},
      {"gated by default", node("c", "commit"), "", "dag-node", "Commit", "code", true},
      {"explicit false hides the gate", node("c", "commit", {}, false), "", "dag-node", "Commit",
       "code", false},
      {"explicit true shows it", node("p", "preflight", {}, true), "", "dag-node", "Preflight",
       "code", true},
      {"own title", node("p", "preflight", {}, std::nullopt, "Check first"), "", "dag-node",
       "Check first", "code", false},
      {"unknown step wins over selection", node("x", "teleport"), "x", "dag-node dag-node-broken",
       "teleport", "unknown step", false},
      {"unknown step keeps its own title and gate", node("x", "teleport", {}, true, "Beam"), "",
       "dag-node dag-node-broken", "Beam", "unknown step", true},
  };
  for (const auto& c : cases) {
    testing::TestApp app(dag(flow_of({c.node}), c.selected));
    EXPECT_EQ(app.get("svg > g").class_name(), c.cls) << c.name;
    EXPECT_EQ(app.get("g > text.dag-title").text(), c.title) << c.name;
    EXPECT_EQ(app.get("g > text.dag-meta").text(), c.meta) << c.name;
    EXPECT_EQ(app.has("g > circle.dag-gate"), c.gate) << c.name;
  }
}

// Both the title text and the rect report their box's id, in click order. The second node's title,
// Commit, comes from the catalogue.
TEST(DagView, ClickOnABoxPassesItsId) {
  std::vector<std::string> picked;
  testing::TestApp app(dag(flow_of({node("first", "preflight", {}, std::nullopt, "Title"),
                                    node("second", "commit", {"first"})}),
                           "", [&](const std::string& id) { picked.push_back(id); }));
  app.click(app.get_text("text.dag-title", "Commit"));
  app.click(app.get("g > rect"));
  EXPECT_EQ(picked, (std::vector<std::string>{"second", "first"}));
}

// Points along a path's data ("M x y", "C x y, x y, x y", "L x y"), densely
// enough that a box the path enters holds some of them.
std::vector<std::pair<double, double>> path_points(std::string d) {
  // Commas become blanks, so operator>> can read every number in turn.
  std::replace(d.begin(), d.end(), ',', ' ');
  std::istringstream in(d);
  std::vector<std::pair<double, double>> out;
  double x = 0, y = 0;
  std::string op;
  while (in >> op) {
    if (op == "M") {
      in >> x >> y;
      out.emplace_back(x, y);
    } else if (op == "L") {
      double nx = 0, ny = 0;
      in >> nx >> ny;
      // Samples 200 evenly spaced points and skips t = 0, since the previous command already added
      // that point.
      for (int i = 1; i <= 200; ++i) {
        const double t = i / 200.0;
        out.emplace_back(x + (nx - x) * t, y + (ny - y) * t);
      }
      x = nx;
      y = ny;
    } else if (op == "C") {
      double c[6];
      for (double& v : c) in >> v;
      // A cubic Bézier in Bernstein form, from the current point through the two control points to
      // (c[4], c[5]), sampled at the same 200 steps.
      for (int i = 1; i <= 200; ++i) {
        const double t = i / 200.0, u = 1 - t;
        out.emplace_back(
            u * u * u * x + 3 * u * u * t * c[0] + 3 * u * t * t * c[2] + t * t * t * c[4],
            u * u * u * y + 3 * u * u * t * c[1] + 3 * u * t * t * c[3] + t * t * t * c[5]);
      }
      x = c[4];
      y = c[5];
    } else {
      // Any other command fails the test and returns the points read so far.
      ADD_FAILURE() << "unexpected path command " << op << " in " << d;
      return out;
    }
  }
  return out;
}

// Every way an edge's path enters a box that it does not join, or leaves
// the canvas, as readable lines; empty when the drawing is clean.
std::vector<std::string> crossings(const FlowDef& f) {
  const DagLayout layout = dag_layout(f);
  std::vector<std::string> out;
  for (const DagEdge& e : layout.edges) {
    // Each edge is mounted alone, against the whole layout's boxes, so its path data can be read
    // from a single path element.
    testing::TestApp app(dag_edge(e, layout.nodes));
    const auto d = app.get("path.dag-edge").attr("d");
    for (const auto& [x, y] : path_points(*d)) {
      // One breach per edge is reported: the loop stops at the first sampled point outside [0,
      // width] × [0, height].
      if (x < 0 || y < 0 || x > layout.width || y > layout.height) {
        out.push_back(e.from + "->" + e.to + " leaves the canvas: " + *d);
        break;
      }
    }
    for (const NodePos& box : layout.nodes) {
      if (box.id == e.from || box.id == e.to) continue;
      // The stroke is 1.6 wide: a path must keep that far out of a box.
      const auto inside = [&](const std::pair<double, double>& p) {
        // Each box grows by 1 on every side. The comparisons are strict, so a point exactly on the
        // grown border counts as outside.
        return p.first > box.x - 1 && p.first < box.x + DAG_NODE_WIDTH + 1 &&
               p.second > box.y - 1 && p.second < box.y + DAG_NODE_HEIGHT + 1;
      };
      const auto points = path_points(*d);
      if (std::any_of(points.begin(), points.end(), inside)) {
        out.push_back(e.from + "->" + e.to + " passes behind " + box.id + ": " + *d);
      }
    }
  }
  return out;
}

// Every shipped flow must draw without a crossing. Then one known route is pinned, and 400 random
// flows are checked.
TEST(DagView, EdgesGoAroundTheBoxesTheyDoNotJoin) {
  for (const FlowDef& f : flow::shipped_flows()) {
    EXPECT_EQ(crossings(f), std::vector<std::string>{}) << f.id;
  }

  // Commit → PR: the draft's edge passes beside "Push branch", in the gap on
  // its right, and only then bends to "Open pull request".
  const FlowDef commit = flow::shipped_flows().front();
  const DagLayout layout = dag_layout(commit);
  // The edge leaves its box bottom at y 366 (row top 314 + 52) and curves down to 412, the top of
  // the next row. It runs as a straight line at x 298 through that row to 464 (412 + 52). Only
  // then does it curve across to x 201 and the top of its target row at 510.
  testing::TestApp app(dag_edge(DagEdge{"draft_pr", "open_pr"}, layout.nodes));
  EXPECT_EQ(app.get("path").attr("d"),
            "M 298 366 C 298 389, 298 389, 298 412 L 298 464 C 298 487, 201 487, 201 510");

  // Flows of every shape: up to a dozen nodes, each after any of the nodes
  // listed before it, listed in a shuffled order; a few with loops.
  std::mt19937 rng(25);
  // Counts edges over all rounds; the check at the end makes sure the random flows actually
  // produced many edges.
  int drawn = 0;
  for (int round = 0; round < 400; ++round) {
    const int n = 2 + static_cast<int>(rng() % 11);
    std::vector<NodeDef> nodes;
    for (int i = 0; i < n; ++i) {
      std::vector<std::string> deps;
      // Deps point only at lower indices, which keeps these flows acyclic.
      for (int j = 0; j < i; ++j) {
        if (rng() % 3 == 0) deps.push_back("n" + std::to_string(j));
      }
      // In every tenth round, a node may also depend on its mirror index n-1-i. This can close a
      // loop, or make the middle node of an odd-sized flow depend on itself.
      if (round % 10 == 0 && rng() % 4 == 0) deps.push_back("n" + std::to_string(n - 1 - i));
      nodes.push_back(node("n" + std::to_string(i), "preflight", std::move(deps)));
    }
    // Shuffling separates list order from dependency order, so dependants are not always listed
    // after their deps.
    std::shuffle(nodes.begin(), nodes.end(), rng);
    const FlowDef f = flow_of(nodes);
    const auto found = crossings(f);
    EXPECT_EQ(found, std::vector<std::string>{}) << "round " << round;
    drawn += static_cast<int>(dag_layout(f).edges.size());
  }
  EXPECT_GT(drawn, 1000);
}

// Titles are measured in columns. Without a gate, 21 columns fit, and 22 are cut to 20 plus the
// ellipsis. The gate dot leaves 18, so 17 plus the ellipsis. A blank at the cut is dropped, as
// after "Deploy the services", whose 20th column is a blank. Wide characters count as two, so ten
// of them fill 20 columns.
TEST(DagView, TitlesThatDoNotFitEndInAnEllipsis) {
  struct Case {
    const char* name;
    NodeDef node;
    const char* shown;
    bool tooltip;
  };
  const Case cases[] = {
      {"a catalogue title that fits", node("f", "find_pr"), "Find the pull request", false},
      {"a catalogue title too long for its box", node("a", "analyse"), "Analyse for regressi…",
       true},
      {"own title of 21 characters fits",
       node("p", "preflight", {}, false, "abcdefghijklmnopqrstu"), "abcdefghijklmnopqrstu", false},
      {"22 do not", node("p", "preflight", {}, false, "abcdefghijklmnopqrstuv"),
       "abcdefghijklmnopqrst…", true},
      {"the gate dot takes room", node("p", "preflight", {}, true, "abcdefghijklmnopqrstu"),
       "abcdefghijklmnopq…", true},
      {"no blank before the ellipsis",
       node("p", "preflight", {}, false, "Deploy the services to prod"), "Deploy the services…",
       true},
      {"wide characters take two columns",
       node("p", "preflight", {}, false, "部署到生产环境然后检查服务状态"), "部署到生产环境然后检…",
       true},
      {"an unknown step's id", node("x", "a_very_long_step_name_here"), "a_very_long_step_nam…",
       true},
  };
  for (const auto& c : cases) {
    testing::TestApp app(dag(flow_of({c.node})));
    EXPECT_EQ(app.get("g > text.dag-title").text(), c.shown) << c.name;
    EXPECT_EQ(app.has("g > title"), c.tooltip) << c.name;
    // When the title is cut, an svg title element holds the whole text. It uses the same fallback
    // as the box: own title, then catalogue title, then step id.
    if (c.tooltip) {
      const flow::StepSpec* spec = flow::step_kind_by_id(c.node.step);
      const std::string whole = !c.node.title.empty() ? c.node.title
                                : spec                ? std::string(spec->title)
                                                      : c.node.step;
      EXPECT_EQ(app.get("g > title").text(), whole) << c.name;
      EXPECT_TRUE(app.get("g > title").svg) << c.name;
    }
  }
}

}  // namespace
}  // namespace quenlith::ui
