#include "ui/screens/setup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "fixtures/fixtures.h"
#include "flow/flowdef.h"
#include "runtime/testing/test_app.h"
#include "services/store.h"
#include "ui/reveal_marks.h"
#include "ui/screens/welcome.h"
#include "ui/state/config_saves.h"

namespace quenlith::ui {
namespace {

namespace fs = std::filesystem;
using flow::FlowDef;
using flow::NodeDef;
using runtime::Event;

class SetupTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::remove_all(services::config_dir()); }

  runtime::Element setup() {
    return runtime::component(ui::Setup, SetupProps{runtime::Callback<>([this] { ++closed; })});
  }

  static std::vector<std::string> texts(testing::TestApp& app, std::string_view selector) {
    std::vector<std::string> out;
    for (auto* n : app.dom().query_all(selector)) out.push_back(n->text());
    return out;
  }

  static void open_node(testing::TestApp& app, std::string_view title) {
    for (auto* g : app.dom().query_all("g.dag-node")) {
      for (auto* t : g->children) {
        if (t->has_class("dag-title") && t->text() == title) {
          app.click(*g);
          return;
        }
      }
    }
    throw std::runtime_error("no diagram box " + std::string(title));
  }

  static void drag(testing::TestApp& app, int divider, double from, double to) {
    app.fire(*app.dom().query_all(".body > .divider")[divider],
             Event{.type = "mousedown", .client_x = from});
    app.fire(app.get("div.body"), Event{.type = "mousemove", .client_x = to});
  }

  int closed = 0;
};

// Shows Setup while `shown` holds.
struct HostProps {
  runtime::Signal<bool> shown;
  bool operator==(const HostProps&) const = default;
};

runtime::Element Host(const HostProps& p) {
  return p.shown.get() ? runtime::component(ui::Setup, SetupProps{}) : runtime::Element{};
}

TEST_F(SetupTest, OpensOnTheFirstFlowWithThePlaceholder) {
  testing::TestApp app(setup());
  EXPECT_EQ(app.get(".topbar > .topbar-brand").text(), "Setup");
  EXPECT_EQ(app.get(".topbar-title > .topbar-path").text(),
            "Flows are shared by every repository and every window");
  EXPECT_EQ(texts(app, ".topbar-right > button"),
            (std::vector<std::string>{"Restore defaults", "Done"}));
  EXPECT_EQ(app.get(".topbar-right > button").class_name(), "btn btn-ghost");
  EXPECT_EQ(app.get(".sidebar-head > .sidebar-title").text(), "Flows");
  EXPECT_EQ(app.get("div.sidebar").attr("style"), "width: 224px;");
  EXPECT_EQ(app.get("div.editor-col").attr("style"), "width: 330px;");

  // Rows: the first selected, both valid.
  auto rows = app.dom().query_all(".sidebar-list > div");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]->class_name(), "sidebar-row sidebar-row-on");
  EXPECT_EQ(rows[1]->class_name(), "sidebar-row");
  EXPECT_EQ(texts(app, ".sidebar-row .sidebar-label"),
            (std::vector<std::string>{"Commit → PR", "Review → Merge"}));
  EXPECT_EQ(app.dom().query_all(".sidebar-row > .dot.dot-done").size(), 2u);
  EXPECT_FALSE(app.has(".sidebar-note"));

  EXPECT_EQ(app.get("input.flow-name").value, "Commit → PR");
  EXPECT_EQ(app.get("input.flow-name").attr("title"), "Commit → PR");
  EXPECT_EQ(app.get_text(".col-head > button", "Duplicate").attr("title"),
            "Copy this flow, steps and all");
  EXPECT_EQ(app.get_text(".col-head > button", "Delete flow").class_name(), "btn btn-danger");
  EXPECT_FALSE(app.has(".problems"));
  EXPECT_EQ(app.dom().query_all(".dag-col g.dag-node").size(), 7u);
  EXPECT_FALSE(app.has("g.dag-node-on"));
  EXPECT_EQ(app.get(".editor-col .detail-empty").text(), "Pick a step in the diagram to edit it.");
  EXPECT_EQ(app.get(".editor-col .remedy-actions > button").text(), "Add a step");
  EXPECT_FALSE(app.has(".modal-backdrop"));

  app.click(app.get_text(".topbar-right > button", "Done"));
  EXPECT_EQ(closed, 1);
  EXPECT_FALSE(fs::exists(flow::flow_book_path()));  // looking writes nothing
}

