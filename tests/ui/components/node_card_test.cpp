/*
 * Checks the NodeCard component on its own: which classes, gate tag, status dot and status label
 * each status and gate give, the exact markup and order of its parts, which lines are optional,
 * what its click reports, and when a card asks to be scrolled into view. Each test mounts a card
 * in a TestApp from one fixed node, varying only the run, flags and callback. The last test wraps
 * the card in a component that reads a run signal, so status changes re-render the same card.
 */
#include "ui/components/node_card.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/testing/test_app.h"
#include "ui/reveal_marks.h"

namespace quenlith::ui {
namespace {

using flow::NodeStatus;

// A fixed node whose id and title differ, so the click test can tell which one is reported; deps,
// model and gated are the only fields varied.
flow::RunNode node(std::vector<std::string> deps = {}, bool model = false, bool gated = false) {
  flow::RunNode n;
  n.id = "draft_commit";
  n.title = "Draft commit message";
  n.subtitle = "Model call";
  n.deps = std::move(deps);
  n.model = model;
  n.gated = gated;
  return n;
}

// Mounts NodeCard with an empty run, no selection and no callback unless they are given.
runtime::Element card(flow::RunNode n, flow::NodeRun run = {}, bool selected = false,
                      runtime::Callback<std::string> on_select = {}) {
  return runtime::component(
      NodeCard, NodeCardProps{std::move(n), std::move(run), std::move(on_select), selected});
}

TEST(NodeCard, StatusSelectionAndGateDecideClassesTagsAndLabel) {
  struct Case {
    const char* name;
    NodeStatus status;
    bool gated, selected;
    const char* root_class;
    const char* gate_tag;  // "class|text", or "" for none
    const char* word;
    const char* label;
  };
  // Read from the cases: only Awaiting adds node-awaiting, makes the gate tag live with the "needs
  // you" text and labels the status "needs approval"; selected puts node-selected before it; an
  // ungated node has no gate tag; every other status uses its own word as dot class and label.
  const Case cases[] = {
      {"no run, not gated", NodeStatus::Pending, false, false, "node-card", "", "pending",
       "pending"},
      {"gated, turn not come", NodeStatus::Pending, true, false, "node-card", "tag tag-gate|gated",
       "pending", "pending"},
      {"waiting for approval", NodeStatus::Awaiting, true, false, "node-card node-awaiting",
       "tag tag-gate tag-gate-live|⏸ needs you", "awaiting", "needs approval"},
      {"selected and waiting", NodeStatus::Awaiting, true, true,
       "node-card node-selected node-awaiting", "tag tag-gate tag-gate-live|⏸ needs you",
       "awaiting", "needs approval"},
      {"selected, done", NodeStatus::Done, true, true, "node-card node-selected",
       "tag tag-gate|gated", "done", "done"},
      {"blocked", NodeStatus::Blocked, false, false, "node-card", "", "blocked", "blocked"},
      {"rejected", NodeStatus::Rejected, true, false, "node-card", "tag tag-gate|gated", "rejected",
       "rejected"},
  };
  for (const auto& c : cases) {
    flow::NodeRun run;
    run.status = c.status;
    testing::TestApp app(card(node({}, false, c.gated), run, c.selected));
    auto& root = app.get("div.node-card");
    EXPECT_EQ(root.class_name(), c.root_class) << c.name;
    std::vector<std::string> gate;
    // Only spans that are direct children of the head with tag-gate count, each recorded as its
    // classes and text joined by "|".
    for (auto* t : app.dom().query_all(".node-head > span.tag-gate"))
      gate.push_back(t->class_name() + "|" + t->text());
    EXPECT_EQ(gate, std::string(c.gate_tag).empty() ? std::vector<std::string>{}
                                                    : std::vector<std::string>{c.gate_tag})
        << c.name;
    EXPECT_EQ(app.get(".node-head > span.dot").class_name(), std::string("dot dot-") + c.word)
        << c.name;
    EXPECT_EQ(app.get("div.node-status").class_name(), std::string("node-status status-") + c.word)
        << c.name;
    EXPECT_EQ(app.get("div.node-status").text(), c.label) << c.name;
  }
}

TEST(NodeCard, DrawsItsPartsInOrder) {
  flow::NodeRun run;
  run.status = NodeStatus::Done;
  run.summary = "feat: add the card";
  // Deps are listed after "after" joined by ", ", and model adds the model tag after the title;
  // the expected HTML fixes the order head, sub, deps, status, summary.
  testing::TestApp app(card(node({"scan", "draft_commit"}, true), run));
  EXPECT_EQ(app.get("div.node-card").html(),
            "<div class=\"node-card\"><div class=\"node-head\"><span class=\"dot dot-done\">"
            "</span><span class=\"node-title\" title=\"Draft commit message\">Draft commit "
            "message</span><span class=\"tag "
            "tag-model\">model</span></div><div class=\"node-sub\">Model call</div><div "
            "class=\"node-deps\">after scan, draft_commit</div><div class=\"node-status "
            "status-done\">done</div><div class=\"node-summary\">feat: add the card</div></div>");
}

TEST(NodeCard, OptionalLinesComeAndGo) {
  auto n = node();
  n.subtitle.clear();
  testing::TestApp app(card(n));
  EXPECT_FALSE(app.has(".node-deps"));
  EXPECT_FALSE(app.has(".node-summary"));
  EXPECT_TRUE(app.has("div.node-sub"));  // drawn even when empty
  EXPECT_EQ(app.get("div.node-sub").text(), "");
  // A node that is not a model call is tagged "code" with the tag-det class.
  EXPECT_EQ(app.get(".node-head > span.tag").class_name(), "tag tag-det");
  EXPECT_EQ(app.get(".node-head > span.tag").text(), "code");
}

TEST(NodeCard, ClickPassesTheIdNotTheTitle) {
  std::vector<std::string> picked;
  testing::TestApp app(
      card(node(), {}, false, [&](const std::string& id) { picked.push_back(id); }));
  app.click(app.get(".node-title"));  // bubbles up to the card
  app.click(app.get("div.node-card"));
  // Both clicks report the node id: once from the title's click bubbling up, once from the card
  // itself.
  EXPECT_EQ(picked, (std::vector<std::string>{"draft_commit", "draft_commit"}));
}

// A card whose run changes, as the Workspace draws it.
struct LiveCardProps {
  // A signal prop, so a new run re-renders the card in place instead of mounting a new one.
  runtime::Signal<flow::NodeRun> run;
  bool operator==(const LiveCardProps&) const = default;
};

runtime::Element LiveCard(const LiveCardProps& p) { return card(node(), p.run.get()); }

TEST(NodeCard, ACardThatStartsWaitingIsBroughtIntoViewOnce) {
  runtime::Signal<flow::NodeRun> run;
  testing::TestApp app(runtime::component(LiveCard, LiveCardProps{run}));
  // A fresh card that isn't waiting carries no data-reveal mark.
  EXPECT_FALSE(app.get(".node-card").attr("data-reveal").has_value());

  auto now = [&](NodeStatus status, std::string summary = {}) {
    // Only commits made after this point are searched, so each call reports the marks sent by that
    // one change.
    const std::size_t from = app.window().commits.size();
    run.set(flow::NodeRun{.summary = std::move(summary), .status = status});
    app.settle();
    return testing::reveals_sent(app, from);
  };
  using Marks = std::vector<std::string>;
  // The sequence shows a reveal is sent on each change into Awaiting, not while Awaiting
  // continues, and not for other statuses.
  EXPECT_EQ(now(NodeStatus::Running), Marks{});
  EXPECT_EQ(now(NodeStatus::Awaiting), Marks{"awaiting"});
  EXPECT_EQ(now(NodeStatus::Awaiting, "3 files"), Marks{});  // still waiting: no scroll
  EXPECT_EQ(now(NodeStatus::Done), Marks{});
  EXPECT_FALSE(app.get(".node-card").attr("data-reveal").has_value());
  EXPECT_EQ(now(NodeStatus::Awaiting), Marks{"awaiting"});  // waits again, after a retry
}

}  // namespace
}  // namespace quenlith::ui
