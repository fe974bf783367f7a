#include "flow/commit_steps.h"

#include <algorithm>
#include <mutex>

#include "base/text.h"
#include "flow/executor.h"
#include "services/commands.h"
#include "services/forge.h"

namespace quenlith::flow {

namespace cmd = services::cmd;
using base::format;
using services::StatusEntry;

namespace {

std::mutex clock_mutex;
LocalClock clock_override;

std::tm local_now() {
  {
    std::lock_guard lock(clock_mutex);
    if (clock_override) return clock_override();
  }
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return tm;
}

std::string time_suffix() {
  const std::tm tm = local_now();
  char buf[16];
  const std::size_t n = std::strftime(buf, sizeof buf, "%H%M%S", &tm);
  return std::string(buf, n);
}

bool contains_text(const std::vector<std::string>& list, const std::string& text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

}  // namespace

void set_local_clock(LocalClock clock) {
  std::lock_guard lock(clock_mutex);
  clock_override = std::move(clock);
}

bool needs_topic_branch(const RunState& state) {
  const std::string branch = run_var(state, "branch");
  if (branch == run_var(state, "base")) return true;
  return services::is_protected_branch(branch);
}

std::vector<std::string> included_paths(const std::vector<FileItem>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) {
    if (f.included) out.push_back(f.path);
  }
  return out;
}

std::vector<std::string> nonblank_lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string piece = text.substr(start, end - start);
    if (!base::is_blank(piece)) out.push_back(std::move(piece));
    start = end + 1;
  }
  return out;
}

bool needs_staging(const std::string& path, const std::vector<StatusEntry>& status) {
  if (status.empty()) return true;
  auto it = std::find_if(status.begin(), status.end(),
                         [&](const StatusEntry& e) { return e.path == path; });
  if (it == status.end()) return true;
  if (it->code.size() < 2) return false;
  return it->code[1] != ' ';
}

std::vector<std::string> paths_to_stage(const std::vector<std::string>& approved,
                                        const std::vector<StatusEntry>& status) {
  std::vector<std::string> out;
  for (const auto& p : approved) {
    if (needs_staging(p, status)) out.push_back(p);
  }
  return out;
}

std::vector<std::string> staged_paths(const std::vector<StatusEntry>& status) {
  std::vector<std::string> out;
  for (const auto& e : status) {
    if (!e.code.empty() && e.code[0] != '?' && e.code[0] != ' ') out.push_back(e.path);
  }
  return out;
}

std::vector<std::string> retain_not_in(const std::vector<std::string>& texts,
                                       const std::vector<std::string>& others) {
  std::vector<std::string> out;
  for (const auto& t : texts) {
    if (!contains_text(others, t)) out.push_back(t);
  }
  return out;
}

std::vector<std::string> unapproved_staged_paths(const std::vector<StatusEntry>& status,
                                                 const std::vector<std::string>& approved) {
  std::vector<std::string> out;
  for (const auto& e : status) {
    if (e.code.empty() || e.code[0] == '?' || e.code[0] == ' ') continue;
    if (contains_text(approved, e.path)) continue;
    out.push_back(e.path);
    if (e.code[0] == 'R' && !e.orig_path.empty() && !contains_text(approved, e.orig_path)) {
      out.push_back(e.orig_path);
    }
  }
  return out;
}

std::vector<std::string> indent_lines(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  out.reserve(texts.size());
  for (const auto& t : texts) out.push_back(format("  {}", t));
  return out;
}

