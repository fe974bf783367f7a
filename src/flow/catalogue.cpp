/*
 * Turns a flow's nodes into runnable steps by way of a fixed table of step kinds. Each StepSpec
 * entry ties an id to its titles, a description, the artifact names it reads and writes, its
 * parameters, a StepKind and three flags. step_kind_by_id finds an entry by exact id. resolve_node
 * starts from that entry and lets the node's own title, subtitle and gating override it. It also
 * fills each "{id}" in the artifact names with the node's id. All the tables are constexpr arrays
 * with static storage, so the spans and pointers handed out stay valid for the whole program.
 */
#include "flow/catalogue.h"

#include <cstring>

namespace quenlith::flow {

namespace {

using sv = std::string_view;

// One element exists only so the span has a real pointer. none() gives it length zero, so loops
// over a step's inputs or outputs run no times for it.
constexpr sv kNone[] = {""};  // only for an empty span's pointer
constexpr std::span<const sv> none() { return std::span<const sv>(kNone, 0); }

// Artifact names link the steps: a name one entry writes is the name another reads. For example,
// "pr_diff" from kPrDiffOut is read through kAnalyseIn, and "verdict" from kAnalyseOut is read
// through kMergeIn. Renaming one side alone breaks that link.
constexpr sv kPreflightOut[] = {"remote_url", "forge", "base"};
constexpr sv kBaseIn[] = {"base"};
constexpr sv kScanOut[] = {"branch", "stat", "diff", "commit_paths", "file_notes", "untracked"};
constexpr sv kDraftCommitIn[] = {"stat", "diff"};
constexpr sv kDraftCommitOut[] = {"branch_name", "commit_subject", "commit_body"};
constexpr sv kCommitIn[] = {"branch_name", "commit_subject", "commit_body", "commit_paths"};
constexpr sv kCommitOut[] = {"work_branch", "commit_sha"};
constexpr sv kDraftPrIn[] = {"stat", "diff", "commit_subject"};
constexpr sv kDraftPrOut[] = {"pr_title", "pr_body"};
constexpr sv kPushIn[] = {"work_branch"};
constexpr sv kPushOut[] = {"push_output"};
constexpr sv kOpenPrIn[] = {"work_branch", "base", "pr_title", "pr_body"};
constexpr sv kOpenPrOut[] = {"pr_url"};
constexpr sv kFindPrIn[] = {"forge"};
constexpr sv kFindPrOut[] = {"pr_number", "pr_title", "pr_url", "pr_base", "pr_head"};
constexpr sv kPrStatusIn[] = {"pr_number"};
constexpr sv kPrStatusOut[] = {"checks_summary", "checks_state", "merge_state"};
constexpr sv kPrDiffIn[] = {"pr_base", "pr_head"};
constexpr sv kPrDiffOut[] = {"pr_diff", "pr_stat"};
constexpr sv kAnalyseIn[] = {"pr_diff", "pr_stat", "pr_title"};
constexpr sv kAnalyseOut[] = {"verdict", "analysis", "finding_count"};
constexpr sv kMergeIn[] = {"pr_number", "checks_summary", "verdict", "analysis"};
constexpr sv kMergeOut[] = {"merge_output"};
constexpr sv kSyncIn[] = {"pr_base"};
constexpr sv kSyncOut[] = {"sync_output"};
// "{id}" is replaced by the node's id in resolve_node. A run_script node "deploy" writes
// "deploy_output" and "deploy_exit", so two command nodes in one flow never write the same
// artifact.
constexpr sv kCommandOut[] = {"{id}_output", "{id}_exit"};

// Holds one value-initialised parameter for the same reason as kNone: a valid pointer behind a
// span of length zero.
constexpr StepParam kNoParams[] = {{}};
constexpr std::span<const StepParam> no_params() {
  return std::span<const StepParam>(kNoParams, 0);
}

constexpr StepParam kScriptParams[] = {
    {"command", "Command", "./scripts/release.sh --patch",
     "Run through `sh -c` in the repository root, so pipes and arguments work as they do in a "
     "terminal.",
     false, true},
    {"stdin", "Answer prompts with", "y",
     "Sent to the command's stdin. A script that asks for confirmation needs this, because it "
     "has no terminal to ask through \u2014 and Quenlith already asked you at the approval.",
     true, false},
};

constexpr StepParam kRemoteParams[] = {
    {"host", "Host", "deploy@staging.example.com",
     "`user@host`, or any alias from your ~/.ssh/config.", false, true},
    {"command", "Command", "cd /srv/app && ./deploy.sh",
     "Run by the login shell on the remote host.", true, true},
    {"identity", "Identity file", "~/.ssh/id_ed25519",
     "Optional. Leave empty to let ssh and your agent choose, which is usually the right answer.",
     false, false},
    {"port", "Port", "22", "Optional.", false, false},
    {"stdin", "Answer prompts with", "y", "Sent to the remote command's stdin.", true, false},
};

// Only "scan_changes" uses this text. "scan_changes_auto" has its own description, and differs
// from it in the data only by its second flag.
constexpr sv kScanDescription =
    "Reads the uncommitted changes and produces the diff every later step works from. New files "
    "get a diff too, without touching the index.";

}  // namespace

// The size must equal the number of entries, which is sixteen. With fewer entries, the rest would
// be value-initialised with empty ids and would still be scanned by step_kind_by_id.
constexpr std::array<StepSpec, 16> STEP_CATALOGUE = {{
    {"preflight", "Preflight", "Remote, forge, credentials, model",
     "Checks everything a run depends on before anything is touched: the remote and which forge "
     "it is, the base branch, the platform credentials, and that the model answers.",
     none(), kPreflightOut, no_params(), StepKind::Preflight, false, false, false},
    {"scan_changes", "Scan changes", "Read the working tree", kScanDescription, kBaseIn, kScanOut,
     no_params(), StepKind::ScanChanges, false, true, false},
    {"scan_changes_auto", "Scan changes (auto)", "Read the working tree, no approval",
     "The same scan as \"Scan changes\" \u2014 same diff, same artifacts \u2014 but does not stop "
     "for a look first. For a flow where reviewing the diff up front adds nothing you don't "
     "already know.",
     kBaseIn, kScanOut, no_params(), StepKind::ScanChanges, false, false, false},
    {"draft_commit", "Draft commit message", "Model call \u2014 subject, body, branch name",
     "Turns the diff into a Conventional Commits subject, a short body, and a branch name.",
     kDraftCommitIn, kDraftCommitOut, no_params(), StepKind::DraftCommit, true, false, false},
    {"commit", "Commit", "Branch if needed, stage, commit",
     "Opens a topic branch when sitting on a protected one, stages exactly the files left "
     "checked at the approval, and commits.",
     kCommitIn, kCommitOut, no_params(), StepKind::Commit, false, true, false},
    {"draft_pr", "Draft PR description", "Model call \u2014 title and body",
     "Writes the pull request title and body from the diff. Depends on the diff, not on the "
     "push, so it can run alongside git.",
     kDraftPrIn, kDraftPrOut, no_params(), StepKind::DraftPr, true, false, false},
    {"push", "Push branch", "git push -u origin <branch>",
     "Publishes the working branch to origin.", kPushIn, kPushOut, no_params(), StepKind::Push,
     false, true, false},
    {"open_pr", "Open pull request", "gh pr create / az repos pr create",
     "Opens the pull request on whichever forge the remote points at.", kOpenPrIn, kOpenPrOut,
     no_params(), StepKind::OpenPr, false, true, false},
    {"find_pr", "Find the pull request", "The open PR for this branch",
     "Looks up the open pull request whose source branch is the one checked out.", kFindPrIn,
     kFindPrOut, no_params(), StepKind::FindPr, false, false, false},
    {"pr_status", "CI status", "Checks and mergeability",
     "Reads the check rollup and merge state from the forge. GitHub only so far; on Azure it "
     "reports that it did not look rather than claiming green.",
     kPrStatusIn, kPrStatusOut, no_params(), StepKind::PrStatus, false, false, false},
    {"pr_diff", "Fetch the diff", "git diff base...head",
     "Gets the pull request's diff from git rather than the forge, so it works the same on every "
     "platform.",
     kPrDiffIn, kPrDiffOut, no_params(), StepKind::PrDiff, false, true, false},
    {"analyse", "Analyse for regressions", "Model call \u2014 what could this break?",
     "Reviews the diff for concrete regressions. Every finding must quote the diff verbatim; "
     "quotes that are not in the diff are dropped.",
     kAnalyseIn, kAnalyseOut, no_params(), StepKind::Analyse, true, false, false},
    {"merge", "Merge", "Squash and delete the branch",
     "Merges the pull request. The approval shows the CI state and the model's verdict side by "
     "side; nothing blocks the merge on its own.",
     kMergeIn, kMergeOut, no_params(), StepKind::Merge, false, true, false},
    {"sync", "Back to base", "Checkout the base branch and pull",
     "Returns to the base branch and fast-forwards it.", kSyncIn, kSyncOut, no_params(),
     StepKind::Sync, false, false, false},
    {"run_script", "Run a script", "A command in the repository",
     "Runs any command in the repository root \u2014 a release script, a test suite, a deploy. "
     "Its output becomes an artifact named after this step, so a later step can read it.",
     none(), kCommandOut, kScriptParams, StepKind::RunScript, false, true, false},
    {"run_remote", "Run on a server", "A command over ssh",
     "Runs a command on another machine over ssh \u2014 a deploy, a smoke test against staging, a "
     "service restart. Quenlith stores no keys: it shells out to your own ssh, so ~/.ssh/config "
     "aliases, agent forwarding and known_hosts all work as they do in a terminal.",
     none(), kCommandOut, kRemoteParams, StepKind::RunRemote, false, true, true},
}};

// A linear scan of sixteen entries in which the first match wins. It returns a pointer into the
// static table, or nullptr for an id no entry has. The ids in the table are distinct, so the order
// of entries does not change the result.
const StepSpec* step_kind_by_id(std::string_view id) {
  // Length first, then the bytes: no allocation on this hot path.
  for (const StepSpec& spec : STEP_CATALOGUE) {
    // The size check comes first, so memcmp never reads past either string. An empty id matches
    // nothing, because every id in the table is non-empty.
    if (spec.id.size() == id.size() && std::memcmp(spec.id.data(), id.data(), id.size()) == 0) {
      return &spec;
    }
  }
  return nullptr;
}

// Copies the template and puts node_id in place of each non-overlapping "{id}". For "{id}_output"
// and "deploy", the first hit is at 0: nothing is copied before it, "deploy" is appended, and pos
// moves to 4. The tail "_output" then gives "deploy_output". The search runs over the template and
// not over the output, so a node id that itself holds "{id}" is not expanded again.
std::string expand_id_template(std::string_view tmpl, std::string_view node_id) {
  constexpr std::string_view kMarker = "{id}";
  std::string out;
  // The template's size is only a lower bound: each marker of four bytes may become a longer id.
  out.reserve(tmpl.size());
  std::size_t pos = 0;
  while (true) {
    const std::size_t hit = tmpl.find(kMarker, pos);
    if (hit == std::string_view::npos) break;
    out.append(tmpl, pos, hit - pos);
    out.append(node_id);
    pos = hit + kMarker.size();
  }
  // Appends what follows the last marker. This is the whole template when no marker was found, and
  // nothing when the template ends with one.
  out.append(tmpl, pos);
  return out;
}

// Returns nullopt when the node names a step kind the table lacks, so the caller must handle an
// unknown step.
std::optional<RunNode> resolve_node(const NodeDef& node) {
  const StepSpec* spec = step_kind_by_id(node.step);
  if (!spec) return std::nullopt;
  RunNode run;
  run.id = node.id;
  // An empty title or subtitle on the node means the catalogue's text is used instead.
  run.title = node.title.empty() ? std::string(spec->title) : node.title;
  run.subtitle = node.subtitle.empty() ? std::string(spec->subtitle) : node.subtitle;
  run.deps = node.deps;
  // Kinds built with none() leave the node with no inputs.
  for (sv in : spec->inputs) run.inputs.push_back(expand_id_template(in, node.id));
  for (sv out : spec->outputs) run.outputs.push_back(expand_id_template(out, node.id));
  // The node's config is copied as given; nothing here checks it against the kind's declared
  // parameters.
  run.config = node.config;
  run.model = spec->model;
  // A gating choice set on the node wins over the kind's default. For example, a "scan_changes"
  // node can turn its default approval off, and a "sync" node can turn one on.
  run.gated = node.gated.value_or(spec->gated);
  run.kind = spec->kind;
  return run;
}

}  // namespace quenlith::flow
