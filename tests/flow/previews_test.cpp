/*
 * Tests the approval text a gated step shows before it runs. `approval_preview` takes a node, the
 * run's variables and the repository path, and returns one of three things: the command lines plus
 * a note, empty text for kinds with nothing to approve, or "Nothing will run: " followed by the
 * reason the step would refuse. Several tests paste the preview's first line into `sh` against
 * `FakeTools` and compare the recorded argv with what `run_step` or `run_remote_step` starts, so
 * the preview and the executor must quote and order arguments the same way. `merge_approval_text`
 * builds the merge's ten-line text. `commit_file_items` builds the commit's file list from scanned
 * variables and from choices already made on any node.
 */
#include "flow/previews.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "base/text.h"
#include "fixtures/fixtures.h"
#include "flow/executor.h"
#include "flow/review.h"
#include "services/process.h"

namespace quenlith::flow {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Every test node has id "n" and is gated; the config is empty unless a case passes settings.
RunNode node_of(StepKind kind, std::map<std::string, std::string> config = {}) {
  return RunNode{.id = "n", .config = std::move(config), .gated = true, .kind = kind};
}

// Only the variables are set; `nodes` stays empty, so no earlier file choices exist.
RunState run_with(std::map<std::string, std::string> vars) {
  RunState s;
  s.vars = std::move(vars);
  return s;
}

TEST(ApprovalPreview, ByKind) {
  // One set of variables serves every kind, and each kind reads only its own. Push takes
  // `work_branch` ("feat/x"), not `branch`. OpenPr uses `base` and `work_branch`. PrDiff uses
  // `pr_base` and `pr_head`. RunScript names `branch` ("feature/x") as where it runs.
  const RunState run = run_with({{"forge", "github"},
                                 {"branch", "feature/x"},
                                 {"base", "main"},
                                 {"work_branch", "feat/x"},
                                 {"pr_title", "feat: x"},
                                 {"pr_body", "body 'quoted'"},
                                 {"pr_base", "main"},
                                 {"pr_head", "topic"}});
  // Each case pairs a node with the whole expected preview. Script cases show single-quote
  // escaping: "make 'all'" becomes 'make '\''all'\''', each inner quote closing, escaping and
  // reopening. A blank stdin " " is still shown, not dropped. A remote step without a host shows
  // '' in the host's place.
  struct Case {
    RunNode node;
    std::string want;
  } cases[] = {
      {node_of(StepKind::Push),
       "git push -u --end-of-options origin refs/heads/feat/x:refs/heads/feat/x\n\nThis "
       "publishes the branch to origin."},
      {node_of(StepKind::OpenPr),
       "gh pr create --base main --head feat/x --title 'feat: x' --body-file -\n\nTitle:\n  "
       "feat: x\n\nBody:\nbody 'quoted'"},
      {node_of(StepKind::PrDiff),
       "git fetch origin refs/heads/main refs/heads/topic\ngit diff "
       "refs/remotes/origin/main...refs/remotes/origin/topic\n\nReads the pull "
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
  // The kind's number is streamed so a failing case can be told apart.
  for (const auto& c : cases) {
    EXPECT_EQ(approval_preview(c.node, run, ""), c.want) << static_cast<int>(c.node.kind);
  }
  // These kinds return empty text, so the approval shows no command.
  for (StepKind k : {StepKind::Preflight, StepKind::DraftCommit, StepKind::DraftPr,
                     StepKind::FindPr, StepKind::PrStatus, StepKind::Analyse, StepKind::Sync}) {
    EXPECT_EQ(approval_preview(node_of(k), run, ""), "") << static_cast<int>(k);
  }
  // The scan's text needs no variables, so an empty `RunState` gives the full note.
  const std::string scan = approval_preview(node_of(StepKind::ScanChanges), RunState{}, "");
  EXPECT_EQ(
      scan,
      "git status --porcelain\ngit diff\n\nReads the working tree and produces the diff every "
      "later step works from. Nothing is written to git \xE2\x80\x94 this only looks.");
  // The size is counted in bytes, so the multi-byte dash in the note counts for more than one.
  EXPECT_EQ(scan.size(), 153u);
  // No branch to push: no refspec of an empty name.
  EXPECT_EQ(approval_preview(node_of(StepKind::Push), RunState{}, ""),
            "Nothing will run: there is no branch to push: no commit step of this run has named "
            "one.");
  // A flow that read no branch: the script runs in the repository's folder.
  EXPECT_EQ(
      approval_preview(node_of(StepKind::RunScript, {{"command", "make"}}), RunState{}, "/work/r"),
      "sh -c 'make'\n\nin the repository /work/r");
}

// The first line of a script's preview, pasted into a shell, runs what the
// step runs.
TEST(ApprovalPreview, ScriptLinePastesAsTheCommand) {
  // Both the direct run and the pasted preview run in this directory, so their outputs compare
  // like for like.
  testing::TempDir dir;
  // `printf '%s|'` ends each argument with a bar, so empty arguments, inner spaces and quotes stay
  // visible. The cases cover an arithmetic expansion ("$((1 + 1))" prints 2), a single-quoted
  // '$HOME' kept literal, and a backslash-escaped quote.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"printf '%s|' plain", "plain|"},    {R"(printf '%s|' 'a b' "it's")", "a b|it's|"},
      {R"(printf '%s|' '' "''")", "|''|"}, {R"sh(printf '%s|' "$((1 + 1))" '$HOME')sh", "2|$HOME|"},
      {R"(printf '%s|' x\'y)", "x'y|"},
  };
  for (const auto& [command, printed] : cases) {
    // The command is run on its own first, so the expected output is checked against the real
    // shell before the preview is judged by it.
    const auto as_run = services::run_cli(dir.path(), "sh", {"-c", command});
    ASSERT_TRUE(as_run.ok()) << command << ": " << as_run.error();
    ASSERT_EQ(*as_run, printed) << command;

    const std::string preview =
        approval_preview(node_of(StepKind::RunScript, {{"command", command}}), RunState{}, "");
    // Only the first line is the command; the lines after a blank line are notes.
    const std::string line = base::split_lines(preview).front();
    // The preview line is itself "sh -c '<quoted command>'", so this runs the command through a
    // nested shell; equal output shows the quoting survives one more level.
    const auto pasted = services::run_cli(dir.path(), "sh", {"-c", line});
    ASSERT_TRUE(pasted.ok()) << line << ": " << pasted.error();
    EXPECT_EQ(*pasted, printed) << line;
  }
}

// The first line of a remote step's preview, pasted into a shell, starts ssh
// with the arguments the step starts it with.
TEST(ApprovalPreview, RemoteLinePastesAsTheSshTheStepStarts) {
  testing::TempDir dir;
  // The fake `ssh` records each argv it is started with, so the step's call and the pasted call
  // can be compared.
  testing::FakeTools tools;
  tools.add("ssh");
  // The cases include a host and port padded with spaces, an identity path holding a space, and
  // commands with backquotes, `$((...))`, `;` and escaped quotes. Each must reach `ssh` unchanged
  // by the extra level of quoting.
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
    // Clearing makes each case record exactly two calls: first the step's, then the pasted line's.
    tools.clear_calls();
    (void)run_remote_step(node, {});
    const std::string line = base::split_lines(approval_preview(node, RunState{}, "")).front();
    const auto pasted = services::run_cli(dir.path(), "sh", {"-c", line});
    ASSERT_TRUE(pasted.ok()) << line << ": " << pasted.error();
    const auto argv = tools.argv("ssh");
    // `argv[0]` is the step's call and `argv[1]` the pasted one; equal vectors mean the preview
    // reproduces every argument exactly.
    ASSERT_EQ(argv.size(), 2u) << line;
    EXPECT_EQ(argv[1], argv[0]) << line;
  }
}

// Whether the preview creates `branch_name` or stays on the current branch depends on `branch` and
// `base`, as the cases pin it. "main" (equal to base) and "develop" get a new branch; "feature/x"
// and "t" stay. A commit body of only whitespace adds no second -m. A non-blank body is kept with
// its spaces. No variables still prints the empty branch and subject.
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
  // The preview is given a real repository path; `CommitNamesTheBranchTheStepMakes` shows it
  // consults the branches already there.
  const testing::TestRepo repo;
  for (const auto& c : cases) {
    EXPECT_EQ(approval_preview(node_of(StepKind::Commit), run_with(c.vars), repo.path_text()),
              c.want);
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
  // The ten lines are laid out as follows. 0 is the command and 1 is blank. 2 is the CI heading,
  // and 3 to 5 hold `checks_summary`, the merge state and `checks_detail`. 6 is the model heading.
  // 7 is the verdict, 8 is blank and 9 is the analysis.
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
  // Both headings are 38 characters wide, counted by `char_count` in characters rather than bytes.
  EXPECT_EQ(base::char_count(lines[2]), 38u);
  EXPECT_EQ(base::char_count(lines[6]), 38u);
  EXPECT_EQ(lines[6].substr(0, 13), "\xE2\x94\x80\xE2\x94\x80 Model ");
  EXPECT_THAT(std::vector<std::string>(lines.begin() + 3, lines.begin() + 6),
              ElementsAre("3 passed", "merge state: CLEAN", "build ok"));
  EXPECT_THAT(std::vector<std::string>(lines.begin() + 7, lines.end()),
              ElementsAre("verdict: safe", "", "No regressions."));

  // No variables: the ten lines with every value empty, and the same text through the preview.
  const std::string empty = approval_preview(node_of(StepKind::Merge), RunState{}, "");
  // With no variables the PR number shows as '', the summary and detail lines are empty, and the
  // model heading is the same as above because it uses no variables.
  EXPECT_EQ(empty, "gh pr merge '' --squash --delete-branch\n\n" + ci_rule +
                       "\n\nmerge state: \n\n" + lines[6] + "\nverdict: \n\n");
  // Kinds other than the merge get no merge text.
  EXPECT_EQ(merge_approval_text(StepKind::Push, RunState{}), "");

  // The command shown is the one that runs: tied to the reviewed head.
  const std::string tied = merge_approval_text(
      StepKind::Merge, run_with({{"pr_number", "42"}, {"pr_head_sha", "9f8e7d"}}));
  EXPECT_EQ(base::split_lines(tied)[0],
            "gh pr merge 42 --squash --delete-branch --match-head-commit 9f8e7d");
}

// Every approval of a step that drives the forge's tool, on both forges: the
// first line of the preview, pasted into a shell, starts the tool with the
// arguments the step starts it with, and the body the preview shows is what
// the tool reads on standard input (cut to what the forge takes, with its
// note).
TEST(ApprovalPreview, ShowsWhatTheForgeToolReceives) {
  // The same commit appears as `headRefOid` in the fake `gh pr view` output and as
  // `lastMergeSourceCommit` in the Azure PR, so the head checks pass.
  const std::string reviewed = "0a1b2c3d4e5f60718293a4b5c6d7e8f901234567";
  std::string long_body;
  // 300 lines of about 25 characters give a body over 7,000 characters, well past the 4,000 Azure
  // DevOps takes.
  for (int i = 0; i < 300; ++i) long_body += base::format("- change {} of the branch\n", i);
  const std::string azure_pr =
      R"({"pullRequestId":8,"targetRefName":"refs/heads/main","lastMergeSourceCommit":)"
      R"({"commitId":")" +
      reviewed +
      R"("},"repository":{"id":"9d1c-r","project":{"id":"77e0-p"},)"
      R"("webUrl":"https://dev.azure.com/a/p/_git/w"}})";
  struct Case {
    const char* name;
    StepKind kind;
    std::map<std::string, std::string> vars;
    std::string tool;
    // The verb sits at index 1 for "gh pr create", "gh pr merge" and "az devops invoke", but at
    // index 2 for "az repos pr create".
    std::size_t verb;  // the argument that names what the changing call does
    std::string verb_is;
    bool body_shown;
  };
  const std::map<std::string, std::string> open_pr = {{"base", "main"},
                                                      {"work_branch", "feat/x"},
                                                      {"pr_title", "feat: x's \"quoted\" @title"},
                                                      {"pr_body", long_body}};
  // The map is taken by value, so each case gets its own copy with `forge` set.
  auto with_forge = [](std::map<std::string, std::string> vars, const std::string& forge) {
    vars["forge"] = forge;
    return vars;
  };
  const std::vector<Case> cases = {
      {"open on GitHub", StepKind::OpenPr, with_forge(open_pr, "github"), "gh", 1, "create", true},
      {"open on Azure DevOps", StepKind::OpenPr, with_forge(open_pr, "azure"), "az", 2, "create",
       true},
      {"merge on GitHub",
       StepKind::Merge,
       {{"forge", "github"},
        {"pr_number", "7"},
        {"pr_base", "main"},
        {"pr_head", "feature"},
        {"pr_head_sha", reviewed}},
       "gh",
       1,
       "merge",
       false},
      {"merge on Azure DevOps",
       StepKind::Merge,
       {{"forge", "azure"},
        {"pr_number", "8"},
        {"pr_base", "main"},
        {"pr_head", "feature"},
        {"pr_head_sha", reviewed}},
       "az",
       1,
       "invoke",
       false},
  };
  // What only the merge reads stands in the approval under its name.
  const auto as_shown = [](std::vector<std::string> args) {
    // The project and repository ids come from the PR the merge reads at run time, so the preview
    // shows named constants in their place. The temporary file after `--in-file` shows as
    // `kBodyFileShown`. The step's real arguments are mapped the same way before comparing.
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (args[i] == "project=77e0-p") args[i] = std::string("project=") + kProjectShown;
      if (args[i] == "repositoryId=9d1c-r") {
        args[i] = std::string("repositoryId=") + kRepositoryShown;
      }
      if (i > 0 && args[i - 1] == "--in-file") args[i] = kBodyFileShown;
    }
    return args;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::TestRepo repo;
    testing::FakeTools tools;
    // `gh pr create` answers with a PR URL.
    tools.on("gh", {"pr", "create"}, {"https://github.com/o/r/pull/7\n"});
    // Open until merged, merged after.
    const std::string merged = (repo.dir() / ".git" / "merged").string();
    const auto pr_view = [](const std::string& state, const std::string& commit) {
      return base::shell_quote(
          R"({"baseRefName":"main","headRefOid":"0a1b2c3d4e5f60718293a4b5c6d7e8f901234567",)"
          R"("mergeCommit":)" +
          commit + R"(,"mergeStateStatus":"CLEAN","mergeable":"MERGEABLE","state":")" + state +
          "\"}");
    };
    tools.on("gh", {"pr", "view"},
             {.script = "if [ -e '" + merged + "' ]; then echo " +
                        pr_view("MERGED", R"({"oid":"5e1f"})") + "; else echo " +
                        pr_view("OPEN", "null") + "; fi"});
    // The PR is neither in a merge queue nor set to auto-merge.
    tools.on("gh", {"api", "graphql"},
             {R"({"data":{"repository":{"pullRequest":{"isInMergeQueue":false,)"
              R"("autoMergeRequest":null}}}})"});
    tools.on("gh", {"pr", "merge"}, {.script = "touch '" + merged + "'"});
    // Active until the completion is taken, completed after.
    const std::string taken = (repo.dir() / ".git" / "taken").string();
    // Drops the leading "{" of `azure_pr` and puts a status field in front, giving the same PR as
    // active or completed.
    const auto pr_now = [&](const std::string& status) {
      return base::shell_quote("{\"status\":\"" + status + "\"," + azure_pr.substr(1));
    };
    tools.on("az", {"repos", "pr", "show"},
             {.script = "if [ -e '" + taken + "' ]; then printf '%s' " + pr_now("completed") +
                        "; else printf '%s' " + pr_now("active") + "; fi"});
    // The invoke touches `taken`, so the next `az repos pr show` reports the PR completed.
    tools.on("az", {"devops", "invoke"}, {.script = "touch '" + taken + "'"});
    tools.on("az", {"repos", "pr", "create"}, {azure_pr});
    tools.add("gh").add("az");
    const RunNode node = node_of(c.kind);
    const RunState run = run_with(c.vars);

    // The preview is taken before the step runs, matching the state the user approves.
    const std::string preview = approval_preview(node, run, repo.path_text());
    const StepOutcome outcome = run_step(node, repo.path_text(), {}, run, {});
    ASSERT_TRUE(is_done(outcome)) << failed_of(outcome).error;
    std::optional<testing::FakeCall> changing;
    // Read-only calls such as view or show are skipped by the verb check; the last call whose verb
    // matches is kept.
    for (const auto& call : tools.calls(c.tool)) {
      if (call.args.size() > c.verb && call.args[c.verb] == c.verb_is) changing = call;
    }
    ASSERT_TRUE(changing.has_value());

    // Cleared so the pasted line's run is the only recorded call of the tool.
    tools.clear_calls();
    const std::string line = base::split_lines(preview).front();
    ASSERT_TRUE(services::run_cli(repo.dir(), "sh", {"-c", line}).ok()) << line;
    const auto pasted = tools.argv(c.tool);
    ASSERT_EQ(pasted.size(), 1u) << line;
    EXPECT_EQ(pasted[0], as_shown(changing->args)) << line;
    if (c.body_shown) {
      // "\n\nBody:\n" is 8 characters, so the body starts at `body + 8` and must equal what the
      // tool read on stdin.
      const std::size_t body = preview.find("\n\nBody:\n");
      ASSERT_NE(body, std::string::npos) << preview;
      EXPECT_EQ(preview.substr(body + 8), changing->stdin_text);
      // Azure DevOps takes 4,000 characters: the preview shows the cut.
      EXPECT_EQ(changing->stdin_text == long_body, c.tool == "gh");
    }
  }
}

