/*
 * Checks the flow executor by turning node definitions into RunNodes with resolve_node, running
 * them with run_step against a temporary git repository, and inspecting the returned StepOutcome,
 * its artifacts, the lines sent to the output sink and the commits made. Steps are chained by
 * copying each step's artifacts into RunState.vars, so a later step reads what an earlier one
 * produced. FakeTools answers the gh and ssh calls. The run_var lookup and the remedy and failure
 * constructors are pinned as well.
 */
#include "flow/executor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixtures/fixtures.h"

namespace quenlith::flow {
namespace {

using quenlith::testing::FakeAnswer;
using quenlith::testing::FakeTools;
using quenlith::testing::TestRepo;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Builds a NodeDef with node_def_new, attaches the config and resolves it. A failed resolution is
// recorded as a test failure naming the step, and a default RunNode is returned so the calling
// test still runs to its end.
RunNode resolved(const std::string& id, const std::string& step,
                 std::map<std::string, std::string> config = {}) {
  NodeDef def = node_def_new(id, step);
  def.config = std::move(config);
  auto node = resolve_node(def);
  EXPECT_TRUE(node.has_value()) << step;
  return node.value_or(RunNode{});
}

// --- the shared records ------------------------------------------------------------------

TEST(StepRecords, RunVar) {
  RunState s;
  s.vars = {{"written", "value"}, {"empty", ""}};
  // Lookup is by exact name: an absent name and the differently cased "Written" both give "", the
  // same as a stored empty value.
  EXPECT_EQ(run_var(s, "written"), "value");
  EXPECT_EQ(run_var(s, "empty"), "");
  EXPECT_EQ(run_var(s, "never"), "");
  EXPECT_EQ(run_var(s, "Written"), "");
}

TEST(StepRecords, RemedyAndFailure) {
  // remedy_new joins the program and its arguments with single spaces into command, and the fields
  // after it take the shown defaults.
  EXPECT_EQ(
      remedy_new("Install gh", "brew", {"install", "gh"}),
      (Remedy{"Install gh", "brew install gh", "brew", {"install", "gh"}, "", false, false, true}));
  // With no arguments the separator is still appended, so the command ends in a space.
  EXPECT_EQ(remedy_new("Start", "ollama", {}).command, "ollama ");
  // A plain message becomes a StepFailed carrying that text and an empty second field.
  EXPECT_EQ(outcome_from_message("it broke"), StepOutcome(StepFailed{"it broke", {}}));
}

// --- dispatch -------------------------------------------------------------------------------

// Field by field, so a difference reads as text.
void expect_done_as(const StepOutcome& got, const StepDone& want) {
  // The ASSERT stops the helper at the first outcome that is not done and prints the failure's
  // error, so the field checks below only run on a StepDone.
  ASSERT_TRUE(is_done(got)) << failed_of(got).error;
  const StepDone& d = done_of(got);
  EXPECT_EQ(d.summary, want.summary);
  EXPECT_EQ(d.detail, want.detail);
  EXPECT_EQ(d.artifacts, want.artifacts);
  EXPECT_TRUE(d.files == want.files);
  EXPECT_EQ(d.nothing_to_do, want.nothing_to_do);
}

TEST(RunStep, ScanOutcomeComesBackUnchanged) {
  const services::LlmConfig llm;
  const std::string none = "No changes in the working tree \xE2\x80\x94 nothing to commit.";
  const StepDone found_a{
      .summary = "1 file(s) changed on main",
      .detail = "branch: main\n\n\n\n  new       a.txt\n",
      .artifacts = {{"branch", "main"},
                    {"stat", ""},
                    {"diff",
                     "diff --git a/a.txt b/a.txt\n"
                     "new file mode 100644\n"
                     "index 0000000..7898192\n"
                     "--- /dev/null\n"
                     "+++ b/a.txt\n"
                     "@@ -0,0 +1 @@\n"
                     "+a\n"},
                    {"commit_paths", "a.txt"},
                    {"file_notes", "a.txt\tnew"},
                    {"untracked", "a.txt"},
                    {"diff_cut", ""},
                    {"shown_content", "100644 78981922613b2afb6025042ff6bd878ac1994e85\ta.txt"}},
      .files = {FileItem{"a.txt", "a.txt", "new", true}},
  };
  // Both scan steps must give identical outcomes, and each pass makes fresh repositories so one
  // step's run cannot affect the other.
  for (const char* step : {"scan_changes", "scan_changes_auto"}) {
    SCOPED_TRACE(step);
    TestRepo clean;
    // A clean tree is reported as done with nothing_to_do set, the same text in summary and
    // detail, and no artifacts or files.
    expect_done_as(run_step(resolved("scan", step), clean.path_text(), llm, {}, {}),
                   StepDone{.summary = none, .detail = none, .nothing_to_do = true});

    TestRepo dirty;
    dirty.write("a.txt", "a\n");
    // A single new a.txt yields one FileItem, its path in commit_paths and untracked, a
    // tab-separated "a.txt\tnew" note, the full diff, and empty stat and diff_cut entries.
    expect_done_as(run_step(resolved("scan", step), dirty.path_text(), llm, {}, {}), found_a);
  }
}

TEST(RunStep, OnlyScriptAndRemoteNodesWriteToTheSink) {
  const services::LlmConfig llm;
  TestRepo repo;
  FakeTools tools;
  // Only "gh pr create" has a scripted answer, while every ssh call gets the same single line.
  tools.on("gh", {"pr", "create"}, FakeAnswer{"https://github.com/o/r/pull/1\n"});
  tools.otherwise("ssh", FakeAnswer{"remote line\n"});
  repo.write("a.txt", "a\n");

  std::vector<std::string> lines;
  const OutputSink sink = [&](const std::string& line) { lines.push_back(line); };
  RunState state;
  state.vars = {{"branch", "main"},        {"base", "main"},        {"branch_name", "topic"},
                {"commit_paths", "a.txt"}, {"commit_subject", "s"}, {"forge", "github"}};
  // Each outcome's artifacts are merged into state.vars, overwriting older values. The calls below
  // therefore run in order: commit and push read what scan and the preset vars supplied.
  const auto apply = [&](const StepOutcome& o) {
    ASSERT_TRUE(is_done(o)) << failed_of(o).error;
    for (const auto& [name, value] : done_of(o).artifacts) state.vars[name] = value;
  };

  apply(run_step(resolved("scan", "scan_changes"), repo.path_text(), llm, state, sink));
  apply(run_step(resolved("commit", "commit"), repo.path_text(), llm, state, sink));
  apply(run_step(resolved("push", "push"), repo.path_text(), llm, state, sink));
  apply(run_step(resolved("open_pr", "open_pr"), repo.path_text(), llm, state, sink));
  // Scan, commit, push and open_pr all succeed without writing one line to the sink.
  EXPECT_THAT(lines, IsEmpty());
  // The gh output's trailing newline is stripped before it is stored as pr_url.
  EXPECT_EQ(run_var(state, "pr_url"), "https://github.com/o/r/pull/1");

  // Artifacts are named after the node, so two script nodes stay apart.
  const auto script = run_step(resolved("build", "run_script", {{"command", "echo built"}}),
                               repo.path_text(), llm, state, sink);
  const auto remote = run_step(resolved("ship", "run_remote", {{"host", "box"}, {"command", "go"}}),
                               repo.path_text(), llm, state, sink);
  // Sink lines arrive in run order and without their newlines, first the script's echo and then
  // the ssh answer.
  EXPECT_THAT(lines, ElementsAre("built", "remote line"));
  ASSERT_TRUE(is_done(script) && is_done(remote));
  // The node ids "build" and "ship" prefix the _output and _exit artifact names, and a successful
  // run records exit "0".
  EXPECT_THAT(done_of(script).artifacts,
              ElementsAre(std::pair<std::string, std::string>{"build_output", "built"},
                          std::pair<std::string, std::string>{"build_exit", "0"}));
  EXPECT_THAT(done_of(remote).artifacts,
              ElementsAre(std::pair<std::string, std::string>{"ship_output", "remote line"},
                          std::pair<std::string, std::string>{"ship_exit", "0"}));
  EXPECT_EQ(tools.calls("ssh").size(), 1u);
}

// A commit node takes its file selection from state.nodes under its own id. Here "commit_docs"
// marks only b.txt with a true last field, so the entry stored under "commit", which selects both
// files, must be ignored.
TEST(RunStep, ACommitNodeUsesItsOwnFileChoices) {
  TestRepo repo;
  repo.checkout_new("topic");
  repo.write("a.txt", "a\n");
  repo.write("b.txt", "b\n");
  RunState state;
  state.vars = {{"branch", "topic"}, {"base", "main"}, {"commit_subject", "s"}};
  state.nodes["commit"].files = {{"a.txt", "a.txt", "new", true}, {"b.txt", "b.txt", "new", true}};
  state.nodes["commit_docs"].files = {{"a.txt", "a.txt", "new", false},
                                      {"b.txt", "b.txt", "new", true}};
  const auto outcome = run_step(resolved("commit_docs", "commit"), repo.path_text(), {}, state, {});
  ASSERT_TRUE(is_done(outcome)) << failed_of(outcome).error;
  // The empty format suppresses the commit header, leaving just the paths in HEAD: only b.txt was
  // committed.
  EXPECT_EQ(repo.git({"show", "--name-only", "--format=", "HEAD"}), "b.txt\n");
}

}  // namespace
}  // namespace quenlith::flow
