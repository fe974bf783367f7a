#include "services/repo_scan.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "base/text.h"

namespace quenlith::services {

std::string path_display_name(const fs::path& path) {
  // filename() is empty for "a/b/" and "." for "a/b/.", where the folder
  // meant is "b".
  std::string s = path.native();
  while (true) {
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    if (s.size() > 2 && s.ends_with("/.")) {
      s.pop_back();
      continue;
    }
    break;
  }
  const fs::path name = fs::path(s).filename();
  if (name.empty() || name == "." || name == "..") return base::lossy_utf8(path.native());
  return base::lossy_utf8(name.native());
}

bool is_git_repo(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path / ".git", ec);
}

RepoEntry repo_entry(const fs::path& path) { return RepoEntry{path, path_display_name(path)}; }

bool is_repo_dir(const fs::directory_entry& entry) {
  std::error_code ec;
  return fs::is_directory(entry.path(), ec) && is_git_repo(entry.path());
}

std::optional<RepoEntry> repo_entry_from_dir_entry(const fs::directory_entry& entry) {
  if (!is_repo_dir(entry)) return std::nullopt;
  return repo_entry(entry.path());
}

std::vector<RepoEntry> discover_repos(const fs::path& folder) {
  std::vector<RepoEntry> result;
  if (is_git_repo(folder)) result.push_back(repo_entry(folder));

  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return result;

  struct Keyed {
    std::string key;
    RepoEntry entry;
  };
  std::vector<Keyed> children;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    if (auto entry = repo_entry_from_dir_entry(*it)) {
      std::string key = base::to_lower(entry->display);
      children.push_back(Keyed{std::move(key), std::move(*entry)});
    }
  }
  // std::string compares as unsigned bytes, so "é…" sorts after "z…".
  std::stable_sort(children.begin(), children.end(),
                   [](const Keyed& a, const Keyed& b) { return a.key < b.key; });
  for (auto& c : children) result.push_back(std::move(c.entry));
  return result;
}

}  // namespace quenlith::services
