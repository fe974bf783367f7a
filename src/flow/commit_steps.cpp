#include "flow/commit_steps.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "base/text.h"
#include "flow/executor.h"
#include "flow/scan_step.h"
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

// The refs a new topic branch must not meet: local branches, and origin's,
// whose tracking ref `push -u` writes. git keeps "feat" and "feat/x" as a
// file and a folder, so neither can be made beside the other.
constexpr std::string_view kBranchSpaces[] = {"refs/heads/", "refs/remotes/origin/"};

struct BranchClash {
  bool taken = false;  // a branch of this name, or one below it
  // The end of the shortest branch above the name ("feat" for feat/x/y).
  std::size_t above = std::string::npos;
};

// Whether `whole` continues `part` with a "/".
bool is_below(std::string_view whole, std::string_view part) {
  return whole.size() > part.size() && whole.starts_with(part) && whole[part.size()] == '/';
}

BranchClash branch_clash(const std::string& repo, const std::string& name) {
  const std::string top = name.substr(0, name.find('/'));
  std::vector<std::string> patterns;
  for (const auto space : kBranchSpaces) patterns.push_back(format("{}{}", space, top));
  // A tag of the same name would make the branch ambiguous.
  const std::string tag = format("refs/tags/{}", name);
  patterns.push_back(tag);
  BranchClash clash;
  // Unreadable refs leave the name as it is: the checkout then says why.
  const std::string listed =
      services::run_cli(repo, services::cmd::git_refs_named(patterns)).value_or("");
  for (const auto& ref : base::split_lines(listed)) {
    if (ref == tag) clash.taken = true;
    for (const auto space : kBranchSpaces) {
      if (!base::starts_with(ref, space)) continue;
      const std::string_view other = std::string_view(ref).substr(space.size());
      if (other == name || is_below(other, name)) clash.taken = true;
      if (is_below(name, other)) clash.above = std::min(clash.above, other.size());
    }
  }
  return clash;
}

// The topic branch to make for `wanted`: below an existing branch the "/"
// after it becomes "-" (feat/x/y beside feat/x gives feat/x-y); a name taken
// whole gets the time of day, then a count, until nothing is in the way.
std::string free_branch_name(const std::string& repo, const std::string& wanted) {
  if (wanted.empty()) return wanted;  // git says why it cannot be made
  std::string name = wanted;
  std::string stem;
  int count = 1;
  for (int tries = 0; tries < 100; ++tries) {
    const BranchClash clash = branch_clash(repo, name);
    if (clash.above != std::string::npos) {
      name[clash.above] = '-';
    } else if (!clash.taken) {
      return name;
    } else if (stem.empty()) {
      stem = format("{}-{}", name, time_suffix());
      name = stem;
    } else {
      name = format("{}-{}", stem, ++count);
    }
  }
  return name;
}

PathSet path_set(const std::vector<std::string>& list) { return PathSet(list.begin(), list.end()); }

// The first status entry of each path.
std::unordered_map<std::string_view, const StatusEntry*> first_entries(
    const std::vector<StatusEntry>& status) {
  std::unordered_map<std::string_view, const StatusEntry*> out;
  out.reserve(status.size());
  for (const auto& e : status) out.try_emplace(e.path, &e);
  return out;
}

bool needs_staging(const StatusEntry* entry) {
  if (!entry) return true;
  if (entry->code.size() < 2) return false;
  return entry->code[1] != ' ';
}

// What `git add` is given: each approved path, except that a new folder most
// of whose listed files are ticked goes as the folder itself. git matches a
// long list of pathspecs in quadratic time; the few files of such a folder
// that must stay out are taken out again after the add.
struct AddPlan {
  std::vector<std::string> pathspecs;
  std::vector<std::string> whole_folders;
};

AddPlan plan_add(const std::vector<std::string>& to_add, const std::vector<StatusEntry>& status,
                 const std::vector<FileItem>& files) {
  PathSet untracked_folders;
  for (const auto& e : status) {
    if (e.code == "??" && base::ends_with(e.path, "/")) untracked_folders.insert(e.path);
  }
  AddPlan plan;
  if (untracked_folders.empty()) {
    plan.pathspecs = to_add;
    return plan;
  }
  struct Count {
    std::size_t ticked = 0, unticked = 0;
  };
  std::unordered_map<std::string_view, Count> counts;
  for (const auto& p : to_add) {
    if (auto f = folder_of(p, untracked_folders)) ++counts[*f].ticked;
  }
  for (const auto& f : files) {
    if (f.included) continue;
    if (auto folder = folder_of(f.path, untracked_folders)) ++counts[*folder].unticked;
  }
  std::unordered_set<std::string_view> listed;
  for (const auto& p : to_add) {
    const auto folder = folder_of(p, untracked_folders);
    const bool whole =
        folder && counts[*folder].ticked > 1 && counts[*folder].ticked >= counts[*folder].unticked;
    if (!whole) {
      plan.pathspecs.push_back(p);
    } else if (listed.insert(*folder).second) {
      plan.pathspecs.emplace_back(*folder);
      plan.whole_folders.emplace_back(*folder);
    }
  }
  return plan;
}