StepOutcome run_commit(const std::string& repo, const RunState& state, const std::string& node_id) {
  std::string log;

  // The user's choices are those made at this node's own approval.
  const auto node = state.nodes.find(node_id);
  const bool has_file_list = node != state.nodes.end() && !node->second.files.empty();
  const std::vector<std::string> approved = has_file_list
                                                ? included_paths(node->second.files)
                                                : nonblank_lines(run_var(state, "commit_paths"));
  // Checked before any branch is made, so a refused commit leaves none behind.
  if (approved.empty() && has_file_list) return outcome_from_message("no files selected to stage");

  // Read once, before anything is added: both staging decisions rest on it,
  // and without it we cannot tell what else is staged.
  std::vector<StatusEntry> status;
  if (!approved.empty()) {
    auto st = services::working_tree_status(repo);
    if (!st.ok()) return outcome_from_message(st.error());
    status = std::move(st.value());
  }

  std::string work_branch;
  if (needs_topic_branch(state)) {
    std::string name = run_var(state, "branch_name");
    if (services::ref_exists(repo, name)) name = format("{}-{}", name, time_suffix());
    auto r = services::run_cli(repo, cmd::git_checkout_new_branch(name));
    if (!r.ok()) return outcome_from_message(r.error());
    log += r.value();
    log += format("created and switched to {}\n", name);
    work_branch = name;
  } else {
    work_branch = run_var(state, "branch");
    log += format("already on {}, committing there\n", work_branch);
  }

  if (approved.empty()) {
    auto sha = services::short_head_sha(repo);
    if (!sha.ok()) return outcome_from_message(sha.error());
    log += format("nothing to stage \xE2\x80\x94 {} already committed\n", *sha);
    StepDone d;
    d.summary = format("{} already on {}", *sha, work_branch);
    d.detail = log;
    d.artifacts = {{"work_branch", work_branch}, {"commit_sha", *sha}};
    return d;
  }

  const auto to_add = paths_to_stage(approved, status);
  if (!to_add.empty()) {
    auto r = services::run_cli(repo, cmd::git_add(to_add));
    if (!r.ok()) return outcome_from_message(r.error());
    log += format("staged {} file(s)\n", to_add.size());
  }
  if (to_add.size() < approved.size()) {
    log += format("{} path(s) already staged\n", approved.size() - to_add.size());
  }

  const auto unapproved = unapproved_staged_paths(status, approved);
  if (!unapproved.empty()) {
    auto r = services::run_cli(repo, cmd::git_restore_staged(unapproved));
    if (!r.ok()) return outcome_from_message(r.error());
    log += format("unstaged {} path(s) that were not approved (working tree untouched):\n{}\n",
                  unapproved.size(), base::join(indent_lines(unapproved), "\n"));
  }

  auto commit = services::run_cli(
      repo, cmd::git_commit(run_var(state, "commit_subject"), run_var(state, "commit_body")));
  if (!commit.ok()) return outcome_from_message(commit.error());
  log += commit.value();

  auto sha = services::short_head_sha(repo);
  if (!sha.ok()) return outcome_from_message(sha.error());
  StepDone d;
  d.summary = format("{} on {}", *sha, work_branch);
  d.detail = log;
  d.artifacts = {{"work_branch", work_branch}, {"commit_sha", *sha}};
  return d;
}

StepOutcome run_push(const std::string& repo, const RunState& state) {
  const std::string branch = run_var(state, "work_branch");
  auto r = services::run_cli(repo, cmd::git_push_upstream(branch));
  if (!r.ok()) return outcome_from_message(r.error());
  StepDone d;
  d.summary = format("pushed {}", branch);
  d.detail = r.value();
  d.artifacts = {{"push_output", r.value()}};
  return d;
}

StepOutcome run_open_pr(const std::string& repo, const RunState& state) {
  const auto forge = services::parse_forge_key(run_var(state, "forge"));
  auto r = services::open_pull_request(forge, repo, run_var(state, "base"),
                                       run_var(state, "work_branch"), run_var(state, "pr_title"),
                                       run_var(state, "pr_body"));
  if (!r.ok()) return outcome_from_message(r.error());
  StepDone d;
  d.summary = *r;
  d.detail = *r;
  d.artifacts = {{"pr_url", *r}};
  return d;
}

}  // namespace quenlith::flow
