#include "flow/previews.h"

#include <unordered_map>
#include <unordered_set>

#include "base/text.h"
#include "flow/commit_steps.h"
#include "flow/diff_cut.h"
#include "flow/drafts.h"
#include "flow/review.h"
#include "flow/scan_step.h"
#include "services/commands.h"
#include "services/forge.h"
#include "services/remote.h"

namespace quenlith::flow {

using base::format;

namespace {

constexpr const char* kScanPreview =
    "git status --porcelain\ngit diff\n\nReads the working tree and produces the diff every later "
    "step works from. Nothing is written to git \xE2\x80\x94 this only looks.";

std::string setting(const RunNode& node, const std::string& name) {
  auto it = node.config.find(name);
  return it == node.config.end() ? std::string() : it->second;
}

std::string rule_line(const std::string& title, std::size_t tail) {
  std::string line = "\xE2\x94\x80\xE2\x94\x80 " + title + " ";
  for (std::size_t i = 0; i < tail; ++i) line += "\xE2\x94\x80";
  return line;
}

// Shown after a script or remote command that answers its prompts.
std::string answer_suffix(const RunNode& node) {
  const std::string in = setting(node, "stdin");
  return in.empty() ? std::string() : format("\n\nAnswering prompts with: {}", in);
}

// Where a script runs: the branch a scan saw, or, in a flow with none, the
// repository's folder, in whatever state it is in then.
std::string script_place(const RunState& run, const std::string& repo) {
  const std::string branch = run_var(run, "branch");
  if (!branch.empty()) return branch;
  return repo.empty() ? std::string("the repository") : format("the repository {}", repo);
}

// A word a shell reads back unchanged: bare when nothing in it is special.
std::string shell_word(const std::string& word) {
  const bool plain = !word.empty() && word.find_first_not_of(
                                          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                          "0123456789@%+=:,./_-") == std::string::npos;
  return plain ? word : base::shell_quote(word);
}

// The ssh command line the step starts, with the runner's own arguments and
// quoting, so the line pasted into a shell starts the same ssh.
std::string ssh_line(const RunNode& node) {
  std::string line = "ssh";
  for (const auto& arg : services::ssh_argv(setting(node, "host"), setting(node, "port"),
                                            setting(node, "identity"), setting(node, "command"))) {
    line += " " + shell_word(arg);
  }
  return line;
}

// A command as a shell line that starts it with the same arguments.
std::string command_line(const services::Command& command) {
  std::string line = command.program;
  for (const auto& arg : command.args) line += " " + shell_word(arg);
  return line;
}

// A note of the drafts after the command it concerns; nothing when empty.
std::string note(const std::string& text) {
  return text.empty() ? std::string() : format("\n\n{}", text);
}

std::string commit_preview(const RunState& run, const std::string& repo) {
  std::string branch_line = format("stay on branch {}\n", run_var(run, "branch"));
  if (needs_topic_branch(run)) {
    // The name the step will make, moved aside from a branch in its way.
    const std::string topic = run.shown_topic_branch.empty()
                                  ? free_branch_name(repo, run_var(run, "branch_name"))
                                  : run.shown_topic_branch;
    branch_line = format("git checkout -b {}\n", topic);
  }
  const std::string body = run_var(run, "commit_body");
  const std::string body_part = base::is_blank(body) ? std::string() : format(" -m \"{}\"", body);
  return format("{}git add -- <the files below>\ngit commit -m \"{}\"{}{}", branch_line,
                run_var(run, "commit_subject"), body_part, note(run_var(run, kSubjectCut)));
}

// The forge's command with the title and the body as the forge gets it.
std::string open_pr_preview(const RunState& run) {
  const services::Forge forge = services::parse_forge_key(run_var(run, "forge"));
  const std::string title = run_var(run, "pr_title");
  // A text the forge's tool would read as a file stops the step before it
  // runs anything: the approval says so, not a command that will not run.
  if (auto refused = services::pull_request_refusal(forge, run_var(run, "base"),
                                                    run_var(run, "work_branch"), title)) {
    return format("Nothing will run: {}", *refused);
  }
  const auto command = services::pull_request_command(
      forge, run_var(run, "base"), run_var(run, "work_branch"), title, run_var(run, "pr_body"));
  if (!command) {
    return format("Nothing will run: no pull request can be opened on {}.",
                  services::forge_display_name(forge));
  }
  return format("{}\n\nTitle:\n  {}\n\nBody:\n{}{}", command_line(*command), title, command->input,
                note(run_var(run, kTitleCut)));
}

}  // namespace

std::string approval_preview(const RunNode& node, const RunState& run, const std::string& repo) {
  switch (node.kind) {
    case StepKind::ScanChanges:
      return kScanPreview;
    case StepKind::Commit:
      return commit_preview(run, repo);
    case StepKind::Push:
      if (run_var(run, "work_branch").empty()) {
        return format("Nothing will run: {}.", kNoBranchToPush);
      }
      // The command as it runs: the branch by its full name on both sides.
      return format("{}\n\nThis publishes the branch to origin.",
                    command_line(services::cmd::git_push_upstream(run_var(run, "work_branch"))));
    case StepKind::OpenPr:
      return open_pr_preview(run);
    case StepKind::PrDiff: {
      const std::string b = run_var(run, "pr_base");
      const std::string h = run_var(run, "pr_head");
      return format(
          "git fetch origin refs/heads/{} refs/heads/{}\ngit diff "
          "refs/remotes/origin/{}...refs/remotes/origin/{}\n\nReads the pull request's diff "
          "from git \xE2\x80\x94 nothing is written, this only looks. Worth a look before the "
          "model "
          "analyses it.",
          b, h, b, h);
    }
    case StepKind::Merge:
      return merge_approval_text(node.kind, run);
    case StepKind::RunScript:
      // Quoted as the shell reads it back, so the line can be pasted as it stands.
      return format("sh -c {}\n\nin {}{}", base::shell_quote(setting(node, "command")),
                    script_place(run, repo), answer_suffix(node));
    case StepKind::RunRemote:
      return format("{}\n\nThis runs on another machine.{}", ssh_line(node), answer_suffix(node));
    default:
      return {};
  }
}

std::string merge_approval_text(StepKind kind, const RunState& run) {
  if (kind != StepKind::Merge) return {};
  const std::string n = run_var(run, "pr_number");
  // Azure DevOps completes; GitHub, and any forge the step refuses, show gh's merge.
  const bool azure =
      services::parse_forge_key(run_var(run, "forge")).kind == services::ForgeKind::Azure;
  const std::string reviewed = run_var(run, "pr_head_sha");
  const services::Command merge = azure ? services::cmd::az_pr_complete_pinned(
                                              n, kProjectShown, kRepositoryShown, kBodyFileShown)
                                        : services::cmd::gh_pr_merge_squash(n, reviewed);
  // What the forge and the model wrote shows as text of theirs: none of it
  // moves the lines of the approval, and a one-line value starts no line.
  const auto line = [&](const char* name) { return base::one_line(run_var(run, name)); };
  const auto lines_of = [&](const char* name) {
    return base::without_controls(run_var(run, name));
  };
  std::string verdict = format("verdict: {}", line("verdict"));
  if (const std::string cut = run_var(run, kPrDiffCut); !cut.empty()) {
    verdict += format(" \xE2\x80\x94 {}", cut);
  }
  std::string what = command_line(merge);
  if (azure) {
    what += format(
        "\n\n{} holds {} with the pull request's own completion options: it completes only "
        "while its branch ends at the reviewed commit. {} and {} are its ids, read as it merges.",
        kBodyFileShown, azure_completion_body(reviewed, nullptr), kProjectShown, kRepositoryShown);
  }
  const std::vector<std::string> lines = {
      what,
      "",
      rule_line("CI", 32),
      lines_of("checks_summary"),
      format("merge state: {}", line("merge_state")),
      lines_of("checks_detail"),
      rule_line("Model", 29),
      verdict,
      "",
      lines_of("analysis"),
  };
  return base::join(lines, "\n");
}

std::vector<FileItem> commit_file_items(const RunNode& node, const RunState& run) {
  if (node.kind != StepKind::Commit) return {};
  const FileNotes notes(run.vars);
  std::vector<FileItem> items;
  // Each row is labelled by its own record, also when a path has two.
  std::unordered_map<std::string, std::size_t> seen;
  for (auto& path : nul_separated(run_var(run, "commit_paths"))) {
    std::string label = base::readable_path(path);
    std::string kind = notes.kind_of(path, seen[path]++);
    items.push_back(FileItem{std::move(path), std::move(label), std::move(kind), true});
  }
  carry_choices(items, run);
  attach_shown_contents(items, run.vars);
  // Rows the scan's diff did not show are told apart: ticked, they go in unseen.
  mark_unseen_rows(items, cut_from_artifact(run_var(run, kDiffCut)).get(), run_var(run, "diff"));
  return items;
}

void carry_choices(std::vector<FileItem>& items, const RunState& run) {
  // By path and kind: of a path's two rows, the one left out stays out alone.
  std::unordered_set<std::string> unchecked;
  for (const auto& [id, record] : run.nodes) {
    for (const auto& f : record.files) {
      if (!f.included) unchecked.insert(file_row_key(f.path, f.kind));
    }
    unchecked.insert(record.left_out.begin(), record.left_out.end());
  }
  for (auto& item : items) item.included = !unchecked.contains(file_row_key(item.path, item.kind));
}

std::string file_row_key(const std::string& path, const std::string& kind) {
  std::string key = path;
  key += '\0';
  key += kind;
  return key;
}

std::pair<std::string_view, std::string_view> split_file_row_key(std::string_view key) {
  const std::size_t nul = key.find('\0');
  if (nul == std::string_view::npos) return {key, {}};
  return {key.substr(0, nul), key.substr(nul + 1)};
}

std::size_t find_file_row(const std::vector<FileItem>& files, std::string_view key) {
  const auto [path, kind] = split_file_row_key(key);
  std::size_t first = std::string::npos;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (files[i].path != path) continue;
    if (files[i].kind == kind) return i;
    if (first == std::string::npos) first = i;
  }
  return first;
}

}  // namespace quenlith::flow
