#pragma once

// The git questions every flow asks about a repository.

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
// Callers of the queries run their own commands beside them.
#include "services/process.h"

namespace quenlith::services {

namespace fs = std::filesystem;

struct DefaultBase {
  std::string branch;
  // "origin/HEAD", "origin/{} exists", "local {}, no remote ref" or "fallback default"
  std::string reason;
  bool operator==(const DefaultBase&) const = default;
};

// One line of `git status --porcelain`.
struct StatusEntry {
  std::string code;  // exactly the first two bytes
  std::string path;  // unquoted; for a rename or copy the new path
  // For a rename or copy, the original path (unquoted); empty otherwise.
  std::string orig_path;
  bool operator==(const StatusEntry&) const = default;
};

std::optional<std::string> origin_url(const fs::path& repo);
bool ref_exists(const fs::path& repo, const std::string& ref);
Result<std::string> current_branch(const fs::path& repo);
// Every change a commit could take, each untracked file on its own (unless
// the user's config hides untracked files), read NUL-separated.
Result<std::vector<StatusEntry>> working_tree_status(const fs::path& repo);
Result<std::string> short_head_sha(const fs::path& repo);
DefaultBase default_base_branch(const fs::path& repo);

// Why a diff from where `left` and `right` part failed, in our words first
// when the repository is a shallow clone whose history stops before that
// point, with what to run; `message` unchanged otherwise.
std::string with_shallow_advice(const fs::path& repo, const std::string& left,
                                const std::string& right, const std::string& message);

// Records of `git status --porcelain -z`.
std::vector<StatusEntry> parse_status_z(std::string_view text);
std::optional<StatusEntry> parse_status_line(std::string_view line);

// One path as the index and the working tree hold it.
struct IndexState {
  char staged = '.';    // the index against HEAD: '.' unchanged, '?' untracked
  char unstaged = '.';  // the working tree against the index
  std::string
      submodule;  // "N..." or, for a submodule, "S" and its commit, tracked, untracked flags
  std::string path;
  bool operator==(const IndexState&) const = default;
};
// Every path that differs anywhere, read NUL-separated, renames as their two halves.
Result<std::vector<IndexState>> index_state(const fs::path& repo);

// Every path that differs in the index file `index_file` instead of the
// repository's own.
Result<std::vector<IndexState>> index_state(const fs::path& repo, const std::string& index_file);

// Where the index of the worktree at `repo` lives; its folder is the
// worktree's own git folder. Err when git cannot say.
Result<fs::path> index_file(const fs::path& repo);

// The one path git prints for `c` (`rev-parse --git-path ...`,
// `--git-common-dir`) run in `repo`, taken from `repo` when relative. Err
// when git fails, or prints anything but one line that is a path: an
// option it does not know comes back as a line of its own.
Result<fs::path> git_path_answer(const fs::path& repo, const Command& c);

// The oldest git the application is tested with (the README names it).
inline constexpr int kOldestGitMajor = 2;
inline constexpr int kOldestGitMinor = 39;
// Err, saying so plainly, when `git --version` names an older git than
// that; Ok when it names that one or a later one, or cannot be read (git
// then says for itself what is wrong).
Result<void> git_new_enough(const fs::path& folder);

// An index file's bytes and the time it was last written. git trusts an
// entry's stat data by that time (a file changed in the same second as the
// index was written is looked at again), so a copy keeps it: dated later,
// the copy would take such a file for unchanged.
struct IndexFile {
  std::string bytes;
  timespec mtime{};
};

// The repository's index held under git's own lock: while it lives no other
// git process writes the index, and the bytes read are the ones it holds.
// Released (the index untouched) when destroyed without `replace`.
//
// The lock holds a line of ours (`lock_token`) until it is let go, so
// whoever reads it knows the lock is ours, whenever the process ended; two
// names of one file are never compared (some mounts give each name its own
// inode number). It is made under `own`, a name of the caller's own beside
// the index written down before, and linked into place, which fails as
// git's own create does when a lock is there. Where the file system cannot
// link, `in_place` is called (the caller writes down that it may find a
// lock it made with the line not yet in it) and the lock is made in place
// as git makes it.
class IndexLock {
 public:
  // Refuses with "another git process is using this repository; nothing was
  // changed" when the lock is taken already.
  static Result<IndexLock> take(const fs::path& index_file, const fs::path& own,
                                const std::function<Result<void>()>& in_place = {});
  // The lock that an ended process of ours left, known by its line, taken
  // over with the index's bytes as they are. Refuses when the lock is gone
  // or is another one now.
  static Result<IndexLock> adopt(const fs::path& index_file, const fs::path& own);
  IndexLock(IndexLock&& other) noexcept;
  IndexLock& operator=(IndexLock&&) = delete;
  ~IndexLock();

