#pragma once

// Finding the git repositories of a folder the user picked: the folder itself
// when it is one, then the folders directly inside it that are.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quenlith::services {

namespace fs = std::filesystem;

struct RepoEntry {
  fs::path path;        // the chosen folder, or the chosen folder joined with a child's name
  std::string display;  // path_display_name(path)
  bool operator==(const RepoEntry&) const = default;
};

// The folder's own entry first when it is a repository, then its direct
// children that are repositories, by lower-cased display name (stable, byte
// order). Blocking; never fails: what cannot be read is left out.
std::vector<RepoEntry> discover_repos(const fs::path& folder);

// `path/.git` is a repository git will use for `path`: a folder git can read
// as one (HEAD, objects and refs), or a "gitdir: " file as in linked work
// trees and submodules. Links are followed. An empty or broken `.git` folder
// does not count: git passes over it to a repository further up.
bool is_git_repo(const fs::path& path);
RepoEntry repo_entry(const fs::path& path);

// The last component of a path as text (ill-formed UTF-8 replaced), trailing
// separators ignored; the whole path when it has no last component ("/", a
// path ending in "..").
std::string path_display_name(const fs::path& path);

}  // namespace quenlith::services