// A drafted title az would read as a file: the approval says that nothing
// will run and why, as the step then says, and az is never started.
TEST(ApprovalPreview, OpenPrOnAzureSaysWhyATitleReadAsAFileWillNotRun) {
  const testing::TestRepo repo;
  testing::FakeTools tools;
  tools.add("az");
  const RunNode node = node_of(StepKind::OpenPr);
  const RunState run = run_with({{"forge", "azure"},
                                 {"base", "main"},
                                 {"work_branch", "feat/x"},
                                 {"pr_title", "@~/.git-credentials"},
                                 {"pr_body", "body"}});
  const std::string refusal =
      "Refusing to hand the title `@~/.git-credentials` to az: az reads a text that starts with "
      "\"@\" or holds \"=@\" as the name of a file, and would send that file's contents instead. "
      "Edit the title, then try again.";
  // The preview is the step's own error with "Nothing will run: " in front.
  EXPECT_EQ(approval_preview(node, run, repo.path_text()), "Nothing will run: " + refusal);
  const StepOutcome outcome = run_step(node, repo.path_text(), {}, run, {});
  ASSERT_FALSE(is_done(outcome));
  EXPECT_EQ(failed_of(outcome).error, refusal);
  // No recorded `az` call means the refusal happens before the tool is started.
  EXPECT_EQ(tools.argv("az"), (std::vector<std::vector<std::string>>{}));
}