TEST_F(SetupTest, ListActionsEditAndSave) {
  testing::TestApp app(setup());
  app.scheduler().set_inline_jobs(true);  // each save done as it is asked
  app.click(app.get_text(".sidebar-foot > button", "New flow"));
  EXPECT_EQ(texts(app, ".sidebar-row-on .sidebar-label"), std::vector<std::string>{"New flow"});
  EXPECT_EQ(app.get(".dag-col .dag-empty").text(),
            "This flow has no steps yet. Add one from the right.");
  EXPECT_EQ(app.get(".problems-head").text(),
            "1 problem(s) — this flow will not be offered to run");
  EXPECT_EQ(texts(app, ".problems > .problem"),
            std::vector<std::string>{"This flow has no steps."});

  app.input(app.get("input.flow-name"), "Deploy");
  EXPECT_EQ(texts(app, ".sidebar-row-on .sidebar-label"), std::vector<std::string>{"Deploy"});
  EXPECT_EQ(flow::load_flow_book().back(), (FlowDef{"new_flow", "Deploy", {}}));

  app.click(app.get_text(".col-head > button", "Delete flow"));
  EXPECT_EQ(texts(app, ".sidebar-row-on .sidebar-label"), std::vector<std::string>{"Commit → PR"});
  app.click(*app.dom().query_all(".sidebar-row")[1]);
  EXPECT_EQ(app.get("input.flow-name").value, "Review → Merge");
  app.click(app.get_text(".col-head > button", "Duplicate"));
  EXPECT_EQ(texts(app, ".sidebar-label"),
            (std::vector<std::string>{"Commit → PR", "Review → Merge", "Review → Merge"}));
  EXPECT_EQ(flow::load_flow_book().back().id, "review_and_merge_copy");
}

TEST_F(SetupTest, AnUnusableFlowsFileIsNamedAndSoIsItsCopy) {
  const fs::path file = services::config_dir() / "flows.toml";
  const fs::path copy = services::config_dir() / "flows.toml.bak";
  const std::string typo = "# mine\n[[flows]]\nid = \"ship\"\nlabel = \"Ship\"\n";
  testing::write_file(file, typo);
  testing::TestApp app(setup());
  app.scheduler().set_inline_jobs(true);  // each save done as it is asked
  EXPECT_EQ(texts(app, ".screen > .pr-list-error"),
            std::vector<std::string>{"Not using " + file.string() +
                                     ": it holds no flows. The shipped flows are shown instead."});
  EXPECT_EQ(texts(app, ".sidebar-row .sidebar-label"),
            (std::vector<std::string>{"Commit → PR", "Review → Merge"}));

  // The first edit keeps the hand-written file beside the new one, and says
  // where; the note stays while the next edits save.
  app.input(app.get("input.flow-name"), "Commit it");
  const std::vector<std::string> kept = {"Could not use " + file.string() +
                                         ": it holds no flows. It is kept as " + copy.string() +
                                         ", and the flows shown here were saved in its place."};
  EXPECT_EQ(texts(app, ".screen > .pr-list-error"), kept);
  EXPECT_EQ(testing::read_file(copy), typo);
  app.input(app.get("input.flow-name"), "Commit");
  EXPECT_EQ(testing::read_file(copy), typo);
  EXPECT_EQ(texts(app, ".screen > .pr-list-error"), kept);
  EXPECT_EQ(flow::load_flow_book()[0].label, "Commit");
}

