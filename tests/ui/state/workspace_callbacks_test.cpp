/*
 * Tests the workspace callbacks that change what is selected and shown: choosing a repository,
 * reloading the flow book after setup, closing dialogs, and deleting or pushing branches. Each
 * test builds a RunHarness whose scheduler runs queued work only when told, so a test can check
 * the state both before and after the pool does its part. select_repo is driven by a table pairing
 * a book, the runs and a prior selection with the selection it should leave, and the branch test
 * starts two tasks side by side to see how they share busy_branch.
 */
#include "ui/state/workspace_callbacks.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fixtures/fixtures.h"
#include "flow/flowdef.h"
#include "services/store.h"
#include "ui/run_harness.h"

namespace quenlith::ui {
namespace {

using flow::NodeStatus;
using flow::RunKey;

// A run marked started, with a record for each given node holding its status.
flow::RunState started_run(std::map<std::string, NodeStatus> statuses) {
  flow::RunState r;
  r.started = true;
  for (const auto& [id, s] : statuses) r.nodes[id].status = s;
  return r;
}

// The four selected values as one comparable value; the repository is optional.
struct Selection {
  std::optional<std::string> repo;
  std::string flow, node, pr;
  bool operator==(const Selection&) const = default;
};

Selection selection(const WorkspaceState& ws) {
  return {ws.selected_repo.peek(), ws.selected_flow.peek(), ws.selected_node.peek(),
          ws.selected_pr.peek()};
}

TEST(SelectRepo, ShowsWhatWantsAttention) {
  flow::FlowDef broken{.id = "broken", .label = "Broken", .node = {}};
  struct Case {
    const char* name;
    std::vector<flow::FlowDef> book;
    Runs runs;
    Selection before, after;
  };
  const std::string repo = "/r/a";
  const auto shipped = flow::shipped_flows();
  // In the first case the awaiting run in /r/b belongs to another repository and this repository's
  // commit run is only running, so the review run waiting at merge is chosen, with pull request
  // 12.
  const Case cases[] = {
      {"a review run waiting for approval wins over the selected flow",
       shipped,
       {{RunKey{"/r/b", "commit_and_pr", ""}, started_run({{"scan", NodeStatus::Awaiting}})},
        {RunKey{repo, "commit_and_pr", ""}, started_run({{"scan", NodeStatus::Running}})},
        {RunKey{repo, "review_and_merge", "12"},
         started_run({{"preflight", NodeStatus::Done}, {"merge", NodeStatus::Awaiting}})}},
       {std::nullopt, "commit_and_pr", "push", ""},
       {repo, "review_and_merge", "merge", "12"}},
      {"without runs: the first runnable flow and its entry node",
       {broken, shipped[1], shipped[0]},
       {},
       {"/r/b", "commit_and_pr", "commit", "7"},
       {repo, "review_and_merge", "preflight", ""}},
      {"no runnable flow keeps the flow and clears node and pull request",
       {broken},
       {},
       {std::nullopt, "broken", "x", "7"},
       {repo, "broken", "", ""}},
  };
  for (const auto& c : cases) {
    testing::RunHarness h(c.book);
    // broken has no nodes, so in the second case it is passed over for the next flow in book
    // order, review_and_merge, whose entry node preflight is chosen and the pull request cleared.
    h.ws.runs.set(c.runs);
    h.ws.selected_repo.set(c.before.repo);
    h.ws.selected_flow.set(c.before.flow);
    h.ws.selected_node.set(c.before.node);
    h.ws.selected_pr.set(c.before.pr);
    select_repo(h.ws, repo);
    EXPECT_EQ(selection(h.ws), c.after) << c.name;
  }
}

TEST(ReloadFlows, ReadsTheEditedBookThenClosesSetupKeepingTheSelection) {
  // Starts with no config directory so the book read back is only what this test saves.
  std::filesystem::remove_all(services::config_dir());
  testing::RunHarness h(flow::shipped_flows());
  h.ws.show_setup.set(true);
  h.ws.selected_flow.set("gone");
  h.ws.selected_node.set("n");

  auto edited = flow::shipped_flows();
  edited[0].label = "Commit it";
  // A renamed first flow and a dropped last one make the edited book differ from the shipped one.
  edited.pop_back();
  EXPECT_TRUE(flow::save_flow_book(edited).ok());
  reload_flows(h.ws);
  h.scheduler.run_ready();
  h.scheduler.run_all_jobs();  // read on the pool
  EXPECT_EQ(h.ws.flow_book.peek(), edited);
  EXPECT_FALSE(h.ws.show_setup.peek());
  // The selection is kept even though the flow gone is in neither book.
  EXPECT_EQ(h.ws.selected_flow.peek(), "gone");
  EXPECT_EQ(h.ws.selected_node.peek(), "n");

  h.ws.show_setup.set(true);
  reload_flows(h.ws);  // closed without edits: the same book again
  h.scheduler.run_ready();
  h.scheduler.run_all_jobs();
  EXPECT_EQ(h.ws.flow_book.peek(), edited);
  EXPECT_FALSE(h.ws.show_setup.peek());
}

TEST(CloseCallbacks, ClearWhatOpenedTheirDialog) {
  testing::RunHarness h({});
  h.ws.show_settings.set(true);
  h.ws.branches_repo.set("/r/a");
  close_settings(h.ws);
  close_branches(h.ws);
  EXPECT_FALSE(h.ws.show_settings.peek());
  EXPECT_EQ(h.ws.branches_repo.peek(), std::nullopt);
}

TEST(BranchCallbacks, TwoTasksSideBySideShareTheBusySlot) {
  testing::TestRepo repo;
  repo.checkout_new("old");
  repo.checkout("main");
  repo.checkout_new("feature");
  repo.commit_file("f.txt", "f\n", "feat: f");
  repo.checkout("main");
  testing::RunHarness h({});
  h.ws.branches_repo.set(repo.path_text());
  const BranchTarget target{repo.path_text(), "main", services::Forge::no_remote()};

  // Both tasks start before either job runs; busy_branch shows the later one, feature.
  delete_branch(h.ws, target, "old", true);
  push_and_open_pr(h.ws, target, "feature");
  EXPECT_EQ(h.ws.busy_branch.peek(), "feature");
  h.scheduler.run_ready();
  ASSERT_EQ(h.scheduler.pending_jobs(), 2u);  // the delete, and the push

  h.scheduler.run_next_job();  // the delete ends first and clears the slot
  // The delete's end clears busy_branch though the push still waits: both tasks share one slot,
  // and the list starts reloading.
  EXPECT_EQ(h.ws.busy_branch.peek(), std::nullopt);
  EXPECT_EQ(h.ws.branch_error.peek(), std::nullopt);
  EXPECT_TRUE(std::holds_alternative<BranchListLoading>(h.ws.branch_list.peek()));

  h.scheduler.run_all_jobs();
  // No forge to open a pull request on: pushed, then refused.
  EXPECT_EQ(repo.origin_git({"rev-parse", "refs/heads/feature"}),
            repo.git({"rev-parse", "feature"}));
  ASSERT_TRUE(h.ws.branch_error.peek().has_value());
  EXPECT_TRUE(h.ws.branch_error.peek()->starts_with("Couldn't open a pull request for feature: "))
      << *h.ws.branch_error.peek();
  const auto* rows = std::get_if<std::vector<services::BranchRow>>(&h.ws.branch_list.peek());
  ASSERT_NE(rows, nullptr);
  std::vector<std::string> names;
  for (const auto& r : *rows) names.push_back(r.name);
  EXPECT_EQ(names, (std::vector<std::string>{"feature", "main"}));
}

}  // namespace
}  // namespace quenlith::ui
