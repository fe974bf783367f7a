#include "ui/components/dag_view.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "runtime/testing/test_app.h"

namespace quenlith::ui {
namespace {

using flow::FlowDef;
using flow::NodeDef;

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

FlowDef flow_of(std::vector<NodeDef> nodes) { return FlowDef{"f", "F", std::move(nodes)}; }

runtime::Element dag(FlowDef f, std::string selected = {},
                     runtime::Callback<std::string> on_select = {}) {
  return runtime::component(DagView, DagViewProps{std::move(f), std::move(selected), on_select});
}

std::string pos_text(const NodePos& p) {
  return p.id + "@" + std::to_string(p.depth) + ":" + runtime::number_text(p.x) + "," +
         runtime::number_text(p.y);
}

std::vector<std::string> positions(const FlowDef& f) {
  std::vector<std::string> out;
  for (const auto& p : dag_layout(f).nodes) out.push_back(pos_text(p));
  return out;
}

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

TEST(DagView, EmptyFlowShowsOnlyTheNote) {
  testing::TestApp app(dag(flow_of({})));
  EXPECT_EQ(app.dom().html(),
            "<div class=\"dag-empty\">This flow has no steps yet. Add one from the right.</div>");
}

TEST(DagLayout, LayersFollowDependenciesNotListOrder) {
  struct Case {
    const char* name;
    FlowDef flow;
    std::vector<std::string> positions;
    double width, height;
    std::vector<std::string> edges;
  };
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
    for (const auto& p : layout.nodes) {
      EXPECT_LE(p.x + DAG_NODE_WIDTH + DAG_MARGIN, layout.width) << c.name << " " << p.id;
      EXPECT_LE(p.y + DAG_NODE_HEIGHT + DAG_MARGIN, layout.height) << c.name << " " << p.id;
    }
  }
}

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

TEST(DagView, ClickOnABoxPassesItsId) {
  std::vector<std::string> picked;
  testing::TestApp app(dag(flow_of({node("first", "preflight", {}, std::nullopt, "Title"),
                                    node("second", "commit", {"first"})}),
                           "", [&](const std::string& id) { picked.push_back(id); }));
  app.click(app.get_text("text.dag-title", "Commit"));
  app.click(app.get("g > rect"));
  EXPECT_EQ(picked, (std::vector<std::string>{"second", "first"}));
}

}  // namespace
}  // namespace quenlith::ui
