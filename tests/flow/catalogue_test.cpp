/*
 * Checks the step catalogue against a copy written out by hand. Each row of kRows must match the
 * catalogue entry at the same index, field by field, so a reordered step, a renamed artifact or an
 * edited sentence fails the first test. The other tests cover the parameters of the two command
 * steps and show that step_kind_by_id matches ids byte for byte. They also cover how
 * expand_id_template substitutes "{id}", and how resolve_node merges a NodeDef with its catalogue
 * entry: filled defaults, expanded outputs, the gated override, and nullopt for a step it does not
 * know.
 */
#include "flow/catalogue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quenlith::flow {
namespace {

using Ids = std::vector<std::string>;

// Copies a span of string_view into owned strings so that EXPECT_EQ can compare a catalogue list
// with an Ids vector directly; an empty span gives an empty vector, which is what the rows with no
// inputs expect.
Ids texts(std::span<const std::string_view> list) { return Ids(list.begin(), list.end()); }

// One expected catalogue entry. Its fields are in the order the loop below compares them, and the
// texts must match exactly, punctuation included (the em dashes in subtitles and descriptions).
struct SpecRow {
  const char* id;
  StepKind kind;
  Ids inputs;
  Ids outputs;
  // Positional in every row: for run_remote the three values are false, true, true, meaning no
  // model call, gated and remote.
  bool model, gated, remote;
  const char* title;
  const char* subtitle;
  const char* description;
};

// Shared by both scan rows: scan_changes and scan_changes_auto write the same six artifacts and
// differ only in gated.
const Ids kScanOut = {"branch", "stat", "diff", "commit_paths", "file_notes", "untracked"};

// The order of kRows is the catalogue's order. Entries are compared by index, so a step inserted
// in the catalogue needs its row inserted at the same position here.
const std::vector<SpecRow> kRows = {
    {"preflight",
     StepKind::Preflight,
     {},
     {"remote_url", "forge", "base"},
     false,
     false,
     false,
     "Preflight",
     "Remote, forge, credentials, model",
     "Checks everything a run depends on before anything is touched: the remote and which forge "
     "it is, the base branch, the platform credentials, and that the model answers."},
    {"scan_changes",
     StepKind::ScanChanges,
     {"base"},
     kScanOut,
     false,
     true,
     false,
     "Scan changes",
     "Read the working tree",
     "Reads the uncommitted changes and produces the diff every later step works from. New files "
     "get a diff too, without touching the index."},
    {"scan_changes_auto",
     StepKind::ScanChanges,
     {"base"},
     kScanOut,
     false,
     false,
     false,
     "Scan changes (auto)",
     "Read the working tree, no approval",
     "The same scan as \"Scan changes\" — same diff, same artifacts — but does not stop for a look "
     "first. For a flow where reviewing the diff up front adds nothing you don't already know."},
    {"draft_commit",
     StepKind::DraftCommit,
     {"stat", "diff"},
     {"branch_name", "commit_subject", "commit_body"},
     true,
     false,
     false,
     "Draft commit message",
     "Model call — subject, body, branch name",
     "Turns the diff into a Conventional Commits subject, a short body, and a branch name."},
    {"commit",
     StepKind::Commit,
     {"branch_name", "commit_subject", "commit_body", "commit_paths"},
     {"work_branch", "commit_sha"},
     false,
     true,
     false,
     "Commit",
     "Branch if needed, stage, commit",
     "Opens a topic branch when sitting on a protected one, stages exactly the files left checked "
     "at the approval, and commits."},
    {"draft_pr",
     StepKind::DraftPr,
     {"stat", "diff", "commit_subject"},
     {"pr_title", "pr_body"},
     true,
     false,
     false,
     "Draft PR description",
     "Model call — title and body",
     "Writes the pull request title and body from the diff. Depends on the diff, not on the push, "
     "so it can run alongside git."},
    {"push",
     StepKind::Push,
     {"work_branch"},
     {"push_output"},
     false,
     true,
     false,
     "Push branch",
     "git push -u origin <branch>",
     "Publishes the working branch to origin."},
    {"open_pr",
     StepKind::OpenPr,
     {"work_branch", "base", "pr_title", "pr_body"},
     {"pr_url"},
     false,
     true,
     false,
     "Open pull request",
     "gh pr create / az repos pr create",
     "Opens the pull request on whichever forge the remote points at."},
    {"find_pr",
     StepKind::FindPr,
     {"forge"},
     {"pr_number", "pr_title", "pr_url", "pr_base", "pr_head"},
     false,
     false,
     false,
     "Find the pull request",
     "The open PR for this branch",
     "Looks up the open pull request whose source branch is the one checked out."},
    {"pr_status",
     StepKind::PrStatus,
     {"pr_number"},
     {"checks_summary", "checks_state", "merge_state"},
     false,
     false,
     false,
     "CI status",
     "Checks and mergeability",
     "Reads the check rollup and merge state from the forge. GitHub only so far; on Azure it "
     "reports that it did not look rather than claiming green."},
    {"pr_diff",
     StepKind::PrDiff,
     {"pr_base", "pr_head"},
     {"pr_diff", "pr_stat"},
     false,
     true,
     false,
     "Fetch the diff",
     "git diff base...head",
     "Gets the pull request's diff from git rather than the forge, so it works the same on every "
     "platform."},
    {"analyse",
     StepKind::Analyse,
     {"pr_diff", "pr_stat", "pr_title"},
     {"verdict", "analysis", "finding_count"},
     true,
     false,
     false,
     "Analyse for regressions",
     "Model call — what could this break?",
     "Reviews the diff for concrete regressions. Every finding must quote the diff verbatim; "
     "quotes "
     "that are not in the diff are dropped."},
    {"merge",
     StepKind::Merge,
     {"pr_number", "checks_summary", "verdict", "analysis"},
     {"merge_output"},
     false,
     true,
     false,
     "Merge",
     "Squash and delete the branch",
     "Merges the pull request. The approval shows the CI state and the model's verdict side by "
     "side; nothing blocks the merge on its own."},
    {"sync",
     StepKind::Sync,
     {"pr_base"},
     {"sync_output"},
     false,
     false,
     false,
     "Back to base",
     "Checkout the base branch and pull",
     "Returns to the base branch and fast-forwards it."},
    {"run_script",
     StepKind::RunScript,
     {},
     {"{id}_output", "{id}_exit"},
     false,
     true,
     false,
     "Run a script",
     "A command in the repository",
     "Runs any command in the repository root — a release script, a test suite, a deploy. Its "
     "output becomes an artifact named after this step, so a later step can read it."},
    {"run_remote",
     StepKind::RunRemote,
     {},
     {"{id}_output", "{id}_exit"},
     false,
     true,
     true,
     "Run on a server",
     "A command over ssh",
     "Runs a command on another machine over ssh — a deploy, a smoke test against staging, a "
     "service restart. Quenlith stores no keys: it shells out to your own ssh, so ~/.ssh/config "
     "aliases, agent forwarding and known_hosts all work as they do in a terminal."},
};

TEST(StepCatalogue, HoldsEveryStepInOrderWithItsTextsContractAndFlags) {
  // Asserted first so that STEP_CATALOGUE[i] in the loop stays in range when the catalogue is
  // shorter than kRows.
  ASSERT_EQ(STEP_CATALOGUE.size(), kRows.size());
  for (std::size_t i = 0; i < kRows.size(); ++i) {
    const SpecRow& row = kRows[i];
    const StepSpec& spec = STEP_CATALOGUE[i];
    // Labels any failure inside this iteration with the step id, since the assertions below name
    // only fields.
    SCOPED_TRACE(row.id);
    EXPECT_EQ(spec.id, row.id);
    EXPECT_EQ(spec.kind, row.kind);
    EXPECT_EQ(texts(spec.inputs), row.inputs);
    EXPECT_EQ(texts(spec.outputs), row.outputs);
    EXPECT_EQ(spec.model, row.model);
    EXPECT_EQ(spec.gated, row.gated);
    EXPECT_EQ(spec.remote, row.remote);
    EXPECT_EQ(spec.title, row.title);
    EXPECT_EQ(spec.subtitle, row.subtitle);
    EXPECT_EQ(spec.description, row.description);
    // Only the two command kinds carry parameters; every other step must have an empty params
    // list, and these two must not.
    const bool has_params = row.kind == StepKind::RunScript || row.kind == StepKind::RunRemote;
    EXPECT_EQ(spec.params.empty(), !has_params);
  }
}

TEST(StepCatalogue, ParametersOfTheCommandSteps) {
  struct ParamRow {
    const char* name;
    const char* label;
    const char* placeholder;
    const char* help;
    bool multiline, required;
  };
  // Flattens each StepParam into
  // "name|label|placeholder|help|single-or-multi|required-or-optional". One vector comparison then
  // checks every field and the order of the parameters; for example, the first row of run_script
  // becomes "command|Command|./scripts/release.sh --patch|…|single|required".
  const auto rows_of = [](const StepSpec& spec) {
    std::vector<std::string> out;
    for (const StepParam& p : spec.params) {
      out.push_back(std::string(p.name) + "|" + std::string(p.label) + "|" +
                    std::string(p.placeholder) + "|" + std::string(p.help) + "|" +
                    (p.multiline ? "multi" : "single") + "|" +
                    (p.required ? "required" : "optional"));
    }
    return out;
  };
  // run_script has exactly two parameters, command and then stdin; the command is single-line and
  // required, and stdin is multiline and optional.
  EXPECT_EQ(rows_of(*step_kind_by_id("run_script")),
            (Ids{"command|Command|./scripts/release.sh --patch|Run through `sh -c` in the "
                 "repository root, so pipes and arguments work as they do in a "
                 "terminal.|single|required",
                 "stdin|Answer prompts with|y|Sent to the command's stdin. A script that asks for "
                 "confirmation needs this, because it has no terminal to ask through — and "
                 "Quenlith already asked you at the approval.|multi|optional"}));
  const Ids remote = rows_of(*step_kind_by_id("run_remote"));
  // Five rows are asserted before params[0] and remote.begin() + 1 are used below, so neither
  // reaches past the end.
  ASSERT_EQ(remote.size(), 5u);
  // The host placeholder is an example destination; everything else is exact.
  const StepParam& host = step_kind_by_id("run_remote")->params[0];
  EXPECT_EQ(host.name, "host");
  EXPECT_EQ(host.label, "Host");
  EXPECT_NE(host.placeholder.find('@'), std::string_view::npos);
  EXPECT_EQ(host.help, "`user@host`, or any alias from your ~/.ssh/config.");
  EXPECT_FALSE(host.multiline);
  EXPECT_TRUE(host.required);
  // The four rows after host are compared exactly and in order: command, identity, port, stdin.
  EXPECT_EQ(Ids(remote.begin() + 1, remote.end()),
            (Ids{"command|Command|cd /srv/app && ./deploy.sh|Run by the login shell on the remote "
                 "host.|multi|required",
                 "identity|Identity file|~/.ssh/id_ed25519|Optional. Leave empty to let ssh and "
                 "your agent choose, which is usually the right answer.|single|optional",
                 "port|Port|22|Optional.|single|optional",
                 "stdin|Answer prompts with|y|Sent to the remote command's "
                 "stdin.|multi|optional"}));
}

TEST(StepKindById, MatchesIdsExactly) {
  for (std::size_t i = 0; i < STEP_CATALOGUE.size(); ++i) {
    // Compares addresses: the lookup must return a pointer to the catalogue's own entry for each
    // id.
    EXPECT_EQ(step_kind_by_id(STEP_CATALOGUE[i].id), &STEP_CATALOGUE[i]);
  }
  // The misses cover a capitalised id, surrounding spaces, the empty string, a prefix of an id and
  // a trailing newline, so matching is exact and case-sensitive.
  for (const char* miss :
       {"Preflight", "Run_remote", " preflight", "preflight ", "", "scan", "run_remote\n"}) {
    EXPECT_EQ(step_kind_by_id(miss), nullptr) << "[" << miss << "]";
  }
  // A five-byte view whose last byte is NUL must not match "sync": the comparison uses the view's
  // length instead of stopping at the NUL.
  EXPECT_EQ(step_kind_by_id(std::string_view("sync\0", 5)), nullptr);
}

TEST(ExpandIdTemplate, ReplacesEveryMarkerOnce) {
  struct Case {
    const char* tmpl;
    const char* id;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"{id}_output", "deploy", "deploy_output"},
      {"base", "deploy", "base"},
      {"{id}-{id}", "x", "x-x"},
      {"{{id}}", "x", "{x}"},
      {"{id}_exit", "{id}", "{id}_exit"},  // the id is inserted, not expanded again
      {"{id}_output", "", "_output"},
      {"{ID}_output", "x", "{ID}_output"},
      {"", "x", ""},
  };
  // Traced through the cases: "{id}-{id}" with "x" shows that every marker is replaced; "{{id}}"
  // gives "{x}", replacing only the inner marker; an id of "{id}" is not scanned again; "{ID}" is
  // left alone because matching is case-sensitive; an empty id leaves "_output".
  for (const Case& c : cases) EXPECT_EQ(expand_id_template(c.tmpl, c.id), c.expected) << c.tmpl;
}

