#include "services/branches.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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
// "(HEAD detached at 814fc62)" or "(no branch, rebasing main)": only full
// branch names are taken, and shown without their "refs/heads/".
std::vector<std::string> branch_names(const std::string& output) {
  constexpr std::string_view heads = "refs/heads/";
  std::vector<std::string> names;
  for (const auto& line : base::split_lines(output)) {
    std::string name = base::trim(line);
    if (!base::starts_with(name, heads) || name.size() == heads.size() ||
        base::contains(name, " ")) {
      continue;
    }
    names.push_back(name.substr(heads.size()));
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

// The start of a state file; "" when there is none, and none when it exists
// but cannot be read (another user's, say).
std::optional<std::string> read_state_file(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::string();
    return std::nullopt;
  }
  std::string text;
  char chunk[4096];
  bool failed = false;
  while (text.size() < kStateFileCap) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed = true;
    if (n <= 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (failed) return std::nullopt;
  return text;
}

// The branch a state file names, as "refs/heads/NAME" or as "NAME".
std::string named_branch(const std::string& text) {
  std::string name = base::trim(text);
  if (base::starts_with(name, "refs/heads/")) name.erase(0, std::string_view("refs/heads/").size());
  return name;
}

std::string unreadable(const fs::path& file) {
  return format("it may be in use: {} cannot be read", file.string());
}

// Why a rebase or a bisect under way in the worktree `where`, whose git
// folder is `git_dir`, keeps the branch; "" when none does. Its HEAD is
// detached meanwhile, but the rebase writes the branch when it finishes
// (and, with --update-refs, the branches it lists), and the bisect checks
// the branch out again at its end. A state file that cannot be read may
// name the branch, so it keeps the branch too.
std::string rebase_or_bisect_use(const fs::path& git_dir, const std::string& where,
                                 const std::string& name) {
  const std::string rebase =
      format("a rebase in {} is working on it; finish or abort that rebase first", where);
  for (const char* file : {"rebase-merge/head-name", "rebase-apply/head-name"}) {
    const std::optional<std::string> text = read_state_file(git_dir / file);
    if (!text) return unreadable(git_dir / file);
    if (named_branch(*text) == name) return rebase;
  }
  const std::optional<std::string> refs = read_state_file(git_dir / "rebase-merge/update-refs");
  if (!refs) return unreadable(git_dir / "rebase-merge/update-refs");
  const std::string ref = format("refs/heads/{}", name);
  for (const auto& line : base::split_lines(*refs)) {
    if (line == ref) return rebase;
  }
  const std::optional<std::string> bisect = read_state_file(git_dir / "BISECT_START");
  if (!bisect) return unreadable(git_dir / "BISECT_START");
  if (named_branch(*bisect) == name) {
    return format("a bisect in {} returns to it when it ends; end that bisect first", where);
  }
  return {};
}

// The worktree a linked worktree's git folder belongs to, as its "gitdir"
// file names it; the git folder itself when that file is gone.
std::string linked_worktree(const fs::path& admin) {
  const std::optional<std::string> gitdir = read_state_file(admin / "gitdir");
  const std::string text = gitdir ? base::trim(*gitdir) : std::string();
  if (text.empty()) return admin.string();
  return fs::path(text).parent_path().string();
}

// Whether a worktree of the repository has the branch checked out, or is
// rebasing or bisecting it.
struct BranchUse {
  bool known = true;  // false when a git command failed: git decides
  std::string why;    // in the user's words; "" when nothing uses it
};

BranchUse branch_use(const std::filesystem::path& repo, const std::string& name) {
  auto listed = run_cli(repo, cmd::git_worktree_list_porcelain());
  if (!listed.ok()) return {false, {}};
  const std::string line = format("branch refs/heads/{}", name);
  std::string worktree;
  std::string main_worktree;
  for (const auto& l : base::split_lines(*listed)) {
    if (base::starts_with(l, "worktree ")) {
      worktree = l.substr(std::string_view("worktree ").size());
      if (main_worktree.empty()) main_worktree = worktree;
    }
    if (l == line) return {true, format("it is checked out in {}", worktree)};
  }
  auto common = git_path_answer(repo, cmd::git_common_dir());
  if (!common.ok()) return {false, {}};
  const std::string main_dir = common->string();
  if (main_worktree.empty()) main_worktree = main_dir;
  if (std::string why = rebase_or_bisect_use(main_dir, main_worktree, name); !why.empty()) {
    return {true, std::move(why)};
  }
  // Each linked worktree keeps its state in a folder of its own in there,
  // also one git no longer lists because its "gitdir" file is gone.
  const fs::path admin = fs::path(main_dir) / "worktrees";
  std::error_code ec;
  fs::directory_iterator it(admin, ec);
  if (ec) return {true, ec == std::errc::no_such_file_or_directory ? "" : unreadable(admin)};
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string why = rebase_or_bisect_use(it->path(), linked_worktree(it->path()), name);
    if (!why.empty()) return {true, std::move(why)};
  }
  return {true, ec ? unreadable(admin) : ""};
}

}  // namespace

Result<std::string> delete_branch(const std::filesystem::path& repo, const std::string& name,
                                  const std::string& merged_head) {
  // git's own test misses a worktree whose "gitdir" file is gone, and reads
  // past a state file it cannot read: a branch found in use here stays.
  const BranchUse use = branch_use(repo, name);
  if (!use.why.empty()) return err(use.why);
  // update-ref compares and deletes in one step, so a commit made on the
  // branch since it was listed is never lost; unlike "branch -D" it would
  // also take a branch that a worktree uses, hence the test first. When
  // that test could not be made, "branch -d" decides.
  if (!merged_head.empty() && use.known) {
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
  const std::string remote = format("refs/remotes/origin/{}", base);
  if (ref_exists(repo, remote)) return remote;
  return format("refs/heads/{}", base);
}

std::optional<PrListItem> pr_list_item_from_json(const Json& value) {
  auto head = json_string(value, "headRefName");
  if (!head) return std::nullopt;
  PrListItem item;
  item.head_ref = std::move(*head);
  const auto number = json_pr_number(value, "number");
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
      auto r = run_cli(repo, cmd::git_rev_list_count(format("{}..refs/heads/{}", base_ref, name)));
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