// The commit's approval names the branch the step makes, also when the
// drafted one is in the way of an existing branch.
TEST(ApprovalPreview, CommitNamesTheBranchTheStepMakes) {
  const testing::TestRepo repo;
  // A branch named "feat" means git cannot also create "feat/x", since one ref name cannot be both
  // a branch and a folder of branches.
  repo.branch("feat");
  repo.write("a.txt", "a\n");
  RunState run = run_with({{"base", "main"}, {"branch_name", "feat/x"}, {"commit_subject", "s"}});
  const RunNode scan = node_of(StepKind::ScanChanges);
  const StepOutcome scanned = run_step(scan, repo.path_text(), {}, run, {});
  ASSERT_TRUE(is_done(scanned)) << failed_of(scanned).error;
  // The scan's artifacts become variables, as a run would pass them on to the commit.
  for (const auto& [name, value] : done_of(scanned).artifacts) run.vars[name] = value;

  const RunNode commit = node_of(StepKind::Commit);
  const std::string preview = approval_preview(commit, run, repo.path_text());
  // Preview and step agree on "feat-x", the name actually made in place of "feat/x".
  EXPECT_EQ(base::split_lines(preview).front(), "git checkout -b feat-x");
  const StepOutcome committed = run_step(commit, repo.path_text(), {}, run, {});
  ASSERT_TRUE(is_done(committed)) << failed_of(committed).error;
  EXPECT_EQ(repo.current_branch(), "feat-x");
}

