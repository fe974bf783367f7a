/*
 * Checks the flow tabs of one repository and the helpers behind them: which flow, node and pull
 * request call for attention, how hidden-flow lists are edited, and how tabs, the pull-request
 * area, node cards and the hide dialog behave when mounted together over a live workspace state.
 * Pure helpers are tested from tables of cases. The fixture tests mount a GraphColumn that draws
 * all these parts for "/r", then drive it by clicks or by setting signals directly. Each fixture
 * test starts from an emptied config directory, so repo_flows.json can be read back and compared
 * with the window's copy, including when a lock held by another copy delays or fails a save.
 */
#include "ui/components/flow_tabs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fixtures/fixtures.h"
#include "flow/flowdef.h"
#include "graph_column_harness.h"
#include "services/store.h"

namespace quenlith::ui {
namespace {

namespace fs = std::filesystem;
using flow::FlowDef;
using flow::NodeStatus;
using flow::RunKey;
using runtime::h;

// The tests rely on shipped_flows() listing the commit flow first and the review flow second;
// book[0], book[1] and front() are used on that footing throughout.
const char* const kCommit = "commit_and_pr";
const char* const kReview = "review_and_merge";

// A flow with no nodes; the cases expect it to count as not runnable, so it gets no tab and
// attention passes over it.
FlowDef broken_flow() { return FlowDef{"broken", "Broken", {}}; }

// A valid copy of the commit flow under another id and label.
FlowDef commit_copy(std::string id, std::string label) {
  // Copying the first shipped flow keeps all its nodes, so only id and label differ from the
  // commit flow.
  FlowDef f = flow::shipped_flows().front();
  f.id = std::move(id);
  f.label = std::move(label);
  return f;
}

// Entry node of a shipped flow by id; it is the expected node whenever a flow is picked by default
// rather than by a run.
std::string entry_of(const std::string& id) { return entry_node_of(flow::shipped_flows(), id); }

// A run in which exactly one node has a record, with the given status.
flow::RunState run_where(const std::string& node, NodeStatus status) {
  flow::RunState r;
  r.nodes[node].status = status;
  return r;
}

// Each case gives a book, the runs of all repositories and the wanted flow, node and pull request.
// The second node of each flow is used in runs so that an expected run node can't be confused with
// an entry-node fallback.
TEST(AttentionTarget, WaitingBeatsRunningAndEarlierFlowsWin) {
  const auto book = flow::shipped_flows();
  const std::string commit_second = flow::flow_order(book[0]).at(1);
  const std::string review_second = flow::flow_order(book[1]).at(1);
  struct Case {
    const char* name;
    std::vector<FlowDef> book;
    Runs runs;
    AttentionTarget want;
  };
  // Priority read from the cases: an awaiting node in any flow beats a running one; at equal
  // status the flow earlier in the book wins, and within one flow the first run key in map order
  // wins ("12" sorts before "3" as strings). Runs of other repositories and finished runs are
  // ignored, giving the entry node of the first runnable flow, or three empty strings when no flow
  // is runnable.
  const Case cases[] = {
      {"waiting review beats running commit",
       book,
       {{{"/r", kCommit, ""}, run_where(commit_second, NodeStatus::Running)},
        {{"/r", kReview, "12"}, run_where(review_second, NodeStatus::Awaiting)}},
       {kReview, review_second, "12"}},
      {"running in the earlier flow",
       book,
       {{{"/r", kCommit, ""}, run_where(commit_second, NodeStatus::Running)},
        {{"/r", kReview, "12"}, run_where(review_second, NodeStatus::Running)}},
       {kCommit, commit_second, ""}},
      {"first key within a flow",
       book,
       {{{"/r", kReview, "12"}, run_where(review_second, NodeStatus::Awaiting)},
        {{"/r", kReview, "3"}, run_where(review_second, NodeStatus::Awaiting)}},
       {kReview, review_second, "12"}},
      {"other repository's runs ignored",
       book,
       {{{"/s", kReview, "4"}, run_where(review_second, NodeStatus::Awaiting)}},
       {kCommit, entry_of(kCommit), ""}},
      {"finished runs fall back to the first runnable flow",
       book,
       {{{"/r", kReview, "4"}, run_where(review_second, NodeStatus::Done)}},
       {kCommit, entry_of(kCommit), ""}},
      {"a broken flow is skipped", {broken_flow(), book[1]}, {}, {kReview, entry_of(kReview), ""}},
      {"nothing runnable", {broken_flow()}, {}, {"", "", ""}},
  };
  // The case name goes into the failure message so a mismatch says which case broke.
  for (const auto& c : cases) {
    EXPECT_EQ(attention_target(c.book, c.runs, "/r"), c.want) << c.name;
  }
}

// add_hidden adds an id only once, keeping first-seen order; remove_hidden drops every copy of an
// id and then the repository key itself once its list is empty.
TEST(HiddenFlows, AddKeepsOneCopyAndRemoveDropsEmptyKeys) {
  services::RepoFlows f;
  add_hidden(f, "/r", "a");
  add_hidden(f, "/r", "b");
  add_hidden(f, "/r", "a");
  EXPECT_EQ(f.hidden, (std::map<std::string, std::vector<std::string>>{{"/r", {"a", "b"}}}));

  f.hidden["/r"].push_back("a");  // a repeat from a hand-edited file goes too
  // Both copies of "a" go, leaving only "b" under "/r".
  remove_hidden(f, "/r", "a");
  EXPECT_EQ(f.hidden, (std::map<std::string, std::vector<std::string>>{{"/r", {"b"}}}));
  // Removing from a repository that has no entry changes nothing and adds no empty key.
  remove_hidden(f, "/s", "b");
  // With the last id gone, "/r" itself is erased, so the whole map is empty.
  remove_hidden(f, "/r", "b");
  EXPECT_TRUE(f.hidden.empty());
}

// Fixture for the tests that mount the graph column of one repository, "/r", named "r-name".
class FlowTabsTest : public ::testing::Test {
 protected:
  // Each test starts with no saved config, so an absent repo_flows.json means nothing was saved
  // and no test sees another's hidden flows.
  void SetUp() override { fs::remove_all(services::config_dir()); }