  const fs::path& file() const { return file_; }
  // The folder the index lives in: this worktree's own git folder.
  fs::path git_dir() const { return file_.parent_path(); }
  bool existed() const { return existed_; }
  const std::string& bytes() const { return index_.bytes; }
  // The index as read under the lock, with the time it was written.
  const IndexFile& index() const { return index_; }
  // Puts `index` in place of the index at once, dated as it is, and lets
  // the lock go. `before` runs once it is written beside the index, before
  // it replaces it.
  Result<void> replace(const IndexFile& index, const std::function<Result<void>()>& before = {});

 private:
  IndexLock() = default;
  void release();
  Result<void> read_index();
  fs::path file_, own_;
  bool existed_ = false;
  IndexFile index_;
  int fd_ = -1;
};
// The line a lock made under `own` holds.
std::string lock_token(const fs::path& own);
// The file the new index is written to before it replaces the index.
fs::path new_index_file(const fs::path& own);
// Whether the lock of `index_file` holds the line of the lock made under `own`.
bool lock_is_own(const fs::path& index_file, const fs::path& own);
// Whether the lock of `index_file` could be one made under `own` in place,
// its line not yet (or not whole) in it: an empty lock, say.
bool lock_may_be_own(const fs::path& index_file, const fs::path& own);
// What an earlier version left of a lock it took under `own`: it kept the
// lock empty and `own` as a second name of it (its bytes once it wrote the
// new index into it), and the new index's second name once that was put in
// place, until it let go.
struct EarlierLock {
  enum class Kind {
    None,          // no lock of that form
    Held,          // the lock is that one: it now holds our line, as a lock is told now
    IndexWritten,  // `own` holds the index's bytes: the new index was put in place
    Untold,        // whether it is could not be told (`why`): nothing was touched
  };
  Kind kind = Kind::None;
  std::string why;
};
// Tells whether the lock of `index_file` is one made so under `own` by
// what reaches it, not by comparing the two names (some mounts give each
// name its own inode number): our line is written through `own`, and read
// through the lock.
EarlierLock take_earlier_lock(const fs::path& index_file, const fs::path& own);
// What tells index bytes apart: their length and a hash of them.
std::string index_fingerprint(std::string_view bytes);
// Whether `index_file` holds the bytes of `fingerprint`.
bool index_is(const fs::path& index_file, const std::string& fingerprint);
// Test seam: the call that makes a second name of a file (link(2)), so a
// test can act out a file system that has none. Null restores link(2).
using LinkCall = int (*)(const char* from, const char* to);
void set_link_call_for_tests(LinkCall call);
// An index file's bytes (or a copy's), read whole.
Result<std::string> read_index_bytes(const fs::path& file);

Result<IndexFile> read_index_file(const fs::path& file);
// Writes `index` to `file`, dated as the index was.
Result<void> write_index_file(const fs::path& file, const IndexFile& index);

// What git is in the middle of in the worktree whose own git folder is
// `git_dir` (a merge, a cherry-pick or revert and the sequence it stopped
// in, a rebase, am, a bisect), as the sentence
// that refuses a commit for it; none when nothing is. A commit of ours would
// end that operation or commit around it.
std::optional<std::string> operation_in_progress(const fs::path& git_dir);
// The same for the worktree at `repo`, its git folder found as the index's
// (IndexLock::git_dir). Err when git cannot say where that is.
Result<std::optional<std::string>> operation_in_progress_at(const fs::path& repo);

// "new", "deleted", "renamed", "added" or "modified", from the code alone.
std::string change_kind_from_status(const StatusEntry& entry);
// main, master, trunk, develop, default (trimmed, lower-cased).
bool is_protected_branch(std::string_view branch);

}  // namespace quenlith::services
