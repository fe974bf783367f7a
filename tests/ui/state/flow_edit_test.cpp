#include "ui/state/flow_edit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "fixtures/fixtures.h"
#include "flow/catalogue.h"
#include "flow/flowdef.h"
#include "services/store.h"

namespace quenlith::ui {
namespace {

namespace fs = std::filesystem;
using flow::FlowDef;
using flow::NodeDef;

const flow::StepSpec& step(std::string_view id) {
  const flow::StepSpec* spec = flow::step_kind_by_id(id);
  if (!spec) throw std::runtime_error("no step " + std::string(id));
  return *spec;
}

// Does the pool's work and the interface thread's at once, where it is
// asked for: each edit has saved, and been heard, when it returns.
class AtOnce : public runtime::Scheduler {
 public:
  void post(std::function<void()> fn) override { fn(); }
  void run_in_pool(std::function<void()> job, runtime::Lane) override { job(); }
  void post_after(runtime::Millis, std::function<void()> fn) override { fn(); }
};

// The Setup state as a mounted screen holds it, outside any component.
class FlowEditTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::remove_all(services::config_dir()); }

  static SetupState state_with(std::vector<FlowDef> flows, runtime::Scheduler& scheduler,
                               std::optional<std::string> seen = std::nullopt) {
    SetupState s;
    s.selected_flow.set(flows.empty() ? std::string() : flows.front().id);
    s.flow_book.set(std::move(flows));
    start_flow_saves(s, scheduler, std::move(seen));
    return s;
  }
  static SetupState state_with(std::vector<FlowDef> flows,
                               std::optional<std::string> seen = std::nullopt) {
    static AtOnce at_once;
    return state_with(std::move(flows), at_once, std::move(seen));
  }

  static std::vector<std::string> ids(const SetupState& s) {
    std::vector<std::string> out;
    for (const auto& f : s.flow_book.peek()) out.push_back(f.id);
    return out;
  }

  static const FlowDef& selected(const SetupState& s) {
    const FlowDef* f = flow::find_flow(s.flow_book.peek(), s.selected_flow.peek());
    if (!f) throw std::runtime_error("no selected flow");
    return *f;
  }

  static const NodeDef& node(const SetupState& s, std::string_view id) {
    for (const auto& n : selected(s).node) {
      if (n.id == id) return n;
    }
    throw std::runtime_error("no node " + std::string(id));
  }

  // What flows.toml holds now; the file is read back, not the state.
  static std::vector<FlowDef> on_disk() {
    auto text = flow::parse_flow_book(testing::read_file(flow::flow_book_path()));
    if (!text.ok()) throw std::runtime_error(text.error());
    return *text;
  }

  SetupState s = state_with(flow::shipped_flows());
};

TEST_F(FlowEditTest, NewFlowsAreNumberedAndSelected) {
  s.selected_step.set("scan");
  create_flow(s);
  EXPECT_EQ(ids(s), (std::vector<std::string>{"commit_and_pr", "review_and_merge", "new_flow"}));
  EXPECT_EQ(s.selected_flow.peek(), "new_flow");
  EXPECT_EQ(s.selected_step.peek(), "");
  create_flow(s);
  EXPECT_EQ(s.selected_flow.peek(), "new_flow_2");
  EXPECT_EQ(s.flow_book.peek()[3], (FlowDef{"new_flow_2", "New flow", {}}));
  EXPECT_EQ(s.flow_book.peek()[2].label, "New flow");
  EXPECT_EQ(on_disk(), s.flow_book.peek());
}

TEST_F(FlowEditTest, DuplicateAppendsACopyUnderAFreshId) {
  struct Case {
    std::string select;
    std::string expected;
  };
  const Case cases[] = {{"commit_and_pr", "commit_and_pr_copy"},
                        {"commit_and_pr", "commit_and_pr_copy_2"},
                        {"commit_and_pr_copy", "commit_and_pr_copy_copy"}};
  for (const auto& c : cases) {
    s.selected_flow.set(c.select);
    s.selected_step.set("scan");
    duplicate_selected_flow(s);
    EXPECT_EQ(s.flow_book.peek().back().id, c.expected);
    EXPECT_EQ(s.flow_book.peek().back().label, "Commit → PR");
    EXPECT_EQ(s.flow_book.peek().back().node, flow::shipped_flows()[0].node);
    EXPECT_EQ(s.selected_flow.peek(), c.expected);
    EXPECT_EQ(s.selected_step.peek(), "");
  }
  EXPECT_EQ(on_disk(), s.flow_book.peek());

  // Nothing selected: no copy, the selection stays, the list is still saved.
  fs::remove(flow::flow_book_path());
  s.selected_flow.set("gone");
  s.selected_step.set("scan");
  duplicate_selected_flow(s);
  EXPECT_EQ(s.flow_book.peek().size(), 5u);
  EXPECT_EQ(s.selected_flow.peek(), "gone");
  EXPECT_EQ(s.selected_step.peek(), "scan");
  EXPECT_EQ(on_disk(), s.flow_book.peek());
}

