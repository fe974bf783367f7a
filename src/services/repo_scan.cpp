#include "services/repo_scan.h"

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

// At most `limit` bytes from the start of a file; none when it cannot be read.
std::optional<std::string> read_start(const fs::path& file, std::size_t limit) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::string out(limit, '\0');
  std::size_t got = 0;
  while (got < limit) {
    const ssize_t n = ::read(fd, out.data() + got, limit - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.resize(got);
  return out;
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
bool usable_head(const fs::path& head) {
  struct stat st {};
  if (::lstat(head.c_str(), &st) != 0) return false;
  if (S_ISLNK(st.st_mode)) {
    std::array<char, 256> target{};
    const ssize_t n = ::readlink(head.c_str(), target.data(), target.size() - 1);
    return n >= 5 &&
           std::string_view(target.data(), static_cast<std::size_t>(n)).starts_with("refs/");
  }
  const auto text = read_start(head, 255);
  if (!text) return false;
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

// The folder that holds objects and refs: the work tree's common folder when
// `commondir` names one.
fs::path common_dir(const fs::path& git_dir) {
  const fs::path file = git_dir / "commondir";
  std::error_code ec;
  if (!fs::exists(file, ec)) return git_dir;
  std::string named = read_start(file, 4096).value_or("");
  while (!named.empty() && (named.back() == '\n' || named.back() == '\r')) named.pop_back();
  const fs::path p(named);
  return p.is_absolute() ? p : git_dir / p;
}

// The checks git itself makes before it takes a folder for a repository:
// anything less (an empty folder left by a failed clone) it passes over and
// goes on to the repository above.
bool is_git_directory(const fs::path& dir) {
  if (!usable_head(dir / "HEAD")) return false;
  const fs::path common = common_dir(dir);
  return ::access((common / "objects").c_str(), X_OK) == 0 &&
         ::access((common / "refs").c_str(), X_OK) == 0;
}

}  // namespace

bool is_git_repo(const fs::path& path) {
  const fs::path dot_git = path / ".git";
  std::error_code ec;
  const fs::file_status st = fs::status(dot_git, ec);
  if (ec) return false;
  if (fs::is_directory(st)) return is_git_directory(dot_git);
  // A work tree's or submodule's pointer: git follows it, and when it leads
  // nowhere git stops there with an error rather than look further up.
  if (fs::is_regular_file(st)) return read_start(dot_git, 8).value_or("") == "gitdir: ";
  return false;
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