TEST(ResolveNode, FillsCatalogueDefaultsAndExpandsArtifacts) {
  // The NodeDef carries only an id and a step; everything else in the expected RunNode comes from
  // run_script's catalogue entry.
  NodeDef script = node_def_new("release", "run_script");
  const std::optional<RunNode> run = resolve_node(script);
  ASSERT_TRUE(run.has_value());
  // Beyond the catalogue's texts and flags, the only change is in the outputs: "{id}_output" and
  // "{id}_exit" become release_output and release_exit.
  const RunNode expected{"release",
                         "Run a script",
                         "A command in the repository",
                         {},
                         {},
                         {"release_output", "release_exit"},
                         {},
                         false,
                         true,
                         StepKind::RunScript};
  EXPECT_EQ(*run, expected);

  NodeDef own = node_def_new("d", "draft_commit");
  own.title = " ";  // not empty, so it is the node's own
  own.subtitle = "Mine";
  own.deps = {"scan", "preflight"};
  // The config passes through unchanged, including a key no step declares and an empty command, on
  // a step that has no parameters.
  own.config = {{"unknown", "kept"}, {"command", ""}};
  const RunNode drafted = resolve_node(own).value();
  EXPECT_EQ(drafted.title, " ");
  EXPECT_EQ(drafted.subtitle, "Mine");
  EXPECT_EQ(drafted.deps, (Ids{"scan", "preflight"}));
  // draft_commit's inputs come from the catalogue, not from the node.
  EXPECT_EQ(drafted.inputs, (Ids{"stat", "diff"}));
  EXPECT_EQ(drafted.config, own.config);
  EXPECT_TRUE(drafted.model);
  EXPECT_FALSE(drafted.gated);
  EXPECT_EQ(drafted.kind, StepKind::DraftCommit);

  // An empty node id still expands, which leaves only the suffixes.
  EXPECT_EQ(resolve_node(node_def_new("", "run_remote"))->outputs, (Ids{"_output", "_exit"}));
  // An id that is itself "{id}" is inserted once and not expanded again.
  EXPECT_EQ(resolve_node(node_def_new("{id}", "run_script"))->outputs,
            (Ids{"{id}_output", "{id}_exit"}));
}