TEST_F(FlowEditTest, DeleteSelectsTheFirstRemainingFlow) {
  s.catalogue_open.set(true);
  s.selected_step.set("scan");
  delete_selected_flow(s);
  EXPECT_EQ(ids(s), (std::vector<std::string>{"review_and_merge"}));
  EXPECT_EQ(s.selected_flow.peek(), "review_and_merge");
  EXPECT_EQ(s.selected_step.peek(), "");
  EXPECT_TRUE(s.catalogue_open.peek());  // not this operation's to change

  delete_selected_flow(s);
  EXPECT_TRUE(s.flow_book.peek().empty());
  EXPECT_EQ(s.selected_flow.peek(), "");
  EXPECT_TRUE(on_disk().empty());
  // Loading such a file gives the shipped flows back.
  EXPECT_EQ(flow::load_flow_book(), flow::shipped_flows());
}

// A hand-written flows.toml in the application's own layout, holding two
// flows called f1 and, in the second, two steps called s: each delete or
// removal takes the one shown and leaves its twin, on disk too.
TEST_F(FlowEditTest, RepeatedIdsLoseOnlyTheItemActedOn) {
  FlowDef first{"f1", "First", {flow::node_def_new("a", "preflight")}};
  FlowDef second{"f1", "Second", {flow::node_def_new("s", "preflight")}};
  second.node.push_back(flow::node_def_new("s", "scan_changes"));
  second.node.push_back(flow::node_def_new("t", "draft_commit"));
  second.node.back().deps = {"s"};
  auto text = flow::serialize_flow_book({first, second});
  ASSERT_TRUE(text.ok());
  fs::create_directories(services::config_dir());
  testing::write_file(flow::flow_book_path(), *text);
  flow::FlowBookLoad loaded = flow::load_flow_book_noting();
  ASSERT_EQ(loaded.notice, "");
  s = state_with(loaded.flows, loaded.text);

  delete_selected_flow(s);
  EXPECT_EQ(s.flow_book.peek(), (std::vector<FlowDef>{second}));
  EXPECT_EQ(on_disk(), (std::vector<FlowDef>{second}));
  EXPECT_EQ(s.selected_flow.peek(), "f1");

  remove_step(s, "s");
  std::vector<NodeDef> left(second.node.begin() + 1, second.node.end());
  EXPECT_EQ(selected(s).node, left);  // `t` still runs after the `s` that is left
  EXPECT_EQ(on_disk().front().node, left);

  // The last of its name takes the dependencies on it along.
  remove_step(s, "s");
  ASSERT_EQ(selected(s).node.size(), 1u);
  EXPECT_EQ(selected(s).node.front().id, "t");
  EXPECT_TRUE(selected(s).node.front().deps.empty());
}

TEST_F(FlowEditTest, RenameChangesTheLabelOnly) {
  rename_flow(s, "");
  EXPECT_EQ(selected(s).label, "");
  rename_flow(s, "Ship it");
  EXPECT_EQ(selected(s).id, "commit_and_pr");
  EXPECT_EQ(selected(s).label, "Ship it");
  EXPECT_EQ(on_disk()[0].label, "Ship it");
}