  // The tabs, pull-request area, cards and hide dialog of /r.
  static std::unique_ptr<testing::GraphColumn> mount(std::vector<FlowDef> book) {
    // The draw function builds the column the way the window does: the shown nodes of the selected
    // flow, the run for /r under that flow and pull request, then tabs, pull-request area and
    // cards inside one graph-col div, with the hide dialog beside it.
    auto g = std::make_unique<testing::GraphColumn>(
        std::vector<services::RepoEntry>{{"/r", "r-name"}}, std::move(book),
        [](const WorkspaceState& ws) {
          const auto& book = ws.flow_book.get();
          const std::string flow_id = ws.selected_flow.get();
          const auto nodes = shown_nodes(book, flow_id);
          // The run key pairs repository, flow and chosen pull request, so choosing another pull
          // request shows another run of the same flow.
          const auto run = shown_run(ws.runs.get(), RunKey{"/r", flow_id, ws.selected_pr.get()});
          std::vector<runtime::Element> col = flow_tabs(ws, "/r");
          for (auto& e : pr_area(ws, "/r")) col.push_back(std::move(e));
          col.push_back(
              node_cards(ws, nodes, run,
                         effective_selected_node(book, flow_id, nodes, ws.selected_node.get())));
          return h("div", {}, h("div", {runtime::cls("graph-col")}, std::move(col)),
                   hide_flow_dialog(ws));
        });
    // /r is selected before settling so that the first settled render already shows its tabs.
    g->ws().selected_repo.set("/r");
    g->app().settle();
    g->app().scheduler().set_inline_jobs(true);  // saves done as they are asked
    return g;
  }

  // Text of each node matching the selector, in document order.
  static std::vector<std::string> texts(testing::TestApp& app, std::string_view selector) {
    std::vector<std::string> out;
    for (auto* n : app.dom().query_all(selector)) out.push_back(n->text());
    return out;
  }

