#include "flow/commit_steps.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "base/text.h"
#include "flow/commit_parts.h"
#include "flow/commit_record.h"
#include "flow/commit_under_way.h"
#include "flow/drafts.h"
#include "flow/executor.h"
#include "flow/scan_step.h"
#include "flow/scratch_dir.h"
#include "services/commands.h"
#include "services/diff_parse.h"
#include "services/forge.h"
#include "services/process.h"

namespace quenlith::flow {

namespace cmd = services::cmd;
using base::format;
using detail::HeadState;
using detail::put_back;
using services::on_index_copy;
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
  // Any ref git finds by the short name before the branch, or beside it,
  // would make the branch ambiguous: a tag, refs/stash for "stash", a
  // remote's branch or default.
  const std::string shadows[] = {format("refs/{}", name), format("refs/tags/{}", name),
                                 format("refs/remotes/{}", name),
                                 format("refs/remotes/{}/HEAD", name)};
  patterns.insert(patterns.end(), std::begin(shadows), std::end(shadows) - 1);
  BranchClash clash;
  // Unreadable refs leave the name as it is: the checkout then says why.
  const std::string listed =
      services::run_cli(repo, services::cmd::git_refs_named(patterns)).value_or("");
  for (const auto& ref : base::split_lines(listed)) {
    if (std::find(std::begin(shadows), std::end(shadows), ref) != std::end(shadows)) {
      clash.taken = true;
    }
    for (const auto space : kBranchSpaces) {
      if (!base::starts_with(ref, space)) continue;
      const std::string_view other = std::string_view(ref).substr(space.size());
      if (other == name || is_below(other, name)) clash.taken = true;
      if (is_below(name, other)) clash.above = std::min(clash.above, other.size());
    }
  }
  return clash;
}

// The name without a leading remote's: a branch "origin/main" is what
// `git rev-parse origin/main` would find, not origin's main. Compared without
// case, as a file system that ignores it keeps both under one name. What is
// left meets every rule of a drafted name again: "origin/refs/heads/main"
// would otherwise make refs/heads/main, and "origin/HEAD" head.
std::string without_remote(const std::string& repo, std::string name) {
  const auto remotes =
      base::split_lines(services::run_cli(repo, cmd::git_remote_names()).value_or(""));
  for (bool again = true; again;) {
    again = false;
    const std::string lower = base::to_lower(name);
    for (const auto& remote : remotes) {
      const std::string r = base::to_lower(base::trim(remote));
      if (r.empty() || !(lower == r || is_below(lower, r))) continue;
      name = branch_rules(std::string_view(name).substr(std::min(name.size(), r.size() + 1)));
      again = !name.empty();
      break;
    }
  }
  return name.empty() ? std::string(kFallbackBranch) : name;
}

}  // namespace