TEST_F(FlowEditTest, AddStepRunsAfterTheOpenStepOrAfterEveryEnd) {
  s.selected_step.set("draft_commit");
  s.catalogue_open.set(true);
  s.test_result.set(NodeTestResult{"commit_and_pr", "draft_commit", std::string("web1 answered")});
  add_step(s, step("run_script"));
  EXPECT_EQ(node(s, "run_script").deps, (std::vector<std::string>{"draft_commit"}));
  EXPECT_EQ(node(s, "run_script").step, "run_script");
  EXPECT_FALSE(node(s, "run_script").gated.has_value());
  EXPECT_EQ(s.selected_step.peek(), "run_script");
  EXPECT_FALSE(s.catalogue_open.peek());
  EXPECT_FALSE(s.test_result.peek().has_value());

  select_flow(s, "commit_and_pr");  // clears the step selection
  add_step(s, step("run_script"));
  EXPECT_EQ(node(s, "run_script_2").deps, (std::vector<std::string>{"open_pr", "run_script"}));
  EXPECT_EQ(selected(s).node.back().id, "run_script_2");

  // The scan node is called "scan", so the step's own id is free.
  add_step(s, step("scan_changes"));
  EXPECT_EQ(s.selected_step.peek(), "scan_changes");
  EXPECT_EQ(on_disk(), s.flow_book.peek());
}

TEST_F(FlowEditTest, AddStepToAnEmptyFlowOrNoFlow) {
  create_flow(s);
  add_step(s, step("preflight"));
  EXPECT_EQ(node(s, "preflight").deps, std::vector<std::string>{});

  s.selected_flow.set("gone");
  s.selected_step.set("preflight");
  s.catalogue_open.set(true);
  add_step(s, step("preflight"));
  EXPECT_EQ(s.selected_step.peek(), "");
  EXPECT_FALSE(s.catalogue_open.peek());
  EXPECT_EQ(on_disk(), s.flow_book.peek());
}

TEST_F(FlowEditTest, RemoveStepDropsItFromEveryDependency) {
  s.selected_step.set("draft_commit");
  remove_step(s, "draft_commit");
  EXPECT_EQ(node(s, "commit").deps, std::vector<std::string>{});
  EXPECT_EQ(node(s, "draft_pr").deps, std::vector<std::string>{});
  EXPECT_EQ(node(s, "open_pr").deps, (std::vector<std::string>{"push", "draft_pr"}));
  EXPECT_EQ(selected(s).node.size(), 6u);
  EXPECT_EQ(s.selected_step.peek(), "");
  EXPECT_EQ(on_disk(), s.flow_book.peek());
}

TEST_F(FlowEditTest, ApprovalToggleStoresTheOppositeOfWhatWasShown) {
  EXPECT_TRUE(shown_approval(node(s, "push")));  // the catalogue's default
  toggle_step_gate(s, "push", shown_approval(node(s, "push")));
  EXPECT_EQ(node(s, "push").gated, std::optional<bool>(false));
  toggle_step_gate(s, "push", shown_approval(node(s, "push")));
  EXPECT_EQ(node(s, "push").gated, std::optional<bool>(true));
  EXPECT_EQ(on_disk()[0].node[5].gated, std::optional<bool>(true));

  NodeDef unknown = flow::node_def_new("x", "deploy");
  EXPECT_FALSE(shown_approval(unknown));
  unknown.gated = true;
  EXPECT_TRUE(shown_approval(unknown));
}

TEST_F(FlowEditTest, NodeEdits) {
  set_step_title(s, "scan", "Look");
  set_step_subtitle(s, "scan", "at the tree");
  EXPECT_EQ(node(s, "scan").title, "Look");
  EXPECT_EQ(node(s, "scan").subtitle, "at the tree");

  toggle_step_dep(s, "open_pr", "preflight", false);
  EXPECT_EQ(node(s, "open_pr").deps, (std::vector<std::string>{"push", "draft_pr", "preflight"}));
  toggle_step_dep(s, "open_pr", "push", true);
  EXPECT_EQ(node(s, "open_pr").deps, (std::vector<std::string>{"draft_pr", "preflight"}));

  // A required setting cleared stays as an empty value, and the flow then
  // has a problem for it.
  const auto missing_command = [&] {
    for (const auto& p : flow::validate_flow(selected(s))) {
      if (p.kind == flow::FlowProblem::Kind::MissingSetting && p.node == "run_script") return true;
    }
    return false;
  };
  add_step(s, step("run_script"));
  set_step_param(s, "run_script", "command", "make test");
  EXPECT_EQ(node(s, "run_script").config.at("command"), "make test");
  EXPECT_FALSE(missing_command());
  set_step_param(s, "run_script", "command", "");
  EXPECT_EQ(node(s, "run_script").config, (std::map<std::string, std::string>{{"command", ""}}));
  EXPECT_TRUE(missing_command());
  EXPECT_EQ(on_disk(), s.flow_book.peek());
}