TEST(ResolveNode, ApprovalSwitchOverridesTheStepDefault) {
  struct Case {
    const char* step;
    std::optional<bool> gated;
    bool expected;
  };
  // With std::nullopt the catalogue default stands (true for run_script, false for
  // scan_changes_auto); a set value wins either way, so scan_changes_auto with true becomes gated.
  const std::vector<Case> cases = {
      {"run_script", std::nullopt, true}, {"run_script", false, false},
      {"run_script", true, true},         {"scan_changes_auto", std::nullopt, false},
      {"scan_changes_auto", true, true},  {"sync", false, false},
  };
  for (const Case& c : cases) {
    NodeDef node = node_def_new("n", c.step);
    node.gated = c.gated;
    EXPECT_EQ(resolve_node(node)->gated, c.expected) << c.step;
  }
}

TEST(ResolveNode, UnknownStepGivesNone) {
  // "scan" is not a catalogue id, so the own title and gated flag do not rescue the node: the
  // result is nullopt.
  NodeDef node = node_def_new("scan", "scan");
  node.title = "Scan";
  node.gated = true;
  EXPECT_EQ(resolve_node(node), std::nullopt);
  // "Commit" differs from the id commit only in case, and still resolves to nothing.
  EXPECT_EQ(resolve_node(node_def_new("x", "Commit")), std::nullopt);
}

}  // namespace
}  // namespace quenlith::flow
