#include "services/branches.h"

#include <algorithm>
#include <fstream>
#include <string_view>
#include <system_error>

#include "base/text.h"
#include "services/commands.h"
#include "services/forge_json.h"
#include "services/git.h"

namespace quenlith::services {

using base::format;
namespace fs = std::filesystem;

namespace {

BranchPrState state_from_text(const std::optional<std::string>& state) {
  if (!state) return BranchPrState::None;
  if (*state == "OPEN") return BranchPrState::Open;
  if (*state == "MERGED") return BranchPrState::Merged;
  if (*state == "CLOSED") return BranchPrState::Closed;
  return BranchPrState::None;
}

// `git branch` also prints lines that name no branch, such as
// "(HEAD detached at 814fc62)" or "(no branch, rebasing main)". A branch name
// never contains a space, so those are easy to leave out.
std::vector<std::string> branch_names(const std::string& output) {
  std::vector<std::string> names;
  for (const auto& line : base::split_lines(output)) {
    std::string name = base::trim(line);
    if (name.empty() || base::contains(name, " ")) continue;
    names.push_back(std::move(name));
  }
  return names;
}

// What pr_list_item_from_json reads.
constexpr std::string_view kPrListItemKeys[] = {"headRefName", "number", "title", "state",
                                                "headRefOid"};

Result<std::vector<PrListItem>> github_branch_prs(const std::filesystem::path& repo) {
  auto r = run_cli(repo, cmd::gh_pr_list_all_for_branches());
  if (!r.ok()) return err(r.error());
  auto value = parse_json(*r, kPrListItemKeys);
  if (!value.ok()) return err(format("could not read gh output: {}", value.error()));
  std::vector<PrListItem> items;
  if (!value->is_array()) return items;
  for (const auto& element : *value) {
    if (auto item = pr_list_item_from_json(element)) items.push_back(std::move(*item));
  }
  return items;
}

// The full hash of the branch's commit; "" when it cannot be read.
std::string branch_tip(const std::filesystem::path& repo, const std::string& name) {
  auto r = run_cli(repo, cmd::git_rev_parse_verify_quiet(format("refs/heads/{}", name)));
  return r.ok() ? base::trim(*r) : std::string();
}

// Rebase and bisect state files are a branch name or a line per branch a
// rebase moves; past this a file is not git's.
constexpr std::size_t kStateFileCap = 1 << 20;

// The start of a state file; "" when there is none.
std::string read_state_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string text;
  if (!in) return text;
  char chunk[4096];
  while (text.size() < kStateFileCap) {
    in.read(chunk, sizeof chunk);
    text.append(chunk, static_cast<std::size_t>(in.gcount()));
    if (!in) break;
  }
  return text;
}

// The branch a state file names, as "refs/heads/NAME" or as "NAME".
std::string named_branch(const std::string& text) {
  std::string name = base::trim(text);
  if (base::starts_with(name, "refs/heads/")) name.erase(0, std::string_view("refs/heads/").size());
  return name;
}

// Whether a rebase or a bisect under way in the worktree whose git folder is
// `git_dir` works on the branch. Its HEAD is detached meanwhile, but the
// rebase writes the branch when it finishes (and, with --update-refs, the
// branches it lists), and the bisect checks the branch out again at its end.
bool rebasing_or_bisecting(const fs::path& git_dir, const std::string& name) {
  for (const char* file : {"rebase-merge/head-name", "rebase-apply/head-name", "BISECT_START"}) {
    if (named_branch(read_state_file(git_dir / file)) == name) return true;
  }
  const std::string ref = format("refs/heads/{}", name);
  for (const auto& line :
       base::split_lines(read_state_file(git_dir / "rebase-merge/update-refs"))) {
    if (line == ref) return true;
  }
  return false;
}

// Whether some worktree of the repository has `name` checked out, or is
// rebasing or bisecting it; true when that cannot be read, so git gets to
// refuse.
bool in_use_anywhere(const std::filesystem::path& repo, const std::string& name) {
  auto listed = run_cli(repo, cmd::git_worktree_list_porcelain());
  if (!listed.ok()) return true;
  const std::string line = format("branch refs/heads/{}", name);
  for (const auto& l : base::split_lines(*listed)) {
    if (l == line) return true;
  }
  auto common = run_cli(repo, cmd::git_common_dir());
  if (!common.ok()) return true;
  std::string main_dir = *common;
  if (base::ends_with(main_dir, "\n")) main_dir.pop_back();
  if (rebasing_or_bisecting(main_dir, name)) return true;
  // Each linked worktree keeps its state in a folder of its own in there.
  std::error_code ec;
  fs::directory_iterator it(fs::path(main_dir) / "worktrees", ec);
  if (ec) return ec != std::errc::no_such_file_or_directory;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return true;
    if (rebasing_or_bisecting(it->path(), name)) return true;
  }
  return static_cast<bool>(ec);
}

}  // namespace