// Written out, a text can grow past what the file may hold (a control
// character takes six bytes): such a text is refused as it is set, with the
// reason, and every later edit still saves a file that loads.
TEST_F(FlowEditTest, ATextTheFileCouldNotHoldIsRefusedWhereItIsSet) {
  add_step(s, step("run_script"));
  set_step_param(s, "run_script", "command", "make test");
  const std::vector<FlowDef> before = s.flow_book.peek();
  const std::string saved = testing::read_file(flow::flow_book_path());

  set_step_param(s, "run_script", "stdin", std::string(std::size_t{6} << 20, '\x01'));

  EXPECT_EQ(s.save_error.peek(),
            "This change was not made: written out, the flows would take 36.0 MB, more than the "
            "32 MB flows.toml may hold.");
  EXPECT_EQ(s.flow_book.peek(), before);
  EXPECT_EQ(testing::read_file(flow::flow_book_path()), saved);

  set_step_param(s, "run_script", "stdin", "yes\n");
  EXPECT_EQ(s.save_error.peek(), std::nullopt);
  EXPECT_EQ(node(s, "run_script").config.at("stdin"), "yes\n");
  EXPECT_EQ(flow::load_flow_book(), s.flow_book.peek());
}

TEST_F(FlowEditTest, EditsOfMissingNodesOrFlowsChangeNothingButStillSave) {
  const auto before = s.flow_book.peek();
  set_step_title(s, "nope", "x");
  toggle_step_dep(s, "nope", "scan", false);
  s.selected_flow.set("gone");
  rename_flow(s, "x");
  EXPECT_EQ(s.flow_book.peek(), before);
  EXPECT_EQ(on_disk(), before);
}

TEST_F(FlowEditTest, EditsActOnTheFirstOfRepeatedIds) {
  auto flows = flow::shipped_flows();
  flows[0].node.push_back(flow::node_def_new("scan", "scan_changes"));
  s = state_with(flows);
  set_step_title(s, "scan", "First");
  EXPECT_EQ(selected(s).node[1].title, "First");
  EXPECT_EQ(selected(s).node.back().title, "");
  remove_step(s, "scan");  // the first goes, its twin stays
  EXPECT_EQ(selected(s).node.back().id, "scan");
  EXPECT_EQ(std::count_if(selected(s).node.begin(), selected(s).node.end(),
                          [](const NodeDef& n) { return n.id == "scan"; }),
            1);
}

TEST_F(FlowEditTest, SelectionOperations) {
  s.catalogue_open.set(true);
  s.test_result.set(NodeTestResult{"commit_and_pr", "push", base::err("could not reach x")});
  select_step(s, "push");
  EXPECT_EQ(s.selected_step.peek(), "push");
  EXPECT_FALSE(s.catalogue_open.peek());
  EXPECT_FALSE(s.test_result.peek().has_value());

  s.catalogue_open.set(true);
  select_flow(s, "review_and_merge");
  EXPECT_EQ(s.selected_flow.peek(), "review_and_merge");
  EXPECT_EQ(s.selected_step.peek(), "");
  EXPECT_TRUE(s.catalogue_open.peek());
  EXPECT_FALSE(fs::exists(flow::flow_book_path()));  // selecting saves nothing
}

TEST_F(FlowEditTest, RestoreReplacesEveryFlow) {
  create_flow(s);
  s.selected_step.set("x");
  s.confirm_restore.set(true);
  restore_shipped_flows(s);
  EXPECT_EQ(s.flow_book.peek(), flow::shipped_flows());
  EXPECT_EQ(s.selected_flow.peek(), "commit_and_pr");
  EXPECT_EQ(s.selected_step.peek(), "");
  EXPECT_FALSE(s.confirm_restore.peek());
  EXPECT_EQ(on_disk(), flow::shipped_flows());
}