  static std::string repo_flows_file() {
    const fs::path p = services::config_dir() / "repo_flows.json";
    return fs::exists(p) ? testing::read_file(p) : std::string("<none>");
  }
};

// The broken flow sits between the two shipped ones to show it is dropped from the middle of the
// tab row, and that it takes no place in the default selection.
TEST_F(FlowTabsTest, TabsSkipBrokenFlowsAndMarkTheSelectedAndRunning) {
  auto book = flow::shipped_flows();
  book.insert(book.begin() + 1, broken_flow());
  auto gp = mount(book);
  auto& g = *gp;
  auto& app = g.app();
  EXPECT_EQ(texts(app, ".flow-tab-main"),
            (std::vector<std::string>{"Commit → PR", "Review → Merge"}));
  // With nothing chosen, the first valid flow is the selected tab.
  EXPECT_EQ(texts(app, ".flow-tab-on .flow-tab-main"), std::vector<std::string>{"Commit → PR"});
  EXPECT_FALSE(app.has(".flow-tab-hidden-count"));
  EXPECT_EQ(app.get(".flow-tab-hide").attr("title"), "Hide \"Commit → PR\" for r-name");
  EXPECT_EQ(app.get(".flow-tab-main").attr("title"), "Commit → PR");
  EXPECT_FALSE(app.has(".flow-tab-dot"));

  // A review of any pull request marks the review tab.
  g.ws().active_runs.set({{RunKey{"/r", kReview, "5"}, 1}, {RunKey{"/s", kCommit, ""}, 1}});
  // The run under /s is ignored and the review run marks its tab whatever pull request it is for,
  // so exactly one dot appears, on the review tab.
  app.settle();
  ASSERT_EQ(app.dom().query_all(".flow-tab-dot").size(), 1u);
  EXPECT_EQ(app.get(".flow-tab-dot").parent->text(), "Review → Merge");

  // A tab selects its flow and entry node and clears the pull request.
  g.ws().selected_pr.set("5");
  // A node id set beforehand so the click can be seen replacing it with the review flow's entry
  // node.
  g.ws().selected_node.set("elsewhere");
  app.click(app.get_text(".flow-tab-main", "Review → Merge"));
  EXPECT_EQ(g.ws().selected_flow.peek(), kReview);
  EXPECT_EQ(g.ws().selected_node.peek(), entry_of(kReview));
  EXPECT_EQ(g.ws().selected_pr.peek(), "");
  EXPECT_EQ(texts(app, ".flow-tab-on .flow-tab-main"), std::vector<std::string>{"Review → Merge"});
}

TEST_F(FlowTabsTest, HidingMovesTheSelectionAndShowBringsItBack) {
  auto gp = mount(flow::shipped_flows());
  auto& g = *gp;
  auto& app = g.app();
  const auto& ws = g.ws();

  // The "×" opens the dialog without selecting the tab.
  app.click(app.get(".flow-tab-on .flow-tab-hide"));
  // The dialog target names repository and flow; the click on "×" does not change the selected
  // flow.
  EXPECT_EQ(ws.hide_target.peek(), (HideTarget{"/r", kCommit}));
  EXPECT_EQ(app.get(".modal-head span").text(), "Hide this flow?");
  EXPECT_EQ(app.get(".modal-body .field-note").text(),
            "\"Commit → PR\" will no longer show as a tab for r-name. It still exists — every "
            "other repository keeps seeing it, and you can bring it back from the \"hidden\" "
            "list next to the tabs.");
  // Cancel closes the dialog without saving, so the file is still absent.
  app.click(app.get_text(".approval-actions button", "Cancel"));
  EXPECT_FALSE(app.has(".modal"));
  EXPECT_EQ(repo_flows_file(), "<none>");

  app.click(app.get(".flow-tab-on .flow-tab-hide"));
  app.click(app.get_text(".approval-actions .btn-danger", "Hide"));
  EXPECT_FALSE(app.has(".modal"));
  // Hiding the selected flow moves the selection to the next visible flow and its entry node.
  EXPECT_EQ(ws.selected_flow.peek(), kReview);
  EXPECT_EQ(ws.selected_node.peek(), entry_of(kReview));
  EXPECT_EQ(texts(app, ".flow-tab-main"), std::vector<std::string>{"Review → Merge"});
  EXPECT_EQ(app.get(".flow-tab-hidden-count").text(), "1 hidden");

  // Hiding the last one leaves nothing selected and no cards.
  app.click(app.get(".flow-tab-hide"));
  // With one tab left, the click just made hit its hide button; confirming leaves no visible flow,
  // so flow and node are cleared.
  app.click(app.get_text(".approval-actions .btn-danger", "Hide"));
  EXPECT_EQ(ws.selected_flow.peek(), "");
  EXPECT_EQ(ws.selected_node.peek(), "");
  EXPECT_FALSE(app.has(".flow-tab"));
  EXPECT_FALSE(app.has(".node-card"));
  EXPECT_EQ(app.get(".flow-tab-hidden-count").text(), "2 hidden");
  EXPECT_EQ(app.get(".flow-tab-hidden-count").attr("title"), "Flows hidden for this repository");
  // Ids are saved under the repository in the order they were hidden.
  EXPECT_EQ(services::load_repo_flows().hidden,
            (std::map<std::string, std::vector<std::string>>{{"/r", {kCommit, kReview}}}));

  // The count opens the list; "Show" puts a tab back without moving the selection.
  EXPECT_FALSE(app.has(".hidden-flows"));
  // The hidden count toggles the list of hidden flows.
  app.click(app.get(".flow-tab-hidden-count"));
  EXPECT_EQ(texts(app, ".hidden-flow-label"),
            (std::vector<std::string>{"Commit → PR", "Review → Merge"}));
  // The second row is the review flow; showing it brings its tab back but keeps the selection
  // empty.
  app.click(*app.dom().query_all(".hidden-flow .btn").at(1));
  EXPECT_EQ(texts(app, ".flow-tab-main"), std::vector<std::string>{"Review → Merge"});
  EXPECT_EQ(ws.selected_flow.peek(), "");
  // The only row left is the commit flow; showing it empties the hidden list, so the list, the
  // count and the saved map all go.
  app.click(app.get(".hidden-flow .btn"));
  EXPECT_FALSE(app.has(".hidden-flows"));
  EXPECT_FALSE(app.has(".flow-tab-hidden-count"));
  EXPECT_TRUE(services::load_repo_flows().hidden.empty());
}

// The expectations require that each save merges its own change into what the file holds, rather
// than writing the window's whole stale copy, since both windows loaded an empty map.
TEST_F(FlowTabsTest, TwoWindowsKeepEachOthersHiddenFlows) {
  // Both windows hold the copy they loaded before either change.
  auto a = mount(flow::shipped_flows());
  auto b = mount(flow::shipped_flows());
  // Window a hides commit for /r; b then hides review under /s and /r without having seen a's
  // change.
  hide_flow(a->ws(), "/r", kCommit);
  hide_flow(b->ws(), "/s", kReview);
  hide_flow(b->ws(), "/r", kReview);
  b->app().settle();
  using Hidden = std::map<std::string, std::vector<std::string>>;
  const Hidden all{{"/r", {kCommit, kReview}}, {"/s", {kReview}}};
  EXPECT_EQ(services::load_repo_flows().hidden, all);
  // b, saving last, ends with a's entry in its state too, so a window's copy is replaced by the
  // saved result.
  EXPECT_EQ(b->ws().repo_flows.peek().hidden, all);

  // a shows a flow it never hid itself; the save still removes it and keeps both /r entries.
  show_hidden_flow(a->ws(), "/s", kReview);
  a->app().settle();
  const Hidden left{{"/r", {kCommit, kReview}}};
  EXPECT_EQ(services::load_repo_flows().hidden, left);
  EXPECT_EQ(a->ws().repo_flows.peek().hidden, left);
}

// Hiding and showing are saved on the pool, in the order they were made:
// while another copy holds repo_flows.json's lock, the tabs follow at once.
TEST_F(FlowTabsTest, HidingAndShowingAreSavedOnThePoolInOrder) {
  // The lock on repo_flows.json is taken before the window mounts and is kept until release().
  testing::LockHeldElsewhere other({}, "repo_flows.json");
  auto gp = mount(flow::shipped_flows());
  // Saves now queue as jobs rather than running inline, so they can wait on the lock.
  gp->app().scheduler().set_inline_jobs(false);
  // Hide, show and hide again are queued in this order; the window's copy applies all three at
  // once.
  hide_flow(gp->ws(), "/r", kCommit);
  show_hidden_flow(gp->ws(), "/r", kCommit);
  hide_flow(gp->ws(), "/r", kReview);
  gp->app().settle();
  ASSERT_TRUE(other.held()) << "the window waited for the other copy's lock";
  using Hidden = std::map<std::string, std::vector<std::string>>;
  // Commit was hidden and then shown again, so only review remains hidden in the window's copy.
  EXPECT_EQ(gp->ws().repo_flows.peek().hidden, (Hidden{{"/r", {kReview}}}));

  other.release();
  // The queued saves must run in the order made: had the show run before the first hide, the file
  // would end with commit hidden as well.
  gp->app().scheduler().run_all_jobs();
  EXPECT_EQ(services::load_repo_flows().hidden, (Hidden{{"/r", {kReview}}}));
  EXPECT_EQ(gp->ws().repo_flows.peek().hidden, (Hidden{{"/r", {kReview}}}));
}

// Another copy holds repo_flows.json's lock past the wait: the tab goes at
// once, comes back once the save has failed, and the window says which flow
// was not hidden and why.
TEST_F(FlowTabsTest, AHideThatCannotBeSavedIsSaidAndTakenBack) {
  const testing::ShortLockWait wait;
  testing::LockHeldElsewhere other({}, "repo_flows.json", true);
  auto gp = mount(flow::shipped_flows());
  gp->app().scheduler().set_inline_jobs(false);
  hide_flow(gp->ws(), "/r", kCommit);
  // After settling, the tab is hidden in the window's copy although no save has run yet.
  gp->app().settle();
  using Hidden = std::map<std::string, std::vector<std::string>>;
  EXPECT_EQ(gp->ws().repo_flows.peek().hidden, (Hidden{{"/r", {kCommit}}}));

  // Running the save lets it give up on the lock; the next settle applies that failure to the
  // state.
  gp->app().scheduler().run_all_jobs();
  gp->app().settle();
  const fs::path file = services::config_dir() / "repo_flows.json";
  // The message names the flow by label and the repository, then the file and its ".lock" file.
  EXPECT_EQ(gp->ws().config_error.peek(), "\"Commit → PR\" in /r was not hidden. Could not save " +
                                              file.string() + ": another copy of Quenlith holds " +
                                              file.string() + ".lock");
  // The hide is taken back in the window's copy, so both tabs show again.
  EXPECT_TRUE(gp->ws().repo_flows.peek().hidden.empty());
  EXPECT_EQ(texts(gp->app(), ".flow-tab-main"),
            (std::vector<std::string>{"Commit → PR", "Review → Merge"}));
}

TEST_F(FlowTabsTest, HidingAnotherFlowKeepsTheSelectionAndDeletedFlowsKeepTheirRow) {
  auto gp = mount(flow::shipped_flows());
  auto& g = *gp;
  auto& app = g.app();
  const auto& ws = g.ws();
  // An id set by the test so it can see that hiding another flow leaves the node alone.
  ws.selected_node.set("n1");
  // The second hide button belongs to the review tab, which is not selected.
  app.click(*app.dom().query_all(".flow-tab-hide").at(1));
  app.click(app.get_text(".approval-actions .btn-danger", "Hide"));
  EXPECT_EQ(ws.selected_flow.peek(), kCommit);
  EXPECT_EQ(ws.selected_node.peek(), "n1");

  // A hidden id whose flow is gone keeps its row, labelled by its id.
  ws.repo_flows.update([](services::RepoFlows& f) { add_hidden(f, "/r", "gone_flow"); });
  // The list is opened through its signal instead of the count button.
  ws.hidden_open.set(true);
  app.settle();
  EXPECT_EQ(app.get(".flow-tab-hidden-count").text(), "2 hidden");
  // Rows keep the saved order, and the unknown id is labelled by the id itself.
  EXPECT_EQ(texts(app, ".hidden-flow-label"),
            (std::vector<std::string>{"Review → Merge", "gone_flow"}));
}

TEST_F(FlowTabsTest, ReviewFlowListsOpenPullRequestsAndLocksOthersDuringAReview) {
  auto gp = mount(flow::shipped_flows());
  auto& g = *gp;
  auto& app = g.app();
  const auto& ws = g.ws();
  // The branch's pull request, 12, is also the first of the three open ones.
  services::RepoStatus s;
  s.current_pr = services::PrSummary{.number = "12", .title = "Current"};
  s.open_prs = {{.number = "12", .title = "Twelve"},
                {.number = "13", .title = "Thirteen"},
                {.number = "14", .title = "Fourteen"}};
  ws.repo_status.set({{"/r", s}});
  app.settle();

  // Another flow: the branch's card alone, outside any list item, without a click.
  ASSERT_EQ(app.dom().query_all(".pr-card").size(), 1u);
  // The card sits directly in graph-col and has no listeners, so clicking it selects nothing.
  EXPECT_EQ(app.get(".pr-card").parent->class_name(), "graph-col");
  EXPECT_TRUE(app.get(".pr-card").listeners.empty());

  ws.selected_flow.set(kReview);
  app.settle();
  // The head counts open_prs: three entries give the plural form.
  EXPECT_EQ(app.get(".pr-list-head").text(), "3 open pull requests");
  EXPECT_EQ(app.dom().query_all(".pr-list > .pr-list-item").size(), 3u);

  // While 12 is reviewed, 13 and 14 are locked and ignore clicks; 12 is not.
  ws.active_runs.set({{RunKey{"/r", kReview, "12"}, 1}});
  // A review of 12 is active while 14 is the chosen pull request.
  ws.selected_pr.set("14");
  app.settle();
  auto items = app.dom().query_all(".pr-list-item");
  const char* const locked_title =
      "Another pull request review is already running for this repository.";
  EXPECT_EQ(items[0]->class_name(), "pr-list-item");
  EXPECT_EQ(items[1]->class_name(), "pr-list-item pr-list-item-locked");
  EXPECT_EQ(items[1]->attr("title"), locked_title);
  EXPECT_EQ(items[2]->class_name(), "pr-list-item pr-list-item-on");  // chosen wins over locked
  // A marker node id, to see whether a click on a list item clears the node selection.
  ws.selected_node.set("n");
  // Clicking locked 13 leaves both the pull request and the node as they were.
  app.click(*items[1]);
  EXPECT_EQ(ws.selected_pr.peek(), "14");
  EXPECT_EQ(ws.selected_node.peek(), "n");
  // Clicking 12, the one under review, selects it and clears the node.
  app.click(*app.dom().query_all(".pr-list-item")[0]);
  EXPECT_EQ(ws.selected_pr.peek(), "12");
  EXPECT_EQ(ws.selected_node.peek(), "");

  // One pull request: singular.
  s.open_prs.resize(1);
  // With one entry left the head switches to the singular.
  ws.repo_status.set({{"/r", s}});
  app.settle();
  EXPECT_EQ(app.get(".pr-list-head").text(), "1 open pull request");

  // An error reading them is all the area shows.
  s.open_prs_error = "gh: not logged in";
  // Once open_prs_error is set, the error replaces the head and the list even though one pull
  // request is still listed.
  ws.repo_status.set({{"/r", s}});
  app.settle();
  EXPECT_EQ(app.get(".pr-list-error").text(),
            "Couldn't check for open pull requests: gh: not logged in");
  EXPECT_FALSE(app.has(".pr-list-head"));
  EXPECT_FALSE(app.has(".pr-list"));
}

TEST_F(FlowTabsTest, CardsMarkTheEffectiveNodeAndSkipUnknownSteps) {
  auto book = flow::shipped_flows();
  FlowDef odd = commit_copy("odd", "Odd");
  // A node whose step kind is unknown; per the test the odd flow gets no tab but can still be
  // drawn.
  odd.node.push_back(flow::node_def_new("mystery", "no_such_step"));
  book.push_back(odd);
  auto gp = mount(book);
  auto& g = *gp;
  auto& app = g.app();
  const auto& ws = g.ws();
  // The odd flow copies these nodes, so its card count is checked against them as well.
  const auto commit_nodes = flow::shipped_flows().front().node;

  // A node id left over from another flow marks the entry node.
  ws.selected_node.set(flow::shipped_flows()[1].node.back().id);
  // The review flow's last node id is expected to be absent from the commit flow, so the effective
  // node falls back to the first card.
  app.settle();
  ASSERT_EQ(app.dom().query_all(".node-card").size(), commit_nodes.size());
  ASSERT_EQ(app.dom().query_all(".node-card.node-selected").size(), 1u);
  EXPECT_TRUE(app.dom().query_all(".node-card")[0]->has_class("node-selected"));

  // A card's click selects its node.
  app.click(*app.dom().query_all(".node-card").at(2));
  // The selection becomes the node's id, taken from the commit flow's third node.
  EXPECT_EQ(ws.selected_node.peek(), commit_nodes.at(2).id);
  EXPECT_TRUE(app.dom().query_all(".node-card").at(2)->has_class("node-selected"));

  // The broken flow has no tab, but selected anyway its unknown step has no card.
  EXPECT_EQ(texts(app, ".flow-tab-main"),
            (std::vector<std::string>{"Commit → PR", "Review → Merge"}));
  // The odd flow is selected by signal although it has no tab; its unknown node gets no card, so
  // the count equals the commit flow's nodes.
  ws.selected_flow.set("odd");
  app.settle();
  EXPECT_EQ(app.dom().query_all(".node-card").size(), commit_nodes.size());
  EXPECT_FALSE(app.has(".flow-tab-on"));

  // A missing flow: no cards, no error.
  ws.selected_flow.set("nowhere");
  // An id no flow has gives neither cards nor an error message.
  app.settle();
  EXPECT_FALSE(app.has(".node-card"));
}

}  // namespace
}  // namespace quenlith::ui