// flows.toml written by another program while Setup is open: the next change
// keeps that text beside the file and says so, naming the copy, whether the
// text could not be used (half typed) or held what a save drops (comments).
TEST_F(SetupTest, AFileChangedBehindSetupIsKeptAndNamed) {
  const fs::path file = services::config_dir() / "flows.toml";
  struct Case {
    const char* name;
    std::string text;
    std::string why;          // the first words of the note
    std::string label_after;  // of the first flow once "Mine" is typed into the second
  };
  std::string commented = *flow::serialize_flow_book(flow::shipped_flows());
  commented = "# my flows\n" + base::replace_all(commented, "label = \"Commit \u2192 PR\"",
                                                 "label = \"Commit by hand\"");
  const std::vector<Case> cases = {
      {"half typed", "[[flow]]\nid = \"commit_and_pr\"\nlabel = \"Com",
       "Could not use " + file.string() + ": ", "Commit → PR"},
      {"with comments", commented,
       file.string() + " held text a save does not keep, such as comments. It is kept as ",
       "Commit by hand"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(services::config_dir());
    testing::TestApp app(setup());
    app.scheduler().set_inline_jobs(true);  // each save done as it is asked
    app.click(*app.dom().query_all(".sidebar-row")[1]);
    app.input(app.get("input.flow-name"), "Review it");
    EXPECT_FALSE(app.has(".screen > .pr-list-error"));

    testing::write_file(file, c.text);
    app.input(app.get("input.flow-name"), "Mine");
    const std::vector<std::string> notes = texts(app, ".screen > .pr-list-error");
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_TRUE(notes[0].starts_with(c.why)) << notes[0];
    const fs::path copy = services::config_dir() / "flows.toml.bak";
    EXPECT_TRUE(base::contains(notes[0], "It is kept as " + copy.string() + ",")) << notes[0];
    EXPECT_EQ(testing::read_file(copy), c.text);
    const std::vector<FlowDef> saved = flow::load_flow_book();
    ASSERT_EQ(saved.size(), 2u);
    EXPECT_EQ(saved[0].label, c.label_after);
    EXPECT_EQ(saved[1].label, "Mine");
  }
}

// Setup open in two windows on one configuration folder: each edit is made
// on the flows as the file holds them, so neither window erases the other's
// work, and each shows what the file now holds.
TEST_F(SetupTest, TwoWindowsKeepEachOthersEdits) {
  const auto on_disk = [] {
    std::vector<std::string> labels;
    for (const FlowDef& f : flow::load_flow_book()) labels.push_back(f.id + ": " + f.label);
    return labels;
  };
  // Both open before either saves: neither has a file to read.
  testing::TestApp one(setup());
  one.scheduler().set_inline_jobs(true);  // each save done as it is asked
  testing::TestApp two(setup());
  two.scheduler().set_inline_jobs(true);  // each save done as it is asked

  one.input(one.get("input.flow-name"), "Commit it");
  two.click(*two.dom().query_all(".sidebar-row")[1]);
  two.input(two.get("input.flow-name"), "Review it");
  EXPECT_EQ(on_disk(),
            (std::vector<std::string>{"commit_and_pr: Commit it", "review_and_merge: Review it"}));
  EXPECT_EQ(texts(two, ".sidebar-label"), (std::vector<std::string>{"Commit it", "Review it"}));
  EXPECT_EQ(two.get("input.flow-name").value, "Review it");

  // The first window still shows its own copy; its next edit keeps the
  // second's rename, and new flows get ids of their own.
  one.click(one.get_text(".sidebar-foot > button", "New flow"));
  two.click(two.get_text(".sidebar-foot > button", "New flow"));
  EXPECT_EQ(on_disk(),
            (std::vector<std::string>{"commit_and_pr: Commit it", "review_and_merge: Review it",
                                      "new_flow: New flow", "new_flow_2: New flow"}));
  EXPECT_EQ(texts(one, ".sidebar-row-on .sidebar-label"), std::vector<std::string>{"New flow"});
  EXPECT_EQ(one.get("input.flow-name").value, "New flow");

  // A step removed in one window while the other has it open: the other's
  // next edit finds it gone and closes it, the removal stays.
  for (testing::TestApp* app : {&one, &two}) app->click(*app->dom().query_all(".sidebar-row")[1]);
  open_node(two, "Merge");
  open_node(one, "Merge");
  one.click(one.get_text(".editor-head > button", "Remove"));
  two.input(two.get(".editor > label.field > input"), "Merge it");
  EXPECT_TRUE(two.has(".editor-col .detail-empty"));
  const std::vector<FlowDef> saved = flow::load_flow_book();
  std::vector<std::string> node_ids;
  for (const NodeDef& n : saved[1].node) node_ids.push_back(n.id + " " + n.title);
  EXPECT_EQ(node_ids, (std::vector<std::string>{"preflight ", "find_pr ", "pr_status ", "pr_diff ",
                                                "analyse ", "sync "}));

  // The selected flow deleted in the other window: the next edit moves the
  // selection on to the first flow, as a deletion here does, and edits
  // nothing else.
  one.click(one.get_text(".col-head > button", "Delete flow"));
  two.input(two.get("input.flow-name"), "Review it again");
  EXPECT_EQ(on_disk(), (std::vector<std::string>{"commit_and_pr: Commit it", "new_flow: New flow",
                                                 "new_flow_2: New flow"}));
  EXPECT_EQ(texts(two, ".sidebar-row-on .sidebar-label"), std::vector<std::string>{"Commit it"});
  EXPECT_EQ(two.get("input.flow-name").value, "Commit it");
}

// A hand-written file with two flows under one id: the list says so, a click
// on the second does not open the first, and once the second has an id of its
// own, what is typed for it changes it alone.
TEST_F(SetupTest, TwoFlowsOfOneIdAreToldApart) {
  testing::write_file(flow::flow_book_path(),
                      "[[flow]]\nid = \"dup\"\nlabel = \"Alpha\"\n\n[[flow.node]]\nid = \"p\"\n"
                      "step = \"preflight\"\n\n[[flow]]\nid = \"dup\"\nlabel = \"Beta\"\n\n"
                      "[[flow.node]]\nid = \"q\"\nstep = \"preflight\"\n");
  testing::TestApp app(setup());
  app.scheduler().set_inline_jobs(true);  // each save done as it is asked
  EXPECT_EQ(texts(app, ".sidebar-label"), (std::vector<std::string>{"Alpha", "Beta"}));
  EXPECT_EQ(texts(app, ".sidebar-list .sidebar-note"), std::vector<std::string>{"same id"});
  EXPECT_EQ(texts(app, ".sidebar > .id-clashes > .problem > span"),
            std::vector<std::string>{"\"Beta\" has the id \"dup\", as \"Alpha\" above: only the "
                                     "first of them can be edited. "});
  app.click(*app.dom().query_all(".sidebar-row")[1]);
  EXPECT_EQ(texts(app, ".sidebar-row-on .sidebar-label"), std::vector<std::string>{"Alpha"});
  EXPECT_EQ(app.get("input.flow-name").value, "Alpha");

  app.click(app.get_text(".id-clashes button", "Give it its own id"));
  EXPECT_FALSE(app.has(".id-clashes"));
  EXPECT_EQ(texts(app, ".sidebar-row-on .sidebar-label"), std::vector<std::string>{"Beta"});
  app.input(app.get("input.flow-name"), "Beta renamed");
  app.click(*app.dom().query_all(".sidebar-row")[0]);
  EXPECT_EQ(app.get("input.flow-name").value, "Alpha");
  std::vector<std::string> on_disk;
  for (const FlowDef& f : flow::load_flow_book()) {
    on_disk.push_back(f.id + ": " + f.label + " (" + f.node.at(0).id + ")");
  }
  EXPECT_EQ(on_disk, (std::vector<std::string>{"dup: Alpha (p)", "dup_2: Beta renamed (q)"}));
}

// Another window restores the shipped flows while this one shows a flow of
// its own: the rename typed next cannot land, and the screen says why the
// flow left it.
TEST_F(SetupTest, AFlowRemovedInAnotherWindowIsSaidToBeGone) {
  testing::TestApp one(setup());
  one.scheduler().set_inline_jobs(true);  // each save done as it is asked
  testing::TestApp two(setup());
  two.scheduler().set_inline_jobs(true);  // each save done as it is asked
  two.click(two.get_text(".sidebar-foot > button", "New flow"));
  one.click(one.get_text(".topbar-right > button", "Restore defaults"));
  one.click(one.get_text(".approval-actions > button", "Restore defaults"));
  ASSERT_EQ(flow::load_flow_book(), flow::shipped_flows());

  two.input(two.get("input.flow-name"), "Deploy");
  EXPECT_EQ(flow::load_flow_book(), flow::shipped_flows());
  EXPECT_EQ(texts(two, ".screen > .pr-list-error"),
            std::vector<std::string>{"Another window removed \"Deploy\" from flows.toml; changes "
                                     "made to it here were not kept."});
  EXPECT_EQ(texts(two, ".sidebar-row-on .sidebar-label"), std::vector<std::string>{"Commit → PR"});

  // The next edit that lands clears it.
  two.input(two.get("input.flow-name"), "Commit it");
  EXPECT_TRUE(texts(two, ".screen > .pr-list-error").empty());
}

// Two windows on the same step, the second still showing what it loaded:
// each click sets what the user saw it set, so a box ticked (or unticked) in
// both windows ends ticked (or unticked), never flipped back by the second.
TEST_F(SetupTest, TwoWindowsSettingTheSameChoiceAgree) {
  testing::TestApp one(setup());
  one.scheduler().set_inline_jobs(true);  // each save done as it is asked
  testing::TestApp two(setup());
  two.scheduler().set_inline_jobs(true);  // each save done as it is asked
  for (testing::TestApp* app : {&one, &two}) {
    app->click(*app->dom().query_all(".sidebar-row")[1]);
    open_node(*app, "Back to base");
  }
  const auto sync = [] { return flow::load_flow_book()[1].node[6]; };
  const auto box = [](testing::TestApp& app, std::string_view label) -> testing::DomNode& {
    return *app.get_text(".editor > .items > label", label).children.front();
  };
  const auto approval = [](testing::TestApp& app) -> testing::DomNode& {
    return *app.get_text(".editor > label.item", "Stop for approval before running")
                .children.front();
  };

  one.toggle(box(one, "Analyse for regressions"));
  EXPECT_EQ(sync().deps, (std::vector<std::string>{"merge", "analyse"}));
  EXPECT_FALSE(box(two, "Analyse for regressions").checked);
  two.toggle(box(two, "Analyse for regressions"));
  EXPECT_EQ(sync().deps, (std::vector<std::string>{"merge", "analyse"}));
  EXPECT_TRUE(box(two, "Analyse for regressions").checked);

  one.toggle(box(one, "Merge"));
  EXPECT_TRUE(box(two, "Merge").checked);
  two.toggle(box(two, "Merge"));
  EXPECT_EQ(sync().deps, std::vector<std::string>{"analyse"});
  EXPECT_FALSE(box(two, "Merge").checked);

  one.toggle(approval(one));
  two.toggle(approval(two));
  EXPECT_EQ(sync().gated, std::optional<bool>(true));
  EXPECT_TRUE(approval(two).checked);
}

// Restoring drops only what the dialog listed: a flow another window saved
// meanwhile is listed first, and goes only with a second confirmation.
TEST_F(SetupTest, RestoreListsWhatAnotherWindowSaved) {
  testing::TestApp one(setup());
  one.scheduler().set_inline_jobs(true);  // each save done as it is asked
  testing::TestApp two(setup());
  two.scheduler().set_inline_jobs(true);  // each save done as it is asked
  const auto restore_button = [&]() -> testing::DomNode& {
    return one.get_text(".approval-actions > button", "Restore defaults");
  };
  two.click(two.get_text(".col-head > button", "Duplicate"));
  one.click(one.get_text(".topbar-right > button", "Restore defaults"));
  EXPECT_EQ(texts(one, ".modal-body .items > .item > span.item-label"),
            std::vector<std::string>{"Commit → PR"});
  one.click(one.get(".modal-head > .modal-close"));

  // The dialog already open when the other window saves.
  one.click(one.get_text(".topbar-right > button", "Restore defaults"));
  two.input(two.get("input.flow-name"), "Mine");
  one.click(restore_button());
  EXPECT_TRUE(one.has(".modal-backdrop"));
  EXPECT_EQ(texts(one, ".modal-body .items > .item > span.item-label"),
            std::vector<std::string>{"Mine"});
  EXPECT_EQ(flow::load_flow_book().size(), 3u);

  one.click(restore_button());
  EXPECT_FALSE(one.has(".modal-backdrop"));
  EXPECT_EQ(flow::load_flow_book(), flow::shipped_flows());
}

TEST_F(SetupTest, AFailedSaveIsShownUntilASaveWorks) {
  testing::TestApp app(setup());
  app.scheduler().set_inline_jobs(true);  // each save done as it is asked
  EXPECT_FALSE(app.has(".pr-list-error"));
  testing::BlockedConfigDir blocked;
  app.input(app.get("input.flow-name"), "Commit it");
  EXPECT_EQ(texts(app, ".screen > .pr-list-error"),
            std::vector<std::string>{testing::BlockedConfigDir::error("flows.toml")});
  // The edit stays on screen; deleting every flow still says it.
  EXPECT_EQ(texts(app, ".sidebar-row-on .sidebar-label"), std::vector<std::string>{"Commit it"});
  app.click(app.get_text(".col-head > button", "Delete flow"));
  app.click(app.get_text(".col-head > button", "Delete flow"));
  EXPECT_TRUE(app.has(".placeholder"));
  EXPECT_EQ(texts(app, ".screen > .pr-list-error"),
            std::vector<std::string>{testing::BlockedConfigDir::error("flows.toml")});

  blocked.lift();
  app.click(app.get_text(".sidebar-foot > button", "New flow"));
  EXPECT_FALSE(app.has(".pr-list-error"));
  EXPECT_EQ(flow::load_flow_book(), (std::vector<FlowDef>{FlowDef{"new_flow", "New flow", {}}}));
}

// Edits made while another copy holds flows.toml's lock show at once, and
// the window never waits for the lock; the save that then waits for it
// takes every edit made meanwhile, in order, onto the file as the other
// copy left it.
TEST_F(SetupTest, EditsMadeWhileTheFileIsLockedLandInOrder) {
  ASSERT_TRUE(flow::save_flow_book(flow::shipped_flows()).ok());
  std::vector<FlowDef> theirs = flow::shipped_flows();
  theirs[1].label = "Theirs";
  testing::LockHeldElsewhere other(flow::serialize_flow_book(theirs).value());
  testing::TestApp app(setup());
  app.scheduler().run_all_jobs();  // layout.json
  const auto rename = [&](std::string_view label) { app.input(app.get("input.flow-name"), label); };

  rename("A");
  app.click(app.get_text(".sidebar-foot > button", "New flow"));
  rename("B1");
  rename("B2");
  ASSERT_TRUE(other.held()) << "the window waited for the other copy's lock";
  EXPECT_EQ(texts(app, ".sidebar-label"), (std::vector<std::string>{"A", "Review → Merge", "B2"}));

  // The save waits for the lock on a worker while the window edits on.
  std::thread worker([&] { app.scheduler().run_job_alone(); });
  app.click(app.get_text(".col-head > button", "Duplicate"));
  rename("C");
  EXPECT_TRUE(other.held());
  other.release();
  worker.join();
  app.scheduler().run_all_jobs();
  app.settle();  // the outcome the worker posted

  std::vector<FlowDef> expected = theirs;
  expected[0].label = "A";
  expected.push_back(FlowDef{"new_flow", "B2", {}});
  expected.push_back(FlowDef{"new_flow_copy", "C", {}});
  EXPECT_EQ(flow::load_flow_book(), expected);
  EXPECT_EQ(texts(app, ".sidebar-label"), (std::vector<std::string>{"A", "Theirs", "B2", "C"}));
  EXPECT_EQ(texts(app, ".sidebar-row-on .sidebar-label"), std::vector<std::string>{"C"});
  EXPECT_FALSE(app.has(".pr-list-error"));
}

// A save that fails on the pool is said on the screen once it has failed;
// the edits stay, and the next save that works takes them all. Keystrokes
// made while the save waits for another copy's lock wait as one save, and a
// quit after the save that works names nothing of the flows as unsaved.
TEST_F(SetupTest, ASaveThatFailsOnThePoolIsShown) {
  ASSERT_TRUE(flow::save_flow_book(flow::shipped_flows()).ok());
  testing::LockHeldElsewhere other;
  testing::TestApp app(setup());
  app.scheduler().run_all_jobs();  // layout.json
  std::string typed;
  for (const char c : std::string("Commit it")) {
    typed += c;
    app.input(app.get("input.flow-name"), typed);
  }
  ASSERT_TRUE(other.held()) << "the window waited for the other copy's lock";
  EXPECT_EQ(app.scheduler().pending_jobs(), 1u);
  EXPECT_FALSE(app.has(".pr-list-error"));  // nothing tried yet

  testing::BlockedConfigDir blocked;
  other.release();
  app.scheduler().run_all_jobs();
  app.settle();
  EXPECT_EQ(texts(app, ".screen > .pr-list-error"),
            std::vector<std::string>{testing::BlockedConfigDir::error("flows.toml")});
  EXPECT_EQ(texts(app, ".sidebar-row-on .sidebar-label"), std::vector<std::string>{"Commit it"});
  EXPECT_NE(unsaved_changes_report().find(
                "  the flows: " + testing::BlockedConfigDir::error("flows.toml") + "\n"),
            std::string::npos)
      << unsaved_changes_report();

  blocked.lift();
  app.input(app.get("input.flow-name"), "Commit it now");
  app.scheduler().run_all_jobs();
  app.settle();
  EXPECT_FALSE(app.has(".pr-list-error"));
  EXPECT_EQ(unsaved_changes_report().find("  the flows:"), std::string::npos)
      << unsaved_changes_report();
  std::vector<FlowDef> expected = flow::shipped_flows();
  expected[0].label = "Commit it now";
  EXPECT_EQ(flow::load_flow_book(), expected);
}

// Closed while its saves wait for another copy's lock, the screen goes at
// once, and its last edit still reaches the file.
TEST_F(SetupTest, ClosingWhileASaveWaitsKeepsTheLastEdit) {
  ASSERT_TRUE(flow::save_flow_book(flow::shipped_flows()).ok());
  testing::LockHeldElsewhere other;
  runtime::Signal<bool> shown(true);
  testing::TestApp app(runtime::component(Host, HostProps{shown}));
  app.scheduler().run_all_jobs();  // layout.json
  app.input(app.get("input.flow-name"), "Commit");
  app.input(app.get("input.flow-name"), "Commit it");
  shown.set(false);
  app.settle();
  EXPECT_FALSE(app.has(".screen"));
  ASSERT_TRUE(other.held()) << "the window waited for the other copy's lock";

  other.release();
  app.scheduler().run_all_jobs();
  std::vector<FlowDef> expected = flow::shipped_flows();
  expected[0].label = "Commit it";
  EXPECT_EQ(flow::load_flow_book(), expected);
}

TEST_F(SetupTest, DeletingEveryFlowShowsNoFlowSelected) {
  testing::TestApp app(setup());
  app.click(app.get_text(".col-head > button", "Delete flow"));
  app.click(app.get_text(".col-head > button", "Delete flow"));
  EXPECT_EQ(app.get(".body > .placeholder > .placeholder-title").text(), "No flow selected");
  EXPECT_FALSE(app.has(".editor-col"));
  EXPECT_FALSE(app.has(".dag-col"));
  EXPECT_EQ(app.dom().query_all(".body > .divider").size(), 1u);
}

TEST_F(SetupTest, ProblemsAreCountedInTheRowAndListed) {
  auto flows = flow::shipped_flows();
  FlowDef broken{"broken", "Broken", {flow::node_def_new("a", "preflight")}};
  broken.node.push_back(flow::node_def_new("b", "deploy"));  // an unknown step
  broken.node.back().deps = {"a"};
  broken.node.push_back(flow::node_def_new("c", "run_script"));
  broken.node.back().deps = {"a"};  // and no command
  flows[1] = broken;
  EXPECT_TRUE(flow::save_flow_book(flows).ok());
  testing::TestApp app(setup());
  auto rows = app.dom().query_all(".sidebar-row");
  EXPECT_EQ(rows[1]->children[0]->class_name(), "dot dot-failed");
  EXPECT_EQ(rows[1]->children[2]->class_name(), "sidebar-note status-failed");
  EXPECT_EQ(rows[1]->children[2]->text(), "2");
  app.click(*rows[1]);
  EXPECT_EQ(app.get(".problems > .problems-head").text(),
            "2 problem(s) — this flow will not be offered to run");
  EXPECT_EQ(texts(app, ".problems > .problem"),
            (std::vector<std::string>{"`b` uses the step `deploy`, which does not exist.",
                                      "`c` needs its command filled in before it can run."}));

  // The broken node opens like any other, with the notice and no settings.
  open_node(app, "deploy");
  EXPECT_EQ(app.get(".editor > .probe.probe-bad").text(),
            "`deploy` is not a step this build knows.");
  EXPECT_FALSE(app.has(".editor textarea"));
  EXPECT_FALSE(app.get(".editor > label.item > input").checked);
}

TEST_F(SetupTest, CatalogueAndStepEditorShareTheColumn) {
  testing::TestApp app(setup());
  app.scheduler().set_inline_jobs(true);  // each save done as it is asked
  app.click(app.get_text(".editor-col button", "Add a step"));
  EXPECT_EQ(app.get(".editor > .editor-head > span").text(), "Add a step");
  EXPECT_EQ(app.get(".editor > p.field-note").text(),
            "A step is a function in the binary; a flow decides which ones run and in what order. "
            "New steps arrive with the app, not from here.");
  EXPECT_EQ(app.dom().query_all(".catalogue > .cat-item").size(), 16u);

  // A click on the diagram closes the catalogue and opens that node.
  open_node(app, "Push branch");
  EXPECT_FALSE(app.has(".catalogue"));
  EXPECT_EQ(app.get(".editor > .editor-head > span").text(), "push");
  EXPECT_EQ(app.get("g.dag-node-on .dag-title").text(), "Push branch");

  // Opened from the step editor, the catalogue adds after that step.
  app.click(app.get_text(".editor .remedy-actions > button", "Add a step"));
  app.click(app.get_text(".catalogue .cat-title", "Run a script"));  // bubbles to the item
  EXPECT_EQ(app.get(".editor > .editor-head > span").text(), "run_script");
  auto saved = flow::load_flow_book();
  EXPECT_EQ(saved[0].node.back().deps, std::vector<std::string>{"push"});

  // The catalogue's × goes back to the step.
  app.click(app.get_text(".editor .remedy-actions > button", "Add a step"));
  app.click(app.get(".editor-head > button.modal-close"));
  EXPECT_EQ(app.get(".editor > .editor-head > span").text(), "run_script");

  // Remove: the node goes, the placeholder comes back.
  app.click(app.get_text(".editor-head > button", "Remove"));
  EXPECT_TRUE(app.has(".editor-col .detail-empty"));
  EXPECT_EQ(flow::load_flow_book()[0].node.size(), 7u);
}

TEST_F(SetupTest, AnOpenedStepIsBroughtIntoViewOnce) {
  testing::TestApp app(setup());
  app.click(app.get_text(".editor-col button", "Add a step"));
  std::size_t from = app.window().commits.size();
  app.click(app.get_text(".catalogue .cat-title", "Run on a server"));
  EXPECT_EQ(testing::reveals_sent(app, from), std::vector<std::string>{"run_remote"});
  EXPECT_EQ(app.get(".editor-col > .editor").attr("data-reveal"), "run_remote");

  // Edits re-render the editor and scroll nothing.
  from = app.window().commits.size();
  app.input(*app.dom().query_all(".editor > label.field input")[0], "Deploy");
  app.input(app.get(".editor .field-grow"), "web1");
  EXPECT_EQ(testing::reveals_sent(app, from), std::vector<std::string>{});

  open_node(app, "Push branch");
  open_node(app, "Deploy");
  EXPECT_EQ(testing::reveals_sent(app, from), (std::vector<std::string>{"push", "run_remote"}));
}

TEST_F(SetupTest, DividersClampAndSaveOnlyWhenTheDragEnds) {
  struct Case {
    int divider;  // 0: right of the flow list, 1: left of the editor
    double dx;
    const char* column;
    std::string width;
  };
  const Case cases[] = {
      {0, 1000, "div.sidebar", "width: 480px;"},    {0, -1000, "div.sidebar", "width: 150px;"},
      {1, 1000, "div.editor-col", "width: 220px;"}, {1, -1000, "div.editor-col", "width: 640px;"},
      {0, 10.5, "div.sidebar", "width: 234.5px;"},  {1, 30, "div.editor-col", "width: 300px;"},
  };
  for (const auto& c : cases) {
    fs::remove_all(services::config_dir());
    testing::TestApp app(setup());
    drag(app, c.divider, 500, 500 + c.dx);
    EXPECT_EQ(app.get(c.column).attr("style"), c.width) << c.dx;
    EXPECT_EQ(app.get("div.body").class_name(), "body body-dragging");
    EXPECT_FALSE(fs::exists(services::config_dir() / "layout.json"));
    app.fire(app.get("div.body"), Event{.type = "mouseup", .client_x = 500 + c.dx});
    EXPECT_EQ(app.get("div.body").class_name(), "body");
    app.scheduler().run_all_jobs();  // saved on the pool
    const services::Layout saved = services::load_layout();
    EXPECT_EQ(base::format("width: {}px;",
                           runtime::number_text(c.divider == 0 ? saved.sidebar : saved.middle)),
              c.width);
  }
}

TEST_F(SetupTest, PointerEventsWithoutAPressWriteNothing) {
  services::save_layout({300, 400});
  testing::TestApp app(setup());
  // layout.json is read on the pool: the screen does not wait for it.
  EXPECT_EQ(app.get("div.sidebar").attr("style"), "width: 224px;");
  app.scheduler().run_all_jobs();
  EXPECT_EQ(app.get("div.sidebar").attr("style"), "width: 300px;");
  EXPECT_EQ(app.get("div.editor-col").attr("style"), "width: 400px;");
  fs::remove(services::config_dir() / "layout.json");
  for (const char* type : {"mousemove", "mouseup", "mouseleave"}) {
    app.fire(app.get("div.body"), Event{.type = type, .client_x = 900});
  }
  app.scheduler().run_all_jobs();
  EXPECT_EQ(app.get("div.sidebar").attr("style"), "width: 300px;");
  EXPECT_FALSE(fs::exists(services::config_dir() / "layout.json"));

  // Leaving the body ends a drag like a mouse-up.
  drag(app, 0, 100, 150);
  app.fire(app.get("div.body"), Event{.type = "mouseleave", .client_x = 150});
  app.scheduler().run_all_jobs();
  EXPECT_EQ(services::load_layout(), (services::Layout{350, 400}));
  app.fire(app.get("div.body"), Event{.type = "mousemove", .client_x = 400});
  EXPECT_EQ(app.get("div.sidebar").attr("style"), "width: 350px;");
}

// The widths are saved on the pool: the window does not wait while another
// copy holds layout.json's lock.
TEST_F(SetupTest, ADragsEndSavesTheWidthsOnThePool) {
  testing::LockHeldElsewhere other({}, "layout.json");
  testing::TestApp app(setup());
  app.scheduler().run_all_jobs();  // layout.json
  drag(app, 0, 100, 150);
  app.fire(app.get("div.body"), Event{.type = "mouseup", .client_x = 150});
  EXPECT_EQ(app.get("div.body").class_name(), "body");
  ASSERT_TRUE(other.held()) << "the window waited for the other copy's lock";
  other.release();
  app.scheduler().run_all_jobs();
  EXPECT_EQ(services::load_layout(), (services::Layout{274, 330}));
}

TEST(LostFlowLabels, WhatRestoringWouldDropOrChange) {
  const auto shipped = flow::shipped_flows();
  auto gated_false = shipped;
  gated_false[0].node[1].gated = false;
  auto relabelled = shipped;
  relabelled[1].label = "Merge it";
  auto reordered = shipped;
  std::swap(reordered[0].node[0], reordered[0].node[1]);
  auto with_copy = shipped;
  flow::duplicate_flow(with_copy, "commit_and_pr");
  auto with_config = shipped;
  with_config[1].node[0].config["x"] = "";

  struct Case {
    const char* name;
    std::vector<FlowDef> flows;
    std::vector<std::string> lost;
  };
  const Case cases[] = {
      {"unchanged", shipped, {}},
      {"gated absent to false", gated_false, {"Commit → PR"}},
      {"relabelled", relabelled, {"Merge it"}},
      {"nodes reordered", reordered, {"Commit → PR"}},
      {"a copy", with_copy, {"Commit → PR"}},
      {"an empty setting", with_config, {"Review → Merge"}},
      {"only one shipped flow left", {shipped[1]}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(lost_flow_labels(c.flows, shipped), c.lost) << c.name;
}

TEST_F(SetupTest, RestoreDialogListsWhatIsLost) {
  testing::TestApp app(setup());
  app.click(app.get_text(".topbar-right > button", "Restore defaults"));
  EXPECT_EQ(app.get(".modal-backdrop > .modal > .modal-head > span").text(),
            "Restore the shipped flows?");
  EXPECT_EQ(app.get(".modal-body > p.field-note").text(),
            "Nothing has been changed — restoring will leave the flows exactly as they are.");
  EXPECT_FALSE(app.has(".modal-body .items"));

  // Clicks inside stay inside; the backdrop, × and Cancel close.
  app.click(app.get(".modal-body"));
  EXPECT_TRUE(app.has(".modal-backdrop"));
  const std::function<testing::DomNode&()> closers[] = {
      [&]() -> testing::DomNode& { return app.get(".modal-backdrop"); },
      [&]() -> testing::DomNode& { return app.get(".modal-head > .modal-close"); },
      [&]() -> testing::DomNode& { return app.get_text(".approval-actions > button", "Cancel"); },
  };
  for (const auto& closer : closers) {
    app.click(closer());
    EXPECT_FALSE(app.has(".modal-backdrop"));
    app.click(app.get_text(".topbar-right > button", "Restore defaults"));
  }
  app.click(app.get(".modal-backdrop"));
  app.click(app.get_text(".col-head > button", "Duplicate"));
  open_node(app, "Preflight");
  app.click(app.get_text(".topbar-right > button", "Restore defaults"));
  EXPECT_EQ(app.get(".modal-body > .probe.probe-bad").text(),
            "This replaces every flow with the two shipped ones. 1 flow(s) will be lost, and "
            "there is no undo.");
  EXPECT_EQ(texts(app, ".modal-body > .items > .item"),
            std::vector<std::string>{"lostCommit → PR"});
  EXPECT_EQ(app.get(".modal-body .items > .item > span").class_name(), "item-note note-deleted");
  EXPECT_EQ(app.get(".modal-body .items > .item > span.item-label").text(), "Commit → PR");

  app.click(app.get_text(".approval-actions > button", "Restore defaults"));
  EXPECT_FALSE(app.has(".modal-backdrop"));
  EXPECT_EQ(texts(app, ".sidebar-label"),
            (std::vector<std::string>{"Commit → PR", "Review → Merge"}));
  EXPECT_EQ(app.get(".sidebar-row-on .sidebar-label").text(), "Commit → PR");
  EXPECT_TRUE(app.has(".editor-col .detail-empty"));
  EXPECT_EQ(flow::load_flow_book(), flow::shipped_flows());
}

// The Welcome screen opens the flow editor in its place and the model
// settings over itself.
TEST_F(SetupTest, WelcomeOpensSetupAndTheSettingsPanel) {
  WelcomeProps props{runtime::Signal<services::LlmConfig>(services::LlmConfig{}),
                     runtime::Signal<bool>(true), runtime::Signal<bool>(false)};
  testing::TestApp app(runtime::component(Welcome, props));
  app.click(app.get_text(".welcome-actions > button", "Setup"));
  EXPECT_FALSE(app.has(".welcome"));
  EXPECT_EQ(app.get(".topbar-brand").text(), "Setup");
  app.click(app.get_text(".topbar-right > button", "Done"));
  EXPECT_TRUE(app.has(".welcome"));
  EXPECT_FALSE(app.has(".topbar"));

  app.click(app.get_text(".welcome-actions > button", "Model: qwen2.5-coder:14b"));
  EXPECT_EQ(app.get(".modal-head > span").text(), "Model provider");
  app.scheduler().run_all_jobs();  // settings.json read on the pool
  app.click(app.get_text("button.seg", "DeepSeek (remote)"));
  EXPECT_TRUE(app.dom().query_text(".welcome-actions > button", "Model: deepseek-chat"));
  app.click(app.get(".modal-close"));
  app.scheduler().run_all_jobs();  // and written there
  EXPECT_FALSE(app.has(".modal-backdrop"));
  EXPECT_EQ(services::load_settings().kind, services::LlmKind::DeepSeek);
}

}  // namespace
}  // namespace quenlith::ui