// A diff longer than the model is given is reviewed in part: the merge's
// approval says so where the verdict stands, with the file the cut falls in
// and the files the model never saw.
TEST(ApprovalPreview, MergeSaysWhatTheModelDidNotSee) {
  const testing::TestRepo repo;
  repo.checkout_new("feature");
  repo.write("a.txt", "small\n");
  std::string big;
  // 3,000 lines of over 30 bytes give a file of about 100,000 bytes, so the diff passes the 60,000
  // bytes the model is given.
  for (int i = 0; i < 3000; ++i) big += base::format("line {} of a long generated file\n", i);
  repo.write("big.txt", big);
  // Files are diffed in name order: `a.txt` whole, the cut inside `big.txt`, and `c.txt` and "d
  // d.txt" past the cut.
  repo.write("c.txt", "never seen\n");
  repo.write("d d.txt", "never seen either\n");
  repo.commit_all("a long change");
  repo.push("feature");
  // The size is taken with the same range and context as the step's diff, so it matches the byte
  // count the verdict reports.
  const std::size_t size = repo.git({"diff", "origin/main...origin/feature", "--unified=3"}).size();
  ASSERT_GT(size, 60000u);

  RunState run = run_with({{"pr_base", "main"}, {"pr_head", "feature"}});
  const StepOutcome diff = run_step(node_of(StepKind::PrDiff), repo.path_text(), {}, run, {});
  ASSERT_TRUE(is_done(diff)) << failed_of(diff).error;
  // The PrDiff artifacts carry the cut's details that the verdict line reads.
  for (const auto& [name, value] : done_of(diff).artifacts) run.vars[name] = value;
  run.vars["verdict"] = "looks_safe";
  run.vars["analysis"] = "Adds files.";

  const auto lines = base::split_lines(merge_approval_text(StepKind::Merge, run));
  // A partial review still gives ten lines; the note goes on the verdict line (index 7).
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines[7], base::format("verdict: looks_safe \xE2\x80\x94 a partial review: the model "
                                   "saw the first 60000 of {} bytes of the diff; big.txt only in "
                                   "part; not seen: c.txt, d d.txt.",
                                   size));

  // A diff the model sees whole says nothing more, also after a cut one.
  repo.checkout("main");
  repo.checkout_new("small");
  repo.commit_file("e.txt", "small\n", "a short change");
  repo.push("small");
  run.vars["pr_head"] = "small";
  const StepOutcome whole = run_step(node_of(StepKind::PrDiff), repo.path_text(), {}, run, {});
  ASSERT_TRUE(is_done(whole)) << failed_of(whole).error;
  // The new diff's artifacts overwrite the earlier ones, so no note about the earlier cut remains.
  for (const auto& [name, value] : done_of(whole).artifacts) run.vars[name] = value;
  EXPECT_EQ(base::split_lines(merge_approval_text(StepKind::Merge, run))[7], "verdict: looks_safe");
}

