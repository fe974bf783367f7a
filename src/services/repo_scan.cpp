#include "services/repo_scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/text.h"
#include "services/file_start.h"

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

namespace {

// Paths below are relative to `dir` (a folder's descriptor, or AT_FDCWD):
// a folder of a thousand repositories is looked through without walking the
// folder's own path again for every file.
struct At {
  int dir;
  std::string base;  // "name/.git/"
  std::string path(std::string_view leaf) const { return base + std::string(leaf); }
};

// At most `limit` bytes from the start of a file; none when it cannot be read.
std::optional<std::string> read_start(int dir, const char* file, std::size_t limit, int flags = 0) {
  return read_file_start(dir, file, limit, O_NONBLOCK | flags);
}

bool is_hex_id(std::string_view s) {
  const auto hex = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  };
  for (const std::size_t len : {std::size_t{40}, std::size_t{64}}) {
    if (s.size() >= len &&
        std::all_of(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(len), hex))
      return true;
  }
  return false;
}

// HEAD as git accepts it: a link into refs/, a symbolic ref to refs/..., or
// a commit id.
bool usable_head(const At& at) {
  const std::string head = at.path("HEAD");
  // The file is opened without following a link; a link is read as one.
  const auto text = read_start(at.dir, head.c_str(), 255, O_NOFOLLOW);
  if (!text) {
    if (errno != ELOOP) return false;
    std::array<char, 256> target{};
    const ssize_t n = ::readlinkat(at.dir, head.c_str(), target.data(), target.size() - 1);
    return n >= 5 &&
           std::string_view(target.data(), static_cast<std::size_t>(n)).starts_with("refs/");
  }
  std::string_view rest = *text;
  if (rest.starts_with("ref:")) {
    rest.remove_prefix(4);
    while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.front()))) {
      rest.remove_prefix(1);
    }
    if (rest.starts_with("refs/")) return true;
  }
  return is_hex_id(*text);
}

// The checks git itself makes before it takes a folder for a repository:
// anything less (an empty folder left by a failed clone) it passes over and
// goes on to the repository above. The folder that holds objects and refs is
// the work tree's common folder when `commondir` names one.
bool is_git_directory(const At& at) {
  if (!usable_head(at)) return false;
  At common = at;
  if (auto named = read_start(at.dir, at.path("commondir").c_str(), 4096)) {
    while (!named->empty() && (named->back() == '\n' || named->back() == '\r')) named->pop_back();
    const fs::path p(*named);
    common.base = (p.is_absolute() ? p : fs::path(at.base) / p).native() + "/";
  }
  return ::faccessat(common.dir, common.path("objects").c_str(), X_OK, 0) == 0 &&
         ::faccessat(common.dir, common.path("refs").c_str(), X_OK, 0) == 0;
}

// `name/.git` below `dir` (links followed): see is_git_repo.
bool is_git_repo_at(int dir, std::string name) {
  if (name.empty()) name = ".";
  At at{dir, std::move(name)};
  if (at.base.back() != '/') at.base += '/';
  at.base += ".git";
  struct stat st {};
  if (::fstatat(dir, at.base.c_str(), &st, 0) != 0) return false;
  if (S_ISDIR(st.st_mode)) {
    at.base += '/';
    return is_git_directory(at);
  }
  // A work tree's or submodule's pointer: git follows it, and when it leads
  // nowhere git stops there with an error rather than look further up.
  if (S_ISREG(st.st_mode)) return read_start(dir, at.base.c_str(), 8).value_or("") == "gitdir: ";
  return false;
}

}  // namespace

bool is_git_repo(const fs::path& path) { return is_git_repo_at(AT_FDCWD, path.native()); }

RepoEntry repo_entry(const fs::path& path) { return RepoEntry{path, path_display_name(path)}; }

std::vector<RepoEntry> discover_repos(const fs::path& folder) {
  std::vector<RepoEntry> result;
  if (is_git_repo(folder)) result.push_back(repo_entry(folder));

  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return result;
  DIR* listing = ::fdopendir(dir);
  if (!listing) {
    ::close(dir);
    return result;
  }
  struct Keyed {
    std::string key;
    RepoEntry entry;
  };
  std::vector<Keyed> children;
  while (const dirent* d = ::readdir(listing)) {
    const std::string_view name = d->d_name;
    if (name == "." || name == "..") continue;
    // Only a folder, or a link that may lead to one, can hold a repository.
    if (d->d_type != DT_DIR && d->d_type != DT_LNK && d->d_type != DT_UNKNOWN) continue;
    // "name/.git" resolves only when name is a folder (links followed).
    if (!is_git_repo_at(dir, std::string(name))) continue;
    RepoEntry entry = repo_entry(folder / name);
    std::string key = base::to_lower(entry.display);
    children.push_back(Keyed{std::move(key), std::move(entry)});
  }
  ::closedir(listing);
  // std::string compares as unsigned bytes, so "é…" sorts after "z…".
  std::stable_sort(children.begin(), children.end(),
                   [](const Keyed& a, const Keyed& b) { return a.key < b.key; });
  for (auto& c : children) result.push_back(std::move(c.entry));
  return result;
}

}  // namespace quenlith::services
