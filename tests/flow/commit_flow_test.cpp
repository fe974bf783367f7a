// The shipped "Commit → PR" flow from the scan to the opened pull request,
// node by node through run_step, on a real repository with a local origin
// and a fake gh. Preflight and the two model drafts are stood in for by the
// artifacts they would have written.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.h"
#include "fixtures/fixtures.h"
#include "flow/executor.h"
#include "flow/previews.h"
#include "flow/scan_step.h"
#include "services/diff_parse.h"

namespace quenlith::flow {
namespace {

using quenlith::testing::FakeAnswer;
using quenlith::testing::FakeTools;
using quenlith::testing::TestRepo;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const std::string kNewFile = "newdir/h\xC3\xA9llo world.txt";

TEST(CommitFlow, ScanCommitPushOpenPr) {
  TestRepo repo;
  FakeTools tools;
  tools.on("gh", {"pr", "create"}, FakeAnswer{"https://github.com/o/r/pull/7\n"});
  repo.write("README.md", "# test\n\nA greeting.\n");
  repo.write(kNewFile, "hello\n");
  repo.write("newdir/.env", "SECRET=1\n");
  repo.write("scratch.txt", "not for the commit\n");
  const std::string main_before = repo.head_sha();

  const auto flows = shipped_flows();
  const FlowDef* flow = find_flow(flows, "commit_and_pr");
  ASSERT_NE(flow, nullptr);
  const std::map<std::string, std::map<std::string, std::string>> stand_ins = {
      {"preflight",
       {{"remote_url", repo.origin().string()}, {"forge", "github"}, {"base", "main"}}},
      {"draft_commit",
       {{"branch_name", "feat/greeting"},
        {"commit_subject", "feat: add a greeting"},
        {"commit_body", "Says hello in the README and a new guide."}}},
      {"draft_pr", {{"pr_title", "feat: add a greeting"}, {"pr_body", "## Summary\nA greeting."}}},
  };

  RunState run;
  std::vector<std::string> streamed;
  const OutputSink sink = [&](const std::string& line) { streamed.push_back(line); };
  std::map<std::string, std::string> previews;
  for (const auto& def : flow->node) {
    SCOPED_TRACE(def.id);
    const auto node = resolve_node(def);
    ASSERT_TRUE(node.has_value());
    if (auto it = stand_ins.find(def.id); it != stand_ins.end()) {
      for (const auto& [name, value] : it->second) run.vars[name] = value;
      run.nodes[def.id].status = NodeStatus::Done;
      continue;
    }
    // The approval: what it shows, and the user's choices.
    if (node->gated) {
      previews[def.id] = approval_preview(*node, run);
      auto files = commit_file_items(*node, run);
      for (auto& f : files) f.included = f.included && f.path != "scratch.txt";
      if (!files.empty()) run.nodes[def.id].files = files;
    }
    const RunState snapshot = run;
    const auto outcome = run_step(*node, repo.path_text(), services::LlmConfig{}, snapshot, sink);
    ASSERT_TRUE(is_done(outcome)) << failed_of(outcome).error;
    const auto& done = done_of(outcome);
    ASSERT_FALSE(done.nothing_to_do);
    auto& record = run.nodes[def.id];
    record.summary = done.summary;
    record.detail = done.detail;
    if (!done.files.empty()) record.files = done.files;
    for (const auto& [name, value] : done.artifacts) run.vars[name] = value;
    record.status = NodeStatus::Done;
    // The user unticks one file of the new folder in the scan's diff view,
    // which finds the file by the path its diff block shows.
    if (def.id == "scan") {
      for (auto& f : record.files) f.included = f.path != "newdir/.env";
    }
  }

  // The scan saw every file, each one in the new folder on its own.
  EXPECT_EQ(run.nodes["scan"].summary, "4 file(s) changed on main");
  EXPECT_EQ(run_var(run, "commit_paths"),
            nul_joined({"README.md", "newdir/.env", kNewFile, "scratch.txt"}));
  std::vector<std::string> blocks;
  for (const auto& f : services::parse_unified_diff(run_var(run, "diff"))) {
    blocks.push_back(f.new_path);
  }
  EXPECT_THAT(blocks, ElementsAre("README.md", "newdir/.env", kNewFile, "scratch.txt"));
  EXPECT_THAT(run_var(run, "diff"), HasSubstr("+hello\n"));
  EXPECT_THAT(run_var(run, "diff"), HasSubstr("+A greeting.\n"));

  EXPECT_THAT(previews["commit"], StartsWith("git checkout -b feat/greeting\n"));
  EXPECT_EQ(previews["push"],
            "git push -u origin feat/greeting\n\nThis publishes the branch to origin.");
  EXPECT_EQ(
      previews["open_pr"],
      "gh pr create --base main --head feat/greeting\n\nTitle:\n  feat: add a greeting\n\nBody:\n"
      "## Summary\nA greeting.");

  // The commit went to a topic branch, with the ticked files only.
  EXPECT_EQ(repo.current_branch(), "feat/greeting");
  EXPECT_EQ(run_var(run, "work_branch"), "feat/greeting");
  EXPECT_EQ(repo.git({"rev-parse", "main"}), main_before + "\n");
  EXPECT_EQ(repo.git({"-c", "core.quotePath=false", "show", "--name-only", "--format=%s", "HEAD"}),
            "feat: add a greeting\n\nREADME.md\n" + kNewFile + "\n");
  EXPECT_EQ(repo.git({"status", "--porcelain"}), "?? newdir/.env\n?? scratch.txt\n");
  EXPECT_EQ(run_var(run, "commit_sha"), base::trim(repo.git({"rev-parse", "--short", "HEAD"})));

  // Pushed to origin and tracking it.
  EXPECT_EQ(repo.origin_git({"rev-parse", "refs/heads/feat/greeting"}), repo.head_sha() + "\n");
  EXPECT_EQ(run.nodes["push"].summary, "pushed feat/greeting");

  // The pull request was opened from the pushed branch.
  const auto calls = tools.calls("gh");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_THAT(calls[0].args,
              ElementsAre("pr", "create", "--base", "main", "--head", "feat/greeting", "--title",
                          "feat: add a greeting", "--body", "## Summary\nA greeting."));
  EXPECT_EQ(calls[0].cwd, repo.dir());
  EXPECT_EQ(run_var(run, "pr_url"), "https://github.com/o/r/pull/7");
  EXPECT_EQ(run.nodes["open_pr"].summary, "https://github.com/o/r/pull/7");

  EXPECT_THAT(streamed, ::testing::IsEmpty());
  EXPECT_THAT(run.nodes["commit"].detail, Not(HasSubstr("scratch.txt")));
}

}  // namespace
}  // namespace quenlith::flow