TEST(CommitFileItems, FromTheScannedPathsAndEarlierChoices) {
  using namespace std::string_literals;
  // NUL-separated, every other byte part of a name: a line break, a
  // carriage return or spaces alone make no new item and are not dropped.
  RunState run = run_with({{"commit_paths", "a.txt\0\0b.txt\r\0sp ace.txt\0new\nline\0"s},
                           {"file_notes",
                            "a.txt\tnew\0a.txt.bak\tdeleted\0sp ace.txt\t\0"
                            "new\nline\tnew"s}});
  // Names holding control characters are shown quoted with escapes. The status comes from
  // `file_notes` entries of the form path, tab, status. `b.txt` has no note and gets "modified".
  // An empty note stays "". The note for `a.txt.bak`, absent from the paths, adds nothing. Every
  // item starts ticked.
  EXPECT_THAT(commit_file_items(node_of(StepKind::Commit), run),
              ElementsAre(FileItem{"a.txt", "a.txt", "new", true},
                          FileItem{"b.txt\r", "\"b.txt\\r\"", "modified", true},
                          FileItem{"sp ace.txt", "sp ace.txt", "", true},
                          FileItem{"new\nline", "\"new\\nline\"", "new", true}));
  // Only the commit node gets file items.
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

  // Duplicate paths are kept as separate items.
  EXPECT_THAT(
      commit_file_items(node_of(StepKind::Commit), run_with({{"commit_paths", "a\0a"s}})),
      ElementsAre(FileItem{"a", "a", "modified", true}, FileItem{"a", "a", "modified", true}));
  // With no `commit_paths` there are no items.
  EXPECT_THAT(commit_file_items(node_of(StepKind::Commit), RunState{}), IsEmpty());
}

}  // namespace
}  // namespace quenlith::flow