// The topic branch to make for `wanted`: below an existing branch the "/"
// after it becomes "-" (feat/x/y beside feat/x gives feat/x-y); a name taken
// whole gets the time of day, then a count, until nothing is in the way.
std::string free_branch_name(const std::string& repo, const std::string& wanted) {
  if (wanted.empty()) return wanted;  // git says why it cannot be made
  std::string name = without_remote(repo, wanted);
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

namespace {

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

// The user's choice of each row of a path. A path has two rows when its
// deletion is staged and the file is back on disk ("D " and "??"): each
// status entry is decided by the row of its own kind.
struct Choice {
  bool ticked = false, unticked = false;
  std::unordered_set<std::string> ticked_kinds, unticked_kinds;
};

std::string row_key(std::string_view path) {
  // A nested repository is listed as "lib/" and lives in the index as "lib".
  if (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return std::string(path);
}

bool is_deletion(const StatusEntry& e) { return services::change_kind_from_status(e) == "deleted"; }

// What the commit step does to the index, decided entry by entry.
struct StagePlan {
  std::vector<std::string> update;   // taken from the working tree as it is
  std::vector<std::string> unstage;  // put back as HEAD has them
  PathSet ticked;                    // every index path a ticked row may change
  std::size_t ticked_rows = 0;
  // Ticked changes that need an unticked deletion with them: a file and a
  // folder of one name cannot both be in a commit.
  std::vector<std::pair<std::string, std::string>> together;
};

StagePlan plan_staging(const std::vector<FileItem>& rows, const std::vector<StatusEntry>& status,
                       std::vector<std::string>& keep) {
  std::unordered_map<std::string, Choice> choices;
  for (const auto& r : rows) {
    Choice& c = choices[r.path];
    (r.included ? c.ticked : c.unticked) = true;
    (r.included ? c.ticked_kinds : c.unticked_kinds).insert(r.kind);
  }
  const auto entry_ticked = [&](const StatusEntry& e) {
    auto it = choices.find(e.path);
    if (it == choices.end()) return false;
    const Choice& c = it->second;
    if (!c.unticked) return true;
    if (!c.ticked) return false;
    const std::string kind = services::change_kind_from_status(e);
    return c.ticked_kinds.contains(kind) || !c.unticked_kinds.contains(kind);
  };

  StagePlan plan;
  for (const auto& r : rows) plan.ticked_rows += r.included ? 1 : 0;
  std::vector<char> ticked(status.size(), 0);
  std::unordered_set<std::string_view> has_ticked, listed, updated;
  for (std::size_t i = 0; i < status.size(); ++i) {
    ticked[i] = entry_ticked(status[i]);
    listed.insert(status[i].path);
    if (ticked[i]) has_ticked.insert(status[i].path);
  }
  // `keep` owns the texts the sets point into.
  keep.reserve(status.size() * 2 + rows.size());
  const auto own = [&](std::string text) -> std::string_view {
    keep.push_back(std::move(text));
    return keep.back();
  };

  std::unordered_set<std::string_view> ticked_new, unticked_gone;
  for (std::size_t i = 0; i < status.size(); ++i) {
    const StatusEntry& e = status[i];
    const bool staged = !e.code.empty() && e.code[0] != '?' && e.code[0] != ' ';
    if (ticked[i]) {
      const std::string_view key = own(row_key(e.path));
      plan.ticked.insert(key);
      if (!e.orig_path.empty()) plan.ticked.insert(e.orig_path);
      if (needs_staging(&e) && updated.insert(key).second) plan.update.emplace_back(key);
      if (!is_deletion(e)) ticked_new.insert(key);
      continue;
    }
    if (is_deletion(e) && !has_ticked.contains(e.path)) unticked_gone.insert(e.path);
    if (has_ticked.contains(e.path)) continue;
    if (staged) plan.unstage.push_back(e.path);
    if (staged && e.code[0] == 'R' && !e.orig_path.empty() && !has_ticked.contains(e.orig_path)) {
      plan.unstage.push_back(e.orig_path);
    }
  }
  // A ticked path the status does not list goes to git by name all the same.
  for (const auto& r : rows) {
    if (!r.included || listed.contains(r.path)) continue;
    const std::string_view key = own(row_key(r.path));
    plan.ticked.insert(key);
    if (updated.insert(key).second) plan.update.emplace_back(key);
  }

  // "docs" was a file and is a folder now, or the other way round.
  const auto ancestors = [](std::string_view path, auto&& each) {
    for (std::size_t slash = path.find('/'); slash != std::string_view::npos;
         slash = path.find('/', slash + 1)) {
      each(path.substr(0, slash));
    }
  };
  for (std::string_view added : ticked_new) {
    ancestors(added, [&](std::string_view up) {
      if (unticked_gone.contains(up)) plan.together.emplace_back(added, up);
    });
  }
  for (std::string_view gone : unticked_gone) {
    ancestors(gone, [&](std::string_view up) {
      if (ticked_new.contains(up)) plan.together.emplace_back(up, gone);
    });
  }
  std::sort(plan.together.begin(), plan.together.end());
  return plan;
}

// After staging: what the index changes that no ticked row asked for, and
// which ticked changes are not in it as the working tree has them. A change
// inside a submodule cannot be staged from here; it is named on its own.
struct IndexCheck {
  std::vector<std::string> not_ticked, not_staged, inside_submodule;
};

IndexCheck check_index(const std::string& repo, const StagePlan& plan,
                       const std::vector<services::IndexState>& states) {
  IndexCheck check;
  std::unordered_map<std::string_view, const services::IndexState*> by_path;
  for (const auto& s : states) {
    by_path.try_emplace(s.path, &s);
    if (s.staged != '.' && s.staged != '?' && !plan.ticked.contains(s.path)) {
      check.not_ticked.push_back(s.path);
    }
  }
  for (const auto& path : plan.update) {
    const auto it = by_path.find(path);
    if (it == by_path.end()) {
      // Unchanged against HEAD and the working tree; gone from disk means a
      // new file that vanished since the scan.
      std::error_code ec;
      if (!std::filesystem::exists(std::filesystem::path(repo) / path, ec) &&
          !std::filesystem::is_symlink(std::filesystem::path(repo) / path, ec) &&
          !plan.ticked.contains(path + "/")) {
        bool in_head =
            services::run_cli(repo, cmd::git_rev_parse_verify_quiet("HEAD:" + path)).ok();
        if (!in_head) check.not_staged.push_back(path);
      }
      continue;
    }
    const services::IndexState& s = *it->second;
    if (s.staged == '?') {
      check.not_staged.push_back(path);
    } else if (s.unstaged != '.') {
      const bool submodule = !s.submodule.empty() && s.submodule[0] == 'S';
      // Edits inside a submodule stay there; its moved pointer, when it
      // moved, is staged all the same.
      if (submodule && s.submodule.size() > 1 && s.submodule[1] == '.') {
        if (s.staged == '.') check.inside_submodule.push_back(path);
      } else {
        check.not_staged.push_back(path);
      }
    }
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

std::string readable_lines(const std::vector<std::string>& paths, std::string_view why) {
  std::string out;
  for (const auto& p : paths) out += format("\n  {}{}", base::readable_path(p), why);
  return out;
}

// git's commit summary names files the way the status quotes them; shown as
// the file list shows them.
std::string readable_commit_output(const std::string& out) {
  const auto lines = base::split_lines(out);
  std::vector<std::string> shown;
  shown.reserve(lines.size());
  for (std::size_t n = 0; n < lines.size(); ++n) {
    const std::string_view line = lines[n];
    const bool names =
        n > 0 && (base::starts_with(line, " create mode ") ||
                  base::starts_with(line, " delete mode ") || base::starts_with(line, " rename ") ||
                  base::starts_with(line, " copy ") || base::starts_with(line, " mode change "));
    if (!names) {
      shown.emplace_back(line);
      continue;
    }
    std::string text;
    for (std::size_t i = 0; i < line.size();) {
      if (line[i] == '"' && (line[i - 1] == ' ' || line[i - 1] == '{')) {
        if (const std::size_t len = services::quoted_path_length(line.substr(i)); len > 0) {
          text += base::readable_path(services::unquote_git_path(line.substr(i, len)));
          i += len;
          continue;
        }
      }
      text += line[i++];
    }
    shown.push_back(std::move(text));
  }
  std::string joined = base::join(shown, "\n");
  if (!out.empty() && out.back() == '\n') joined += '\n';
  return joined;
}

constexpr const char* kNothingChanged =
    "nothing was changed: no commit, no new branch, and the index and the files are as they were";

Result<HeadState> head_state(const std::string& repo) {
  auto sha = services::run_cli(repo, cmd::git_rev_parse_verify_quiet("HEAD^{commit}"));
  if (!sha.ok()) {
    return err(
        "this repository has no commit yet: make its first commit with git, then run the flow "
        "again; nothing was changed");
  }
  HeadState head;
  head.sha = base::trim(*sha);
  if (auto ref = services::run_cli(repo, cmd::git_symbolic_ref_head()); ref.ok()) {
    head.ref = base::trim(*ref);
  }
  return head;
}

}  // namespace

namespace {

// One path a commit changed: its new mode and object ("000000" when gone).
struct TreeChange {
  std::string mode, object, path;
};

Result<std::vector<TreeChange>> changed_paths(const std::string& repo, const std::string& from,
                                              const std::string& to) {
  auto r = services::run_cli_raw(repo, cmd::git_diff_tree_raw(from, to));
  if (!r.ok()) return err(r.error());
  std::vector<TreeChange> out;
  const auto fields = nul_separated(*r);
  for (std::size_t i = 0; i + 1 < fields.size(); i += 2) {
    // ":old-mode new-mode old-object new-object status", then the path.
    std::vector<std::string_view> parts;
    std::string_view rest = fields[i];
    for (std::size_t space; (space = rest.find(' ')) != std::string_view::npos;) {
      parts.push_back(rest.substr(0, space));
      rest.remove_prefix(space + 1);
    }
    if (parts.size() < 4) continue;
    out.push_back({std::string(parts[1]), std::string(parts[3]), fields[i + 1]});
  }
  return out;
}

}  // namespace

namespace detail {

Result<void> put_back(const std::string& repo, const HeadState& before, const std::string& topic,
                      const std::string& made) {
  std::vector<std::string> problems;
  const auto run = [&](const services::Command& c) {
    auto r = services::run_cli(repo, c);
    if (!r.ok()) problems.push_back(r.error());
  };
  const auto head_ref = [&] {
    auto r = services::run_cli(repo, cmd::git_symbolic_ref_head());
    return r.ok() ? base::trim(*r) : std::string();
  };
  const auto head_sha = [&] {
    auto r = services::run_cli(repo, cmd::git_rev_parse_verify_quiet("HEAD^{commit}"));
    return r.ok() ? base::trim(*r) : std::string();
  };
  if (!topic.empty()) {
    const std::string branch_ref = "refs/heads/" + topic;
    // HEAD first: a checked-out branch is not deleted.
    if (!before.ref.empty()) {
      if (head_ref() != before.ref) run(cmd::git_set_symbolic_head(before.ref));
    } else if (const std::string now = head_sha(); head_ref() == branch_ref || now != before.sha) {
      run(cmd::git_update_ref("HEAD", before.sha, now, true));
    }
    if (auto at = services::run_cli(repo, cmd::git_rev_parse_verify_quiet(branch_ref)); at.ok()) {
      run(cmd::git_update_ref_delete(branch_ref, base::trim(*at)));
      (void)services::run_cli(repo, cmd::git_config_remove_branch_section(topic));
    }
  } else if (!made.empty()) {
    const bool detached = before.ref.empty();
    run(cmd::git_update_ref(detached ? "HEAD" : before.ref, before.sha, made, detached));
  }
  if (!problems.empty()) return err(base::join(problems, "\n"));
  return {};
}

Result<void> write_user_index(const std::string& repo, services::IndexLock& lock,
                              const std::string& before_sha, const std::string& made_sha,
                              const std::unordered_set<std::string_view>& keep,
                              const std::string& folder,
                              const std::function<Result<void>(const std::string&)>& before_put) {
  auto committed = changed_paths(repo, before_sha, made_sha);
  if (!committed.ok()) return err(committed.error());
  std::string removals, entries;
  for (const auto& change : *committed) {
    if (keep.contains(change.path)) continue;
    std::string& out = change.mode == "000000" ? removals : entries;
    out += change.mode == "000000" ? format("0 {}\t{}", std::string(40, '0'), change.path)
                                   : format("{} {}\t{}", change.mode, change.object, change.path);
    out += '\0';
  }
  const std::string user_index = folder + "/user-index";
  if (lock.existed()) {
    if (auto w = services::write_index_file(user_index, lock.index()); !w.ok()) return w;
  }
  auto set = services::run_cli(
      repo, on_index_copy(cmd::git_update_index_info(removals + entries), user_index));
  if (!set.ok()) return err(set.error());
  (void)services::run_cli(repo, on_index_copy(cmd::git_refresh_index(), user_index));
  // As git wrote it, its time too.
  auto written = services::read_index_file(user_index);
  if (!written.ok()) return err(written.error());
  return lock.replace(*written, [&]() -> Result<void> {
    if (!before_put) return {};
    return before_put(services::index_fingerprint(written->bytes));
  });
}

}  // namespace detail

void set_local_clock(LocalClock clock) {
  std::lock_guard lock(clock_mutex);
  clock_override = std::move(clock);
}

bool needs_topic_branch(const RunState& state) {
  const std::string branch = run_var(state, "branch");
  // On a detached HEAD a commit would be on no branch, and the push would
  // have none to take.
  if (branch.empty() || branch == run_var(state, "base")) return true;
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

std::vector<ChangedRow> changed_rows(const std::vector<FileItem>& rows,
                                     const std::vector<StatusEntry>& status) {
  // A new file staged since is the same change.
  const auto same = [](const std::string& a, const std::string& b) {
    const auto plain = [](const std::string& k) { return k == "added" ? std::string("new") : k; };
    return plain(a) == plain(b);
  };
  std::unordered_map<std::string_view, std::vector<std::string>> kinds;
  for (const auto& e : status) kinds[e.path].push_back(services::change_kind_from_status(e));
  std::vector<ChangedRow> out;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const FileItem& r = rows[i];
    // A row with no kind was never shown; a path with no change at all is
    // judged once staged.
    if (!r.included || r.kind.empty()) continue;
    const auto it = kinds.find(r.path);
    if (it == kinds.end()) continue;
    const auto& now = it->second;
    if (std::any_of(now.begin(), now.end(), [&](const auto& k) { return same(k, r.kind); }))
      continue;
    // Of a path's two changes, the one no other row of it shows.
    std::string kind = now.front();
    for (const auto& k : now) {
      const bool shown = std::any_of(rows.begin(), rows.end(), [&](const FileItem& o) {
        return o.path == r.path && same(o.kind, k);
      });
      if (!shown) {
        kind = k;
        break;
      }
    }
    out.push_back({i, std::move(kind)});
  }
  return out;
}

namespace {

// A content's mode as the index would hold it; empty for none.
std::string mode_of(std::string_view content) {
  if (content == kAbsent || content == kUnsure) return {};
  if (is_unread_content(content)) {
    const unsigned long mode = std::strtoul(std::string(content.substr(7)).c_str(), nullptr, 8);
    if (S_ISLNK(mode)) return "120000";
    if (S_ISREG(mode)) return (mode & 0111) != 0 ? "100755" : "100644";
    return {};
  }
  return std::string(content.substr(0, content.find(' ')));
}

// What a row holds now that it did not when shown, in words.
std::string what_now(const std::string& shown, const std::string& now) {
  if (now == kAbsent) return "deleted";
  const std::string was = mode_of(shown), is = mode_of(now);
  if (is != was) {
    if (is == "120000") return "a symbolic link";
    if (is == "160000") return "a submodule";
    if (was.empty() || was == "120000" || was == "160000") return "a file";
    if (is == "100755") return "executable";
    if (is == "100644") return "not executable";
  }
  return "other content";
}

// Each ticked row's content now: in the index file `index` when given (what
// the commit staged), else as the working tree holds it.
Result<Contents> contents_of_rows(const std::string& repo, const std::vector<FileItem>& rows,
                                  const std::string& index) {
  std::vector<std::string> paths;
  std::unordered_set<std::string> unread;
  for (const auto& r : rows) {
    if (!r.included || r.shown.empty()) continue;
    paths.push_back(r.path);
    if (is_unread_content(r.shown)) unread.insert(r.path);
  }
  if (index.empty()) return contents_now(repo, paths, unread);
  auto staged = index_contents(repo, index, paths);
  if (!staged.ok()) return staged;
  // Staged from a file not read when shown: judged by the file as it is
  // after git read it.
  for (const auto& p : unread) (*staged)[p] = unread_content(repo, p);
  return staged;
}

std::string rows_changed_message(const std::vector<FileItem>& rows,
                                 const std::vector<ChangedRow>& changed) {
  std::string names;
  for (const auto& c : changed) {
    names += format("\n  {}: shown as {}, {} now", base::readable_path(rows[c.row].path),
                    rows[c.row].kind, c.now);
  }
  return format(
      "these ticked rows changed on disk since the approval showed them, so nothing was "
      "committed; retry the step to see them as they are now:{}\n\n{}",
      names, kNothingChanged);
}

}  // namespace

std::vector<ChangedRow> content_changed_rows(const std::vector<FileItem>& rows,
                                             const Contents& now) {
  PathSet changes;
  for (const auto& r : rows) {
    if (r.included && r.kind != "deleted") changes.insert(r.path);
  }
  std::vector<ChangedRow> out;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const FileItem& r = rows[i];
    if (!r.included || r.shown.empty()) continue;
    if (r.kind == "deleted" && changes.contains(r.path)) continue;
    const auto it = now.find(r.path);
    const std::string is = it == now.end() ? std::string(kAbsent) : it->second;
    if (is == r.shown && is != kUnsure) continue;
    out.push_back({i, what_now(r.shown, is)});
  }
  return out;
}

void show_rows_as_they_are(const std::string& repo, std::vector<FileItem>& rows) {
  auto status = services::working_tree_status(repo);
  if (!status.ok()) return;
  std::vector<char> kind_changed(rows.size(), 0);
  for (auto& changed : changed_rows(rows, *status)) {
    rows[changed.row].kind = std::move(changed.now);
    kind_changed[changed.row] = 1;
  }
  auto now = contents_of_rows(repo, rows, {});
  if (!now.ok()) return;
  // Shown now as it is: what a commit of this approval takes.
  for (const auto& changed : content_changed_rows(rows, *now)) {
    FileItem& r = rows[changed.row];
    const auto it = now->find(r.path);
    r.shown = r.kind == "deleted" || it == now->end() ? std::string(kAbsent) : it->second;
    if (!kind_changed[changed.row]) r.unseen = format("{} now, not in the diff", changed.now);
  }
}

std::vector<std::string> indent_lines(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  out.reserve(texts.size());
  for (const auto& t : texts) out.push_back(format("  {}", t));
  return out;
}

StepOutcome run_commit(const std::string& repo, const RunState& state, const std::string& node_id) {
  // The user's choices are those made at this node's own approval.
  const auto node = state.nodes.find(node_id);
  const bool has_file_list = node != state.nodes.end() && !node->second.files.empty();
  std::vector<FileItem> rows;
  if (has_file_list) {
    rows = node->second.files;
  } else {
    for (auto& path : nul_separated(run_var(state, "commit_paths"))) {
      rows.push_back(FileItem{path, path, "", true});
    }
    attach_shown_contents(rows, state.vars);
  }
  const bool none_ticked =
      std::none_of(rows.begin(), rows.end(), [](const FileItem& f) { return f.included; });
  // Checked before any branch is made, so a refused commit leaves none behind.
  if (none_ticked && has_file_list) return outcome_from_message("no files selected to stage");

  // Once begun, the commit ends made or with everything put back, also when
  // its run is cancelled meanwhile: its result is then dropped unseen.
  const services::WaitToTheEnd whole;
  if (whole.stopped_before()) {
    return outcome_from_message(kCancelledBeforeCommit);
  }
  const CommitUnderWay under_way;
  // Found before the record is: its first write names the lock to be.
  auto index_file = services::index_file(repo);
  if (!index_file.ok()) {
    return outcome_from_message(format("{}; {}", index_file.error(), kNothingChanged));
  }
  // Kept from the lock on: should this process end midway, the next start
  // finishes the commit or puts it back. Destroyed last, after the lock and
  // the scratch folder have gone.
  auto record = CommitRecord::open(commit_records_dir());
  if (!record.ok()) return outcome_from_message(format("{}; {}", record.error(), kNothingChanged));
  // The commit is built in an index of its own, a copy of the user's.
  ScratchDir scratch("commit");
  if (scratch.path().empty()) {
    return outcome_from_message(
        format("could not make a folder for the commit's index; {}", kNothingChanged));
  }
  {
    std::error_code ec;
    CommitRecordData& d = record->data;
    d.repo = std::filesystem::absolute(repo, ec).string();
    d.scratch = scratch.path();
    // The lock is named before it exists: made under this name of ours,
    // holding a line of ours, then linked into place, so a start after a
    // death knows it whenever the process ended.
    d.index_file = std::filesystem::absolute(*index_file, ec).string();
    d.own_lock = base::format("{}.quenlith-{}", d.index_file, record->id());
    if (auto w = record->write(); !w.ok()) {
      return outcome_from_message(format("{}; {}", w.error(), kNothingChanged));
    }
    scratch.hold_for(record->file().string());
  }
  // Held to the end: no other git process writes the index meanwhile, and
  // the user's index is written once, after the commit is made.
  auto lock = services::IndexLock::take(record->data.index_file, record->data.own_lock, [&] {
    record->data.lock_in_place = true;
    return record->write();
  });
  if (!lock.ok()) return outcome_from_message(lock.error());
  if (auto busy = services::operation_in_progress(lock->git_dir())) {
    return outcome_from_message(*busy);
  }
  auto before = head_state(repo);
  if (!before.ok()) return outcome_from_message(before.error());
  // The approval named the branch the scan found; on another branch now,
  // the commit, or the topic branch's start, would be one nobody approved.
  if (const auto approved = state.vars.find("branch"); approved != state.vars.end()) {
    const std::string_view heads = "refs/heads/";
    const std::string now =
        base::starts_with(before->ref, heads) ? before->ref.substr(heads.size()) : std::string();
    if (now != approved->second) {
      const auto where = [](const std::string& branch) {
        return branch.empty() ? std::string("a detached HEAD") : branch;
      };
      return outcome_from_message(format(
          "the repository is on {} now, not on {} as when the changes were approved: switch back "
          "to {} and run the commit again; nothing was changed",
          where(now), where(approved->second), where(approved->second)));
    }
  }

  std::string log;
  std::string work_branch;
  const bool topic = needs_topic_branch(state);
  std::string topic_name;
  if (topic) {
    // The name the approval showed, while nothing has taken it since.
    const std::string& shown = state.shown_topic_branch;
    topic_name = !shown.empty() && free_branch_name(repo, shown) == shown
                     ? shown
                     : free_branch_name(repo, run_var(state, "branch_name"));
    work_branch = topic_name;
  } else {
    work_branch = run_var(state, "branch");
  }
  // Anything that fails once the branch may exist puts HEAD and the
  // branches back; the index was never written.
  const auto not_made = [&](const std::string& message, const std::string& made = {},
                            const std::vector<std::string>& hooks_changed = {}) {
    auto back = put_back(repo, *before, topic ? topic_name : std::string(), made);
    if (!back.ok()) {
      return outcome_from_message(format(
          "{}\n\nthe commit was not kept, but putting HEAD and the branches back failed:\n{}",
          message, back.error()));
    }
    if (!hooks_changed.empty()) {
      return outcome_from_message(
          format("{}\n\nno commit was made, no branch was made, and the index is as it was; the "
                 "repository's hooks changed {} file(s) on disk, left as they are:{}",
                 message, hooks_changed.size(), readable_lines(hooks_changed, "")));
    }
    return outcome_from_message(format("{}\n\n{}", message, kNothingChanged));
  };
  const auto make_branch = [&](const std::string& index_file) -> Result<void> {
    if (!topic) {
      log += format("already on {}, committing there\n", work_branch);
      return {};
    }
    auto c = cmd::git_checkout_new_branch(topic_name);
    if (!index_file.empty()) c = on_index_copy(std::move(c), index_file);
    auto r = services::run_cli(repo, c);
    // Only a branch git is known to have made is removed by a later start;
    // a failing post-checkout hook leaves it made all the same.
    if (r.ok() || services::ref_exists(repo, "refs/heads/" + topic_name)) {
      record->data.topic_made = true;
      (void)record->write();  // HEAD on the branch tells it too
    }
    if (!r.ok()) return err(r.error());
    log += r.value();
    log += format("created and switched to {}\n", topic_name);
    return {};
  };
  // Before any ref moves, the record knows what to put back and what to
  // finish with; the git commands that run the user's hooks are noted.
  const auto note_plan = [&](const std::string& tree,
                             const std::vector<std::string>& keep) -> Result<void> {
    CommitRecordData& d = record->data;
    d.head_known = true;
    d.head_ref = before->ref;
    d.head_sha = before->sha;
    d.topic = topic ? topic_name : std::string();
    d.approved_tree = tree;
    if (!keep.empty()) {
      if (auto w = record->write_keep(keep); !w.ok()) return w;
    }
    return record->write();
  };
  const auto note_child = [&](int pid) { record->add_child(pid); };

  if (none_ticked) {
    if (auto w = note_plan({}, {}); !w.ok()) {
      return outcome_from_message(format("{}; {}", w.error(), kNothingChanged));
    }
    std::optional<services::SpawnWatch> watch(std::in_place, note_child);
    if (auto b = make_branch({}); !b.ok()) return not_made(b.error());
    watch.reset();
    auto sha = services::short_head_sha(repo);
    if (!sha.ok()) return not_made(sha.error());
    log += format("nothing to stage \xE2\x80\x94 {} already committed\n", *sha);
    StepDone d;
    d.summary = format("{} already on {}", *sha, work_branch);
    d.detail = log;
    d.artifacts = {{"work_branch", work_branch}, {"commit_sha", *sha}};
    return d;
  }

  // Read once, before anything is staged: every decision rests on it.
  auto st = services::working_tree_status(repo);
  if (!st.ok()) return outcome_from_message(format("{}\n\n{}", st.error(), kNothingChanged));
  // Staged as it is now, a row would go in as something the approval did
  // not show (a file moved away since commits as a deletion).
  if (const auto changed = changed_rows(rows, *st); !changed.empty()) {
    return outcome_from_message(rows_changed_message(rows, changed));
  }
  std::vector<std::string> keep;
  const StagePlan plan = plan_staging(rows, *st, keep);
  if (!plan.together.empty()) {
    std::string pairs;
    for (const auto& [ticked, unticked] : plan.together) {
      pairs += format("\n  {} with {} (deleted)", base::readable_path(ticked),
                      base::readable_path(unticked));
    }
    return outcome_from_message(
        "a file and a folder of the same name trade places, so these changes go together: tick "
        "both or neither of each pair" +
        pairs);
  }

  const std::string index = scratch.path() + "/index";
  if (lock->existed()) {
    if (auto w = services::write_index_file(index, lock->index()); !w.ok()) {
      return outcome_from_message(format("{}; {}", w.error(), kNothingChanged));
    }
  }
  const auto refuse = [&](const std::string& message) {
    return outcome_from_message(format("{}\n\n{}", message, kNothingChanged));
  };

  std::string staging_log;
  if (!plan.unstage.empty()) {
    auto r = services::run_cli(repo, on_index_copy(cmd::git_reset_paths(plan.unstage), index));
    if (!r.ok()) return refuse(r.error());
    staging_log +=
        format("left {} staged path(s) out of the commit, still staged as they were:\n{}\n",
               plan.unstage.size(), base::join(indent_lines(readable_paths(plan.unstage)), "\n"));
  }
  if (!plan.update.empty()) {
    auto r = services::run_cli(repo, on_index_copy(cmd::git_update_index(plan.update), index));
    if (!r.ok()) return refuse(r.error());
  }

  auto states = services::index_state(repo, index);
  if (!states.ok()) return refuse(states.error());
  const IndexCheck check = check_index(repo, plan, *states);
  if (!check.not_ticked.empty() || !check.not_staged.empty()) {
    return outcome_from_message(
        "the index did not come out as ticked, so nothing was committed and the index is as it "
        "was:" +
        readable_lines(check.not_staged, ": ticked, but not staged as it is on disk") +
        readable_lines(check.not_ticked, ": staged, but not ticked"));
  }

  // Of the same kind, a row may still hold other bytes than were shown (a
  // symbolic link, a mode, other text): what is staged must be what was.
  auto staged_contents = contents_of_rows(repo, rows, index);
  if (!staged_contents.ok()) return refuse(staged_contents.error());
  if (const auto changed = content_changed_rows(rows, *staged_contents); !changed.empty()) {
    return outcome_from_message(rows_changed_message(rows, changed));
  }

  // git would refuse an empty commit; the user's index stays as it was.
  const bool changes = std::any_of(states->begin(), states->end(), [](const auto& st) {
    return st.staged != '.' && st.staged != '?';
  });
  if (!changes) {
    return outcome_from_message(
        "nothing to commit: the ticked changes leave every file as the last commit has it");
  }
  // What the approval asks for, to hold the made commit against.
  auto approved_tree = services::run_cli(repo, on_index_copy(cmd::git_write_tree(), index));
  if (!approved_tree.ok()) return refuse(approved_tree.error());

  // The user's hooks run from here on and may rewrite files before they
  // fail (a formatter): the index as approved, kept aside, tells which.
  const std::string approved_index = scratch.path() + "/approved-index";
  if (auto b = services::read_index_file(index);
      !b.ok() || !services::write_index_file(approved_index, *b).ok()) {
    return refuse(format("could not copy the commit's index ({})", index));
  }
  const auto refused_by_git = [&](const std::string& message) {
    std::vector<std::string> changed;
    if (auto after = services::index_state(repo, approved_index); after.ok()) {
      // A path may have two records (a staged deletion and the file back
      // on disk): each is matched whole.
      const auto record = [](const services::IndexState& s) {
        return format("{}{}{}", s.staged, s.unstaged, s.path);
      };
      std::unordered_set<std::string> was;
      for (const auto& s : *states) was.insert(record(s));
      for (const auto& s : *after) {
        if (s.unstaged != '.' && !was.contains(record(s))) changed.push_back(s.path);
      }
    }
    return not_made(message, {}, changed);
  };

  // The user's index once the commit is made: each path the commit changed
  // as committed, but an unticked path keeps a version the user staged by
  // hand.
  std::vector<std::string> left_alone;
  for (const auto& e : *st) {
    if (e.code.empty() || e.code[0] == ' ' || e.code[0] == '?') continue;
    if (!plan.ticked.contains(e.path)) left_alone.push_back(e.path);
    if (e.code[0] == 'R' && !e.orig_path.empty() && !plan.ticked.contains(e.orig_path)) {
      left_alone.push_back(e.orig_path);
    }
  }
  if (auto w = note_plan(base::trim(*approved_tree), left_alone); !w.ok()) return refuse(w.error());
  std::optional<services::SpawnWatch> watch(std::in_place, note_child);
  if (auto b = make_branch(index); !b.ok()) return refused_by_git(b.error());
  const std::size_t staged = plan.update.size() - check.inside_submodule.size();
  if (staged > 0) log += format("staged {} file(s)\n", staged);
  if (plan.update.size() < plan.ticked_rows) {
    log += format("{} path(s) already staged\n", plan.ticked_rows - plan.update.size());
  }
  for (const auto& path : check.inside_submodule) {
    log += format("nothing staged for {}: its changes are inside it, commit them there first\n",
                  base::readable_path(path));
  }
  log += staging_log;

  auto commit = services::run_cli(
      repo,
      on_index_copy(
          cmd::git_commit(run_var(state, "commit_subject"), run_var(state, "commit_body")), index));
  watch.reset();
  if (!commit.ok()) return refused_by_git(commit.error());
  auto made = services::run_cli(repo, cmd::git_rev_parse_verify_quiet("HEAD^{commit}"));
  if (!made.ok()) return not_made(made.error());
  const std::string made_sha = base::trim(*made);
  if (made_sha == before->sha) return not_made("git reported a commit, but HEAD did not move");
  record->data.made = made_sha;
  (void)record->write();  // the commit is found without it too
  // One line per file of a big folder: the detail pane gets it capped, as
  // any command's output.
  log += services::cap_output(readable_commit_output(commit.value()));

  // The user's hooks may stage more: what they committed stays, and is named.
  auto by_hooks = changed_paths(repo, base::trim(*approved_tree), made_sha);
  if (!by_hooks.ok()) return not_made(by_hooks.error(), made_sha);
  if (!by_hooks->empty()) {
    std::vector<std::string> names;
    for (const auto& change : *by_hooks) names.push_back(change.path);
    log += format(
        "the repository's hooks changed {} path(s) beyond the ticked rows; the commit keeps "
        "them:\n{}\n",
        names.size(), base::join(indent_lines(readable_paths(names)), "\n"));
  }

  if (auto w =
          detail::write_user_index(repo, *lock, before->sha, made_sha,
                                   PathSet(left_alone.begin(), left_alone.end()), scratch.path(),
                                   [&](const std::string& fingerprint) {
                                     record->data.index_written = fingerprint;
                                     return record->write();
                                   });
      !w.ok()) {
    return not_made(w.error(), made_sha);
  }
  // Ended whole: nothing is left to finish or put back.
  record->finish();
  scratch.remove();

  // Made: a short name that cannot be read falls back to the full one.
  auto short_sha = services::run_cli(repo, cmd::git_rev_parse_short(made_sha));
  const std::string sha = short_sha.ok() ? base::trim(*short_sha) : made_sha;
  StepDone d;
  d.summary = format("{} on {}", sha, work_branch);
  d.detail = log;
  d.artifacts = {{"work_branch", work_branch}, {"commit_sha", sha}};
  return d;
}

StepOutcome run_push(const std::string& repo, const RunState& state) {
  const std::string branch = run_var(state, "work_branch");
  if (branch.empty()) return outcome_from_message(kNoBranchToPush);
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