// Whether an approved path is in the index: a nested repository is approved
// as "lib/" and staged as the gitlink "lib".
bool is_staged(std::string_view path, const PathSet& staged) {
  if (staged.contains(path)) return true;
  return base::ends_with(path, "/") && staged.contains(path.substr(0, path.size() - 1));
}

bool is_approved(const std::string& staged_path, const PathSet& approved) {
  return approved.contains(staged_path) || approved.contains(staged_path + "/");
}

// After a folder was added whole: what it brought in that the user did not
// approve (the unticked files, and files that appeared after the scan), and
// the approved files it did not bring in (they vanished since).
struct FolderCheck {
  std::vector<std::string> unapproved;
  std::vector<std::string> missing;
};

Result<FolderCheck> check_whole_folders(const std::string& repo,
                                        const std::vector<std::string>& folders,
                                        const std::vector<std::string>& to_add,
                                        const std::vector<std::string>& approved) {
  auto r = services::run_cli_raw(repo, cmd::git_diff_cached_names());
  if (!r.ok()) return err(r.error());
  const auto names = nul_separated(*r);
  const PathSet whole = path_set(folders);
  const PathSet ok = path_set(approved);
  const PathSet staged = path_set(names);
  FolderCheck check;
  for (const auto& path : names) {
    if (folder_of(path, whole) && !is_approved(path, ok)) check.unapproved.push_back(path);
  }
  for (const auto& path : to_add) {
    if (folder_of(path, whole) && !is_staged(path, staged)) check.missing.push_back(path);
  }
  return check;
}

// Each path made readable, for a log line of its own.
std::vector<std::string> readable_paths(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const auto& p : paths) out.push_back(base::readable_path(p));
  return out;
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

bool needs_staging(const std::string& path, const std::vector<StatusEntry>& status) {
  auto it = std::find_if(status.begin(), status.end(),
                         [&](const StatusEntry& e) { return e.path == path; });
  return needs_staging(it == status.end() ? nullptr : &*it);
}

std::vector<std::string> paths_to_stage(const std::vector<std::string>& approved,
                                        const std::vector<StatusEntry>& status) {
  const auto entries = first_entries(status);
  std::vector<std::string> out;
  for (const auto& p : approved) {
    const auto it = entries.find(p);
    if (needs_staging(it == entries.end() ? nullptr : it->second)) out.push_back(p);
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
  const PathSet other = path_set(others);
  std::vector<std::string> out;
  for (const auto& t : texts) {
    if (!other.contains(t)) out.push_back(t);
  }
  return out;
}

std::vector<std::string> unapproved_staged_paths(const std::vector<StatusEntry>& status,
                                                 const std::vector<std::string>& approved) {
  const PathSet ok = path_set(approved);
  std::vector<std::string> out;
  for (const auto& e : status) {
    if (e.code.empty() || e.code[0] == '?' || e.code[0] == ' ') continue;
    if (ok.contains(e.path)) continue;
    out.push_back(e.path);
    if (e.code[0] == 'R' && !e.orig_path.empty() && !ok.contains(e.orig_path)) {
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
                                                : nul_separated(run_var(state, "commit_paths"));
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
    const std::string name = free_branch_name(repo, run_var(state, "branch_name"));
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
    const AddPlan plan =
        plan_add(to_add, status, has_file_list ? node->second.files : std::vector<FileItem>{});
    auto r = services::run_cli(repo, cmd::git_add(plan.pathspecs));
    if (!r.ok()) return outcome_from_message(r.error());
    if (!plan.whole_folders.empty()) {
      auto check = check_whole_folders(repo, plan.whole_folders, to_add, approved);
      if (!check.ok()) return outcome_from_message(check.error());
      // Named one by one, a file that is gone fails with git's own words,
      // as it does when its folder is not added whole.
      if (!check->missing.empty()) {
        auto again = services::run_cli(repo, cmd::git_add(check->missing));
        if (!again.ok()) return outcome_from_message(again.error());
      }
      if (!check->unapproved.empty()) {
        auto out = services::run_cli(repo, cmd::git_restore_staged(check->unapproved));
        if (!out.ok()) return outcome_from_message(out.error());
      }
    }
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
                  unapproved.size(), base::join(indent_lines(readable_paths(unapproved)), "\n"));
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