Result<std::string> delete_branch(const std::filesystem::path& repo, const std::string& name,
                                  const std::string& merged_head) {
  // update-ref compares and deletes in one step, so a commit made on the
  // branch since it was listed is never lost; unlike "branch -D" it would
  // also take a branch that a worktree uses, hence the test first. Such a
  // branch goes to "branch -d", which refuses it naming the worktree.
  if (!merged_head.empty() && !in_use_anywhere(repo, name)) {
    auto r = run_cli(repo, cmd::git_update_ref_delete(format("refs/heads/{}", name), merged_head));
    if (r.ok()) {
      // Most branches have no such section; nothing is lost without it.
      (void)run_cli(repo, cmd::git_config_remove_branch_section(name));
      return r;
    }
  }
  return run_cli(repo, cmd::git_branch_delete(name));
}

std::string resolve_base_ref(const std::filesystem::path& repo, const std::string& base) {
  if (ref_exists(repo, format("refs/remotes/origin/{}", base))) return format("origin/{}", base);
  return base;
}

std::optional<PrListItem> pr_list_item_from_json(const Json& value) {
  auto head = json_string(value, "headRefName");
  if (!head) return std::nullopt;
  PrListItem item;
  item.head_ref = std::move(*head);
  const auto number = json_int64(value, "number");
  item.number = number ? std::to_string(*number) : "0";
  item.title = json_text(value, "title");
  item.state = state_from_text(json_string(value, "state"));
  item.head_oid = json_text(value, "headRefOid");
  return item;
}

Result<std::vector<BranchRow>> list_branches(const std::filesystem::path& repo,
                                             const std::string& base, const Forge& forge) {
  const std::string current = current_branch(repo).value_or(std::string());

  auto listed = run_cli(repo, cmd::git_branch_names());
  if (!listed.ok()) return err(listed.error());
  const std::vector<std::string> names = branch_names(*listed);

  const bool github = forge.kind == ForgeKind::GitHub;
  std::vector<PrListItem> prs;
  if (github) {
    auto read = github_branch_prs(repo);
    if (!read.ok()) return err(read.error());
    prs = std::move(*read);
  }

  const std::string base_ref = resolve_base_ref(repo, base);

  std::vector<BranchRow> rows;
  rows.reserve(names.size());
  for (const auto& name : names) {
    BranchRow row;
    row.name = name;
    // gh lists newest first, so the first match is the latest pull request.
    const auto pr = std::find_if(prs.begin(), prs.end(),
                                 [&](const PrListItem& item) { return item.head_ref == name; });
    if (pr != prs.end()) {
      row.pr_number = pr->number;
      row.pr_title = pr->title;
      row.pr_state = pr->state;
      row.merged_at_tip = pr->state == BranchPrState::Merged && !pr->head_oid.empty() &&
                          branch_tip(repo, name) == pr->head_oid;
      if (row.merged_at_tip) row.merged_head = pr->head_oid;
    } else {
      row.pr_state = github ? BranchPrState::None : BranchPrState::NotChecked;
    }
    if (name != base) {
      auto r = run_cli(repo, cmd::git_rev_list_count(format("{}..{}", base_ref, name)));
      row.ahead = r.ok() ? base::parse_count(*r) : 0;
    }
    row.is_current = !current.empty() && name == current;
    row.is_protected = is_protected_branch(name);
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<std::string> bullet_lines(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  out.reserve(lines.size());
  for (const auto& line : lines) out.push_back("- " + line);
  return out;
}

}  // namespace quenlith::services
