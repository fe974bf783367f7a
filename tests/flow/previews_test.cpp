#include "flow/previews.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.h"
#include "fixtures/fixtures.h"
#include "flow/executor.h"
#include "services/process.h"

namespace quenlith::flow {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

RunNode node_of(StepKind kind, std::map<std::string, std::string> config = {}) {
  return RunNode{.id = "n", .config = std::move(config), .gated = true, .kind = kind};
}

RunState run_with(std::map<std::string, std::string> vars) {
  RunState s;
  s.vars = std::move(vars);
  return s;
}

TEST(ApprovalPreview, ByKind) {
  const RunState run = run_with({{"branch", "feature/x"},
                                 {"base", "main"},
                                 {"work_branch", "feat/x"},
                                 {"pr_title", "feat: x"},
                                 {"pr_body", "body 'quoted'"},
                                 {"pr_base", "main"},
                                 {"pr_head", "topic"}});
  struct Case {
    RunNode node;
    std::string want;
  } cases[] = {
      {node_of(StepKind::Push),
       "git push -u origin feat/x\n\nThis publishes the branch to origin."},
      {node_of(StepKind::OpenPr),
       "gh pr create --base main --head feat/x\n\nTitle:\n  feat: x\n\nBody:\nbody 'quoted'"},
      {node_of(StepKind::PrDiff),
       "git fetch origin main topic\ngit diff origin/main...origin/topic\n\nReads the pull "
       "request's "
       "diff from git \xE2\x80\x94 nothing is written, this only looks. Worth a look before the "
       "model "
       "analyses it."},
      {node_of(StepKind::RunScript, {{"command", "make 'all'"}}),
       "sh -c 'make '\\''all'\\'''\n\nin feature/x"},
      {node_of(StepKind::RunScript, {{"command", "make"}, {"stdin", "y"}}),
       "sh -c 'make'\n\nin feature/x\n\nAnswering prompts with: y"},
      {node_of(StepKind::RunScript, {{"command", "make"}, {"stdin", " "}}),
       "sh -c 'make'\n\nin feature/x\n\nAnswering prompts with:  "},
      {node_of(StepKind::RunRemote, {{"host", "box"}, {"command", "up"}}),
       "ssh -o BatchMode=yes -o ConnectTimeout=10 -o ServerAliveInterval=10 -o "
       "ServerAliveCountMax=3 box 'bash -ic '\\''up'\\'''\n\nThis runs on "
       "another machine."},
      {node_of(StepKind::RunRemote, {{"command", "up"}, {"stdin", "yes"}}),
       "ssh -o BatchMode=yes -o ConnectTimeout=10 -o ServerAliveInterval=10 -o "
       "ServerAliveCountMax=3 '' 'bash -ic '\\''up'\\'''\n\nThis runs on "
       "another machine.\n\nAnswering prompts with: yes"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(approval_preview(c.node, run), c.want) << static_cast<int>(c.node.kind);
  }
  for (StepKind k : {StepKind::Preflight, StepKind::DraftCommit, StepKind::DraftPr,
                     StepKind::FindPr, StepKind::PrStatus, StepKind::Analyse, StepKind::Sync}) {
    EXPECT_EQ(approval_preview(node_of(k), run), "") << static_cast<int>(k);
  }
  const std::string scan = approval_preview(node_of(StepKind::ScanChanges), RunState{});
  EXPECT_EQ(
      scan,
      "git status --porcelain\ngit diff\n\nReads the working tree and produces the diff every "
      "later step works from. Nothing is written to git \xE2\x80\x94 this only looks.");
  EXPECT_EQ(scan.size(), 153u);
  EXPECT_EQ(approval_preview(node_of(StepKind::Push), RunState{}),
            "git push -u origin \n\nThis publishes the branch to origin.");
}

// The first line of a script's preview, pasted into a shell, runs what the
// step runs.
TEST(ApprovalPreview, ScriptLinePastesAsTheCommand) {
  testing::TempDir dir;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"printf '%s|' plain", "plain|"},    {R"(printf '%s|' 'a b' "it's")", "a b|it's|"},
      {R"(printf '%s|' '' "''")", "|''|"}, {R"sh(printf '%s|' "$((1 + 1))" '$HOME')sh", "2|$HOME|"},
      {R"(printf '%s|' x\'y)", "x'y|"},
  };
  for (const auto& [command, printed] : cases) {
    const auto as_run = services::run_cli(dir.path(), "sh", {"-c", command});
    ASSERT_TRUE(as_run.ok()) << command << ": " << as_run.error();
    ASSERT_EQ(*as_run, printed) << command;

    const std::string preview =
        approval_preview(node_of(StepKind::RunScript, {{"command", command}}), RunState{});
    const std::string line = base::split_lines(preview).front();
    const auto pasted = services::run_cli(dir.path(), "sh", {"-c", line});
    ASSERT_TRUE(pasted.ok()) << line << ": " << pasted.error();
    EXPECT_EQ(*pasted, printed) << line;
  }
}

// The first line of a remote step's preview, pasted into a shell, starts ssh
// with the arguments the step starts it with.
TEST(ApprovalPreview, RemoteLinePastesAsTheSshTheStepStarts) {
  testing::TempDir dir;
  testing::FakeTools tools;
  tools.add("ssh");
  const std::vector<std::map<std::string, std::string>> cases = {
      {{"host", "web1"}, {"command", "uptime"}},
      {{"host", " deploy@web1 "}, {"command", R"(printf '%s|' 'a b' "it's" '$HOME')"}},
      {{"host", "web1"}, {"command", "echo 'hi'; echo \"$((1 + 1))\" `id -u`"}},
      {{"host", "web1"},
       {"command", R"(x\'y '')"},
       {"port", " 2222 "},
       {"identity", "~/.ssh/id ed25519"}},
  };
  for (const auto& config : cases) {
    const RunNode node = node_of(StepKind::RunRemote, config);
    tools.clear_calls();
    (void)run_remote_step(node, {});
    const std::string line = base::split_lines(approval_preview(node, RunState{})).front();
    const auto pasted = services::run_cli(dir.path(), "sh", {"-c", line});
    ASSERT_TRUE(pasted.ok()) << line << ": " << pasted.error();
    const auto argv = tools.argv("ssh");
    ASSERT_EQ(argv.size(), 2u) << line;
    EXPECT_EQ(argv[1], argv[0]) << line;
  }
}

TEST(ApprovalPreview, Commit) {
  struct Case {
    std::map<std::string, std::string> vars;
    std::string want;
  } cases[] = {
      {{{"branch", "main"},
        {"base", "main"},
        {"branch_name", "feat/x"},
        {"commit_subject", "feat: x"}},
       "git checkout -b feat/x\ngit add -- <the files below>\ngit commit -m \"feat: x\""},
      {{{"branch", "feature/x"},
        {"base", "main"},
        {"branch_name", "feat/x"},
        {"commit_subject", "s"}},
       "stay on branch feature/x\ngit add -- <the files below>\ngit commit -m \"s\""},
      {{{"branch", "develop"}, {"base", "main"}, {"branch_name", "b"}, {"commit_subject", "s"}},
       "git checkout -b b\ngit add -- <the files below>\ngit commit -m \"s\""},
      {{{"branch", "t"}, {"base", "main"}, {"commit_subject", "s"}, {"commit_body", "  \n "}},
       "stay on branch t\ngit add -- <the files below>\ngit commit -m \"s\""},
      {{{"branch", "t"}, {"base", "main"}, {"commit_subject", "s"}, {"commit_body", " why "}},
       "stay on branch t\ngit add -- <the files below>\ngit commit -m \"s\" -m \" why \""},
      {{}, "git checkout -b \ngit add -- <the files below>\ngit commit -m \"\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(approval_preview(node_of(StepKind::Commit), run_with(c.vars)), c.want);
  }
}

TEST(ApprovalPreview, Merge) {
  const std::string ci_rule =
      "\xE2\x94\x80\xE2\x94\x80 CI "
      "\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94"
      "\x80"
      "\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94"
      "\x80"
      "\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94"
      "\x80"
      "\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94"
      "\x80";
  const std::string text =
      merge_approval_text(StepKind::Merge, run_with({{"pr_number", "42"},
                                                     {"checks_summary", "3 passed"},
                                                     {"merge_state", "CLEAN"},
                                                     {"checks_detail", "build ok"},
                                                     {"verdict", "safe"},
                                                     {"analysis", "No regressions."}}));
  const auto lines = base::split_lines(text);
  ASSERT_EQ(lines.size(), 10u) << text;
  EXPECT_EQ(lines[0], "gh pr merge 42 --squash --delete-branch");
  EXPECT_EQ(lines[2], ci_rule);
  EXPECT_EQ(base::char_count(lines[2]), 38u);
  EXPECT_EQ(base::char_count(lines[6]), 38u);
  EXPECT_EQ(lines[6].substr(0, 13), "\xE2\x94\x80\xE2\x94\x80 Model ");
  EXPECT_THAT(std::vector<std::string>(lines.begin() + 3, lines.begin() + 6),
              ElementsAre("3 passed", "merge state: CLEAN", "build ok"));
  EXPECT_THAT(std::vector<std::string>(lines.begin() + 7, lines.end()),
              ElementsAre("verdict: safe", "", "No regressions."));

  // No variables: the ten lines with every value empty, and the same text through the preview.
  const std::string empty = approval_preview(node_of(StepKind::Merge), RunState{});
  EXPECT_EQ(empty, "gh pr merge  --squash --delete-branch\n\n" + ci_rule + "\n\nmerge state: \n\n" +
                       lines[6] + "\nverdict: \n\n");
  EXPECT_EQ(merge_approval_text(StepKind::Push, RunState{}), "");

  // The command shown is the one that runs: tied to the reviewed head.
  const std::string tied = merge_approval_text(
      StepKind::Merge, run_with({{"pr_number", "42"}, {"pr_head_sha", "9f8e7d"}}));
  EXPECT_EQ(base::split_lines(tied)[0],
            "gh pr merge 42 --squash --delete-branch --match-head-commit 9f8e7d");
}

TEST(CommitFileItems, FromTheScannedPathsAndEarlierChoices) {
  using namespace std::string_literals;
  // NUL-separated, every other byte part of a name: a line break, a
  // carriage return or spaces alone make no new item and are not dropped.
  RunState run = run_with({{"commit_paths", "a.txt\0\0b.txt\r\0sp ace.txt\0new\nline\0"s},
                           {"file_notes",
                            "a.txt\tnew\0a.txt.bak\tdeleted\0sp ace.txt\t\0"
                            "new\nline\tnew"s}});
  EXPECT_THAT(commit_file_items(node_of(StepKind::Commit), run),
              ElementsAre(FileItem{"a.txt", "a.txt", "new", true},
                          FileItem{"b.txt\r", "\"b.txt\\r\"", "modified", true},
                          FileItem{"sp ace.txt", "sp ace.txt", "", true},
                          FileItem{"new\nline", "\"new\\nline\"", "new", true}));
  EXPECT_THAT(commit_file_items(node_of(StepKind::ScanChanges), run), IsEmpty());

  // Unticked in any node's list stays unticked; ticked elsewhere does not override it.
  run.nodes["scan"].files = {FileItem{"b.txt\r", "b.txt", "modified", false}};
  run.nodes["commit"].files = {FileItem{"b.txt\r", "b.txt", "modified", true}};
  const auto again = commit_file_items(node_of(StepKind::Commit), run);
  ASSERT_EQ(again.size(), 4u);
  EXPECT_TRUE(again[0].included);
  EXPECT_FALSE(again[1].included);
  EXPECT_TRUE(again[2].included);
  EXPECT_TRUE(again[3].included);

  EXPECT_THAT(
      commit_file_items(node_of(StepKind::Commit), run_with({{"commit_paths", "a\0a"s}})),
      ElementsAre(FileItem{"a", "a", "modified", true}, FileItem{"a", "a", "modified", true}));
  EXPECT_THAT(commit_file_items(node_of(StepKind::Commit), RunState{}), IsEmpty());
}

}  // namespace
}  // namespace quenlith::flow