// Two windows' states on one configuration folder, both loaded before either
// saved. Whatever the second window changes in "Review → Merge", the first
// window's rename of "Commit → PR" stays, and the second shows what the
// file holds; the first window's next edit keeps the second's change.
TEST_F(FlowEditTest, EveryChangeKeepsAnotherWindowsSave) {
  using Change = std::function<void(const SetupState&)>;
  const std::vector<std::pair<const char*, Change>> changes = {
      {"new flow", create_flow},
      {"duplicate", duplicate_selected_flow},
      {"delete", delete_selected_flow},
      {"rename", [](const SetupState& w) { rename_flow(w, "Theirs"); }},
      {"add a step", [](const SetupState& w) { add_step(w, step("run_script")); }},
      {"remove a step", [](const SetupState& w) { remove_step(w, "merge"); }},
      {"title", [](const SetupState& w) { set_step_title(w, "merge", "Theirs"); }},
      {"subtitle", [](const SetupState& w) { set_step_subtitle(w, "merge", "Theirs"); }},
      {"approval", [](const SetupState& w) { toggle_step_gate(w, "merge", true); }},
      {"dependency", [](const SetupState& w) { toggle_step_dep(w, "merge", "preflight", false); }},
      {"setting", [](const SetupState& w) { set_step_param(w, "merge", "x", "Theirs"); }},
  };
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    fs::remove_all(services::config_dir());
    const SetupState one = state_with(flow::shipped_flows());
    const SetupState two = state_with(flow::shipped_flows());
    two.selected_flow.set("review_and_merge");

    rename_flow(one, "Mine");
    change(two);
    const std::vector<FlowDef> theirs = on_disk();
    EXPECT_EQ(theirs[0].label, "Mine");
    EXPECT_EQ(two.flow_book.peek(), theirs);

    rename_flow(one, "Mine again");
    std::vector<FlowDef> both = theirs;
    both[0].label = "Mine again";
    EXPECT_EQ(on_disk(), both);
    EXPECT_EQ(one.flow_book.peek(), both);
  }
}

// Two copies of the application edit the flows at once, 60 new flows
// each, named as they go: beside each other and in pid namespaces of their
// own (two containers, both pid 1). Every save works, and flows.toml holds
// every flow either one made, under the name it gave it.
TEST_F(FlowEditTest, TwoCopiesEditingAtOnceKeepEveryFlow) {
  constexpr int kFlows = 60;
  const auto work = [](const std::string& who) {
    return [who](testing::CopyTally& tally) {
      const SetupState w = state_with(flow::load_flow_book());
      for (int i = 0; i < kFlows; ++i) {
        create_flow(w);
        tally.saw(!w.save_error.peek(), w.save_error.peek().value_or(""));
        rename_flow(w, who + std::to_string(i));
        tally.saw(!w.save_error.peek(), w.save_error.peek().value_or(""));
      }
    };
  };
  using testing::PidSpace;
  for (const PidSpace space : {PidSpace::Shared, PidSpace::OwnFirst}) {
    SCOPED_TRACE(static_cast<int>(space));
    fs::remove_all(services::config_dir());
    std::string why;
    const auto tallies = testing::run_copies({{space, work("a")}, {space, work("b")}}, &why);
    if (!tallies) GTEST_SKIP() << "pid namespaces of their own are not permitted here: " << why;
    for (const testing::CopyTally& t : *tallies) {
      EXPECT_EQ(t.attempted, 2 * kFlows);
      EXPECT_EQ(t.ok, t.attempted) << t.failures;
    }
    std::vector<std::string> labels;
    for (const FlowDef& f : on_disk()) labels.push_back(f.label);
    std::vector<std::string> expected = {"Commit → PR", "Review → Merge"};
    for (const char* who : {"a", "b"}) {
      for (int i = 0; i < kFlows; ++i) expected.push_back(who + std::to_string(i));
    }
    std::sort(labels.begin(), labels.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(labels, expected);
  }
}

// A "Runs after" box ticked in a window that still shows an older copy adds
// nothing that the file as it is now would refuse: a node another window
// removed, or one that another window's tick turned into a loop.
TEST_F(FlowEditTest, ATickThatNoLongerFitsAddsNothing) {
  std::vector<FlowDef> flows = {
      FlowDef{"f",
              "F",
              {flow::node_def_new("a", "preflight"), flow::node_def_new("b", "preflight"),
               flow::node_def_new("c", "preflight")}}};
  const SetupState one = state_with(flows);
  const SetupState two = state_with(flows);
  toggle_step_dep(one, "b", "a", false);
  remove_step(one, "c");
  toggle_step_dep(two, "a", "b", false);
  toggle_step_dep(two, "a", "c", false);
  const std::vector<FlowDef> saved = on_disk();
  ASSERT_EQ(saved[0].node.size(), 2u);
  EXPECT_EQ(saved[0].node[0].deps, std::vector<std::string>{});
  EXPECT_EQ(saved[0].node[1].deps, std::vector<std::string>{"a"});
  EXPECT_EQ(two.flow_book.peek(), saved);
}

}  // namespace
}  // namespace quenlith::ui
