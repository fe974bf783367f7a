/*
 * Runs git for one repository and works on its index file directly. Queries for the remote, the
 * branch, the status and the version run git and parse what it prints, with parse_status_z and
 * index_state reading NUL-separated porcelain records. IndexLock::take writes a token naming our
 * private file, then links that file to the index's ".lock" name, or creates the lock in place
 * where links fail. replace then writes the new bytes beside the index and renames them over it,
 * and release removes the lock only while it still holds our token. take_earlier_lock and adopt
 * recognise a lock an earlier run left, and operation_in_progress refuses work while a merge,
 * rebase, cherry-pick, revert, am or bisect is underway.
 */
#include "services/git.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

#include "base/text.h"
#include "services/diff_parse.h"
#include "services/file_start.h"

namespace quenlith::services {

using base::format;

// A failed run and an empty answer both give nullopt, so a missing remote cannot be told from a
// git error.
std::optional<std::string> origin_url(const fs::path& repo) {
  auto r = run_cli(repo, cmd::git_remote_origin_url());
  if (!r.ok()) return std::nullopt;
  std::string url = base::trim(r.value());
  if (url.empty()) return std::nullopt;
  return url;
}

bool ref_exists(const fs::path& repo, const std::string& ref) {
  return run_cli(repo, cmd::git_rev_parse_verify(ref)).ok();
}

Result<std::string> current_branch(const fs::path& repo) {
  auto r = run_cli(repo, cmd::git_branch_show_current());
  // The error passes through unchanged.
  if (!r.ok()) return r;
  return base::trim(r.value());
}

namespace {

// Whether the user's config hides untracked files from the status: then no
// new file is listed, as `git status` shows none.
bool untracked_hidden(const fs::path& repo) {
  auto r = run_cli(repo, cmd::git_config_show_untracked());
  if (!r.ok()) return false;
  const std::string value = base::to_lower(base::trim(*r));
  // The value is compared after trimming and lowering, so "No" or " off " count. Any other value,
  // or a failed read such as an unset key, leaves untracked files listed.
  return value == "no" || value == "false" || value == "off" || value == "0";
}

}  // namespace

Result<std::vector<StatusEntry>> working_tree_status(const fs::path& repo) {
  // Every file on its own: a tracked "docs" replaced by a folder "docs/" is
  // listed by the plain status as the deletion alone, and the new files a
  // commit of "docs" could take would go unseen.
  auto r = run_cli_raw(repo, cmd::git_status_porcelain_z(!untracked_hidden(repo)));
  if (!r.ok()) return err(r.error());
  return parse_status_z(*r);
}

std::vector<StatusEntry> parse_status_z(std::string_view text) {
  std::vector<StatusEntry> entries;
  std::size_t at = 0;
  // Each call returns the text up to the next NUL and moves past it. A last field with no NUL ends
  // at the text's end, and `at` then passes text.size(), which ends the loop.
  const auto field = [&]() -> std::string_view {
    std::size_t end = text.find('\0', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view f = text.substr(at, end - at);
    at = end + 1;
    return f;
  };
  while (at < text.size()) {
    const std::string_view record = field();
    // A record is two status letters, a space and a path. For example, "R  new.txt" is followed by
    // the field "old.txt". A shorter record, or one without that space, is skipped.
    if (record.size() < 4 || record[2] != ' ') continue;
    StatusEntry e{std::string(record.substr(0, 2)), std::string(record.substr(3)), {}};
    // A rename or copy is followed by its original path.
    if (e.code[0] == 'R' || e.code[0] == 'C' || e.code[1] == 'R' || e.code[1] == 'C') {
      // The original path is consumed here, so it is never taken for a record of its own.
      e.orig_path = std::string(field());
    }
    entries.push_back(std::move(e));
  }
  return entries;
}

Result<std::vector<IndexState>> index_state(const fs::path& repo) {
  return index_state(repo, std::string());
}

Result<std::vector<IndexState>> index_state(const fs::path& repo, const std::string& index_file) {
  Command c = cmd::git_status_index_check();
  // An empty name means git's own index. A non-empty one runs the same check against that copy
  // through on_index_copy.
  if (!index_file.empty()) c = on_index_copy(std::move(c), index_file);
  auto r = run_cli_raw(repo, c);
  if (!r.ok()) return err(r.error());
  std::vector<IndexState> out;
  std::string_view text = *r;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\0', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view record = text.substr(at, end - at);
    at = end + 1;
    // Records shorter than three bytes carry no path and are skipped.
    if (record.size() < 3) continue;
    IndexState s;
    if (record[0] == '?') {
      s.staged = s.unstaged = '?';
      s.path = std::string(record.substr(2));
      out.push_back(std::move(s));
      continue;
    }
    // "1 XY sub mH mI mW hH hI path"; an unmerged "u" record has three more
    // fields. Renames are off, so no record carries a second path.
    const std::size_t fields = record[0] == 'u' ? 10 : record[0] == '1' ? 8 : 0;
    if (fields == 0) continue;
    std::size_t pos = 0;
    // Each pass moves pos just past the next space. The path is then taken whole from there, so
    // spaces inside a name survive.
    for (std::size_t i = 0; i < fields && pos != std::string_view::npos; ++i) {
      pos = record.find(' ', pos);
      if (pos != std::string_view::npos) ++pos;
    }
    // Running out of spaces leaves pos at npos. A size of at least nine is needed for the fixed
    // reads of bytes 2, 3 and 5 to 8.
    if (pos == std::string_view::npos || pos >= record.size() || record.size() < 9) continue;
    s.staged = record[2];
    s.unstaged = record[3];
    s.submodule = std::string(record.substr(5, 4));
    s.path = std::string(record.substr(pos));
    out.push_back(std::move(s));
  }
  return out;
}

Result<fs::path> git_path_answer(const fs::path& repo, const Command& c) {
  auto where = run_cli(repo, c);
  if (!where.ok()) return err(where.error());
  std::string_view line = *where;
  // Only one trailing newline is removed, so any newline left means several lines and the answer
  // is refused, as is one starting with '-'.
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.empty() || line.starts_with('-') || line.find('\n') != std::string_view::npos) {
    return err(format("git did not answer with one path: {}\n\nwhile running: `{} {}`",
                      base::trim(*where), c.program, display_command_line(c.args)));
  }
  const fs::path path(line);
  // A relative answer is joined to repo: ".git/index" becomes repo/.git/index.
  return path.is_relative() ? repo / path : path;
}

Result<fs::path> index_file(const fs::path& repo) {
  auto file = git_path_answer(repo, cmd::git_index_path());
  // An answer whose last component is not "index" is refused. An error from git passes through as
  // it is.
  if (file.ok() && file->filename() != "index") {
    return err(format("git did not name an index file: {}", file->string()));
  }
  return file;
}

Result<void> git_new_enough(const fs::path& folder) {
  auto said = run_cli(folder, cmd::git_version());
  // A git that cannot be asked, or whose answer does not parse, is let through. Only a version
  // that is read and found older fails.
  if (!said.ok()) return {};
  // "git version 2.39.5", "git version 2.39.3 (Apple Git-145)", "git version 2.41.0.windows.1"
  const std::string line = base::trim(*said);
  constexpr std::string_view kLead = "git version ";
  if (!base::starts_with(line, kLead)) return {};
  int major = 0, minor = 0;
  // Only the first two numbers are read, so "2.41.0.windows.1" gives major 2 and minor 41.
  if (std::sscanf(line.c_str() + kLead.size(), "%d.%d", &major, &minor) != 2) return {};
  if (major > kOldestGitMajor || (major == kOldestGitMajor && minor >= kOldestGitMinor)) return {};
  return err(format(
      "git {} is older than git {}.{}, the oldest git Quenlith works with: install a newer git, "
      "or put one first on the PATH this app inherits",
      line.substr(kLead.size()), kOldestGitMajor, kOldestGitMinor));
}

namespace {

// Null means the real link(2), and set_link_call_for_tests swaps in another call. The atomic lets
// the store and load need no lock.
std::atomic<LinkCall> link_call{nullptr};

int make_link(const char* from, const char* to) {
  const LinkCall call = link_call.load();
  return call ? call(from, to) : ::link(from, to);
}

// Whether link(2) failing with `code` says the file system has no links.
bool cannot_link(int code) {
  // These codes mean links cannot be made here, so take falls back to creating the lock in place.
  return code == EPERM || code == ENOTSUP || code == EOPNOTSUPP || code == ENOSYS || code == EMLINK;
}

// Up to `limit` bytes of the file; none when it cannot be read.
std::optional<std::string> read_head(const fs::path& file, std::size_t limit) {
  return read_file_start(AT_FDCWD, file.c_str(), limit, O_NOFOLLOW);
}

// Partial writes are looped over and EINTR is retried. A write of zero bytes counts as failure, so
// the loop cannot spin.
bool write_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Example: /repo/.git/index gives /repo/.git/index.lock.
fs::path lock_of(const fs::path& index_file) { return index_file.string() + ".lock"; }

}  // namespace

void set_link_call_for_tests(LinkCall call) { link_call.store(call); }

// Only own's file name is included, and the line ends in a newline, so a cut-short token differs
// from the whole one.
std::string lock_token(const fs::path& own) {
  return format("held by Quenlith as {}\n", own.filename().string());
}

fs::path new_index_file(const fs::path& own) { return own.string() + "-index"; }

bool lock_is_own(const fs::path& index_file, const fs::path& own) {
  const std::string token = lock_token(own);
  // One byte more than the token is read, so a lock holding the token plus anything further does
  // not compare equal.
  return read_head(lock_of(index_file), token.size() + 1) == token;
}

bool lock_may_be_own(const fs::path& index_file, const fs::path& own) {
  const std::string token = lock_token(own);
  const auto held = read_head(lock_of(index_file), token.size() + 1);
  // A strict prefix of the token, a lock left empty included, is what a token write cut short
  // would leave.
  return held && held->size() < token.size() && base::starts_with(token, *held);
}

EarlierLock take_earlier_lock(const fs::path& index_file, const fs::path& own) {
  using Kind = EarlierLock::Kind;
  // When the lock already holds our token, the default result is returned and nothing is touched.
  if (lock_is_own(index_file, own)) return {};
  struct stat st {};
  // lstat is used so that a symbolic link at own is not a regular file and is left alone.
  if (::lstat(own.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return {Kind::Untold, format("{}: {}", own.string(), std::strerror(errno))};
  }
  if (!S_ISREG(st.st_mode)) return {};
  auto held = read_index_bytes(own);
  if (!held.ok()) return {Kind::Untold, held.error()};
  if (!held->empty()) {
    // Renamed over the index, the lock left `own` as the index's second name.
    auto index = read_index_bytes(index_file);
    // An empty private file never counts as the written index, and neither does one when the index
    // cannot be read.
    if (index.ok() && *index == *held) return {Kind::IndexWritten, {}};
  }
  // Whatever the lock held is of no use now: a start finishes from the
  // commit, or puts back. Written here, our line reaches the lock only when
  // `own` is a name of it.
  const int fd = ::open(own.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
  const auto untold = [&] {
    const std::string why = format("could not write {}: {}", own.string(), std::strerror(errno));
    if (fd >= 0) ::close(fd);
    return EarlierLock{Kind::Untold, why};
  };
  if (fd < 0) return untold();
  // A failed fsync is treated like a failed write.
  if (!write_all(fd, lock_token(own)) || ::fsync(fd) != 0) return untold();
  ::close(fd);
  // The lock is read back to decide the outcome: Held when the shared link carried our token into
  // it, None when own was a file apart from the lock.
  return {lock_is_own(index_file, own) ? Kind::Held : Kind::None, {}};
}

std::string index_fingerprint(std::string_view bytes) {
  // The size leads the hash, so a 1234-byte index gives "1234 " followed by sixteen lowercase hex
  // digits. Two indexes match only when size and hash both agree.
  std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
  for (const unsigned char c : bytes) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
  return format("{} {}", bytes.size(), hex);
}

bool index_is(const fs::path& index_file, const std::string& fingerprint) {
  // An empty fingerprint never matches, so a caller without one is never told the index is
  // unchanged.
  if (fingerprint.empty()) return false;
  auto bytes = read_index_bytes(index_file);
  return bytes.ok() && index_fingerprint(*bytes) == fingerprint;
}

Result<IndexLock> IndexLock::take(const fs::path& index_file, const fs::path& own,
                                  const std::function<Result<void>()>& in_place) {
  // On an error return after the lock exists, held's destructor calls release.
  IndexLock held;
  held.file_ = index_file;
  const fs::path lock = lock_of(index_file);
  const std::string token = lock_token(own);
  const auto refused = [&](int code) {
    return err(format("could not lock the index ({}): {}; nothing was changed", index_file.string(),
                      std::strerror(code)));
  };
  constexpr int kCreate = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  // O_EXCL makes creation fail when own already exists, so a leftover private file is never
  // reused.
  held.fd_ = ::open(own.c_str(), kCreate, 0644);
  if (held.fd_ < 0) return refused(errno);
  held.own_ = own;
  if (!write_all(held.fd_, token)) {
    const int code = errno;
    held.release();
    return refused(code);
  }
  at_step("index lock made under our own name");
  // link fails with EEXIST when a lock exists. The lock therefore appears with the token already
  // in it, never empty.
  if (make_link(own.c_str(), lock.c_str()) == 0) {
    at_step("index lock linked into place");
    ::unlink(own.c_str());
  } else {
    const int code = errno;
    // The private file is removed before any fallback.
    held.release();
    if (code == EEXIST)
      return err("another git process is using this repository; nothing was changed");
    if (!cannot_link(code)) return refused(code);
    // As git takes it: created whole or not at all, our line written next.
    if (in_place) {
      if (auto noted = in_place(); !noted.ok()) {
        return err(format("{}; nothing was changed", noted.error()));
      }
    }
    // Without links, the lock is first created empty with O_EXCL and then the token is written
    // into it.
    held.fd_ = ::open(lock.c_str(), kCreate, 0644);
    if (held.fd_ < 0) {
      const int create = errno;
      if (create == EEXIST)
        return err("another git process is using this repository; nothing was changed");
      return refused(create);
    }
    // own_ is set so that release can recognise the lock by its token.
    held.own_ = own;
    at_step("index lock created in place");
    if (!write_all(held.fd_, token)) {
      const int write = errno;
      ::close(held.fd_);
      // fd_ is cleared so the destructor does not release again. The lock is unlinked directly
      // because its token may be only partly written.
      held.fd_ = -1;
      ::unlink(lock.c_str());
      return refused(write);
    }
    at_step("index lock made in place");
  }
  if (auto r = held.read_index(); !r.ok()) return err(format("{}; nothing was changed", r.error()));
  return held;
}

Result<IndexLock> IndexLock::adopt(const fs::path& index_file, const fs::path& own) {
  IndexLock held;
  held.file_ = index_file;
  const fs::path lock = lock_of(index_file);
  // The descriptor only gives release something to close. The lock is adopted only while it still
  // holds our token.
  const int fd = ::open(lock.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 || !lock_is_own(index_file, own)) {
    if (fd >= 0) ::close(fd);
    return err(format("{} is another process's now", lock.string()));
  }
  held.fd_ = fd;
  held.own_ = own;
  if (auto r = held.read_index(); !r.ok()) return err(r.error());
  return held;
}

Result<void> IndexLock::read_index() {
  std::error_code ec;
  // A missing index is not an error: existed_ is left unset and index_ untouched.
  if (!fs::exists(file_, ec)) return {};
  auto index = read_index_file(file_);
  if (!index.ok()) return err(index.error());
  existed_ = true;
  index_ = std::move(*index);
  return {};
}

Result<std::string> read_index_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  // A file that cannot be opened leaves the stream failed without end-of-file, so it reports an
  // error. A read that ends normally only sets eof.
  if (!in.good() && !in.eof()) return err(format("could not read {}", file.string()));
  return std::move(bytes).str();
}

Result<IndexFile> read_index_file(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  const auto failed = [&] {
    const std::string why = std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return err(format("could not read {}: {}", file.string(), why));
  };
  if (fd < 0) return failed();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return failed();
  IndexFile index;
  // The modification time is kept so that write_index_file and replace can put it back on the new
  // bytes.
  index.mtime = st.st_mtim;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed();
    if (n == 0) break;
    index.bytes.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return index;
}

Result<void> write_index_file(const fs::path& file, const IndexFile& index) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  const auto failed = [&] {
    const std::string why = std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return err(format("could not write {}: {}", file.string(), why));
  };
  if (fd < 0) return failed();
  std::size_t done = 0;
  while (done < index.bytes.size()) {
    const ssize_t n = ::write(fd, index.bytes.data() + done, index.bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return failed();
    done += static_cast<std::size_t>(n);
  }
  // UTIME_OMIT leaves the access time as it is, and the modification time is set to the one read
  // with the bytes.
  const timespec times[2] = {{0, UTIME_OMIT}, index.mtime};
  if (::futimens(fd, times) != 0) return failed();
  // close is checked because a write error can show up only there.
  if (::close(fd) != 0)
    return err(format("could not write {}: {}", file.string(), std::strerror(errno)));
  return {};
}

namespace {

// A cherry-pick or revert of several commits that stopped keeps its list in
// "sequencer/" after the stopped one is committed by hand: the next
// `--continue` goes on from wherever HEAD is then.
bool sequence_reverts(const fs::path& git_dir) {
  // Only the first 4096 bytes are read. The first line that is neither blank nor a comment
  // decides.
  const auto todo = read_head(git_dir / "sequencer/todo", 4096);
  if (!todo) return false;
  for (const auto& line : base::split_lines(*todo)) {
    const std::string_view word = base::trim_view(line);
    if (word.empty() || word.front() == '#') continue;
    // Example: a list starting "revert ..." or "r ..." counts as a revert, while "pick ..." does
    // not.
    return base::starts_with(word, "revert ") || base::starts_with(word, "r ");
  }
  return false;
}

}  // namespace

std::optional<std::string> operation_in_progress(const fs::path& git_dir) {
  struct Operation {
    const char* marker;
    const char* what;
    const char* finish;
    const char* abort;
  };
  // The first marker found names the operation. The head files come before "sequencer", and
  // "rebase-apply/applying" comes before "rebase-apply", which contains it.
  static const Operation operations[] = {
      {"MERGE_HEAD", "a merge", "git commit", "git merge --abort"},
      {"CHERRY_PICK_HEAD", "a cherry-pick", "git cherry-pick --continue",
       "git cherry-pick --abort"},
      {"REVERT_HEAD", "a revert", "git revert --continue", "git revert --abort"},
      {"sequencer", "a cherry-pick", "git cherry-pick --continue", "git cherry-pick --abort"},
      {"rebase-merge", "a rebase", "git rebase --continue", "git rebase --abort"},
      {"rebase-apply/applying", "applying patches", "git am --continue", "git am --abort"},
      {"rebase-apply", "a rebase", "git rebase --continue", "git rebase --abort"},
  };
  const auto refusal = [](const char* what, const char* finish, const char* abort) {
    return format(
        "{} is in progress in this repository: finish it ({}) or abort it ({}) with git, then run "
        "the commit again; nothing was changed",
        what, finish, abort);
  };
  for (const auto& op : operations) {
    std::error_code ec;
    if (!fs::exists(git_dir / op.marker, ec)) continue;
    if (std::string_view(op.marker) == "sequencer" && sequence_reverts(git_dir)) {
      return refusal("a revert", "git revert --continue", "git revert --abort");
    }
    return refusal(op.what, op.finish, op.abort);
  }
  // A bisect checks out the commits it tries on a detached HEAD: a commit
  // there would be judged good or bad in its turn.
  for (const char* marker : {"BISECT_START", "BISECT_LOG"}) {
    std::error_code ec;
    if (!fs::exists(git_dir / marker, ec)) continue;
    return std::string(
        "a bisect is in progress in this repository: end it with git (git bisect reset), then "
        "run the commit again; nothing was changed");
  }
  return std::nullopt;
}

Result<std::optional<std::string>> operation_in_progress_at(const fs::path& repo) {
  auto file = index_file(repo);
  if (!file.ok()) return err(file.error());
  // The markers are looked for in the folder that holds the index file.
  return operation_in_progress(file->parent_path());
}

IndexLock::IndexLock(IndexLock&& other) noexcept
    : file_(std::move(other.file_)),
      own_(std::move(other.own_)),
      existed_(other.existed_),
      index_(std::move(other.index_)),
      fd_(other.fd_) {
  // The moved-from lock gives up its descriptor, so its own release does nothing.
  other.fd_ = -1;
}

IndexLock::~IndexLock() { release(); }

void IndexLock::release() {
  // A second call returns here at once.
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
  // Only while it still holds our line: removed by hand, the name may be
  // another's now.
  if (lock_is_own(file_, own_)) ::unlink(lock_of(file_).c_str());
  ::unlink(own_.c_str());
  ::unlink(new_index_file(own_).c_str());
}

Result<void> IndexLock::replace(const IndexFile& index,
                                const std::function<Result<void>()>& before) {
  // The new bytes go to a file of ours beside the index, whose rename puts
  // them in place at once; the lock keeps our line until then, so it is
  // known as ours whenever the process ends. They keep the time git wrote
  // them at: dated by this write, a file changed in that second since would
  // be taken for unchanged.
  const fs::path next = new_index_file(own_);
  const auto fail = [&](const std::string& why) {
    release();
    return err(format("could not write the index ({}): {}", file_.string(), why));
  };
  // Every failure releases the lock. The rename has not happened then, so the index keeps its old
  // bytes.
  if (fd_ < 0) return fail("the lock is not held");
  const int fd = ::open(next.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return fail(std::strerror(errno));
  const timespec times[2] = {{0, UTIME_OMIT}, index.mtime};
  // fsync puts the bytes on disk before the rename lets them replace the index.
  if (!write_all(fd, index.bytes) || ::futimens(fd, times) != 0 || ::fsync(fd) != 0) {
    const std::string why = std::strerror(errno);
    ::close(fd);
    return fail(why);
  }
  ::close(fd);
  if (before) {
    // before runs after the new bytes are on disk and before the rename. Its failure abandons the
    // write.
    if (auto r = before(); !r.ok()) return fail(r.error());
  }
  // The lock still holds our token after the rename, so the release that follows removes it.
  if (::rename(next.c_str(), file_.c_str()) != 0) return fail(std::strerror(errno));
  at_step("index written");
  release();
  return {};
}

Result<std::string> short_head_sha(const fs::path& repo) {
  auto r = run_cli(repo, cmd::git_rev_parse_short_head());
  if (!r.ok()) return r;
  return base::trim(r.value());
}

std::string with_shallow_advice(const fs::path& repo, const std::string& left,
                                const std::string& right, const std::string& message) {
  // Asked of git, not read from its words: those may come in any language.
  const auto shallow = run_cli(repo, cmd::git_is_shallow());
  // A failed check, or any answer but "true", returns the message untouched.
  if (!shallow.ok() || base::trim(*shallow) != "true") return message;
  const auto base = run_captured(repo, cmd::git_merge_base(left, right), 4096);
  // git merge-base exits with 1 when it finds no common commit, and only then is the advice added.
  if (!base.ok() || base->code != 1) return message;
  return format(
      "This repository is a shallow clone: its history stops before the commit where the two "
      "branches part, so git cannot tell what changed since then. Fetch the rest of its history "
      "with `git fetch --unshallow`, then retry this step.\n\n{}",
      message);
}

DefaultBase default_base_branch(const fs::path& repo) {
  // The evidence is tried in order: the target of origin/HEAD, then origin/main or origin/master,
  // then a local main or master, else "master". The second field says which rule chose.
  if (auto r = run_cli(repo, cmd::git_symbolic_ref_origin_head()); r.ok()) {
    constexpr std::string_view remote = "refs/remotes/origin/";
    const std::string out = base::trim(r.value());
    // Something must follow the prefix: "refs/remotes/origin/develop" gives "develop".
    if (out.size() > remote.size() && base::starts_with(out, remote)) {
      return {out.substr(remote.size()), "origin/HEAD"};
    }
  }
  for (const char* name : {"main", "master"}) {
    if (run_cli(repo, cmd::git_rev_parse_verify_quiet(format("refs/remotes/origin/{}", name)))
            .ok()) {
      return {name, format("origin/{} exists", name)};
    }
  }
  for (const char* name : {"main", "master"}) {
    if (run_cli(repo, cmd::git_rev_parse_verify_quiet(format("refs/heads/{}", name))).ok()) {
      return {name, format("local {}, no remote ref", name)};
    }
  }
  return {"master", "fallback default"};
}

std::optional<StatusEntry> parse_status_line(std::string_view line) {
  // At least one byte of path must follow the two code letters and the space.
  if (line.size() <= 3) return std::nullopt;
  StatusEntry e;
  e.code = std::string(line.substr(0, 2));
  std::string_view rest = line.substr(3);
  // git quotes unusual names; " -> " splits a rename only outside quotes.
  std::string_view first = rest;
  std::string_view second;
  bool renamed = false;
  if (auto pair = split_quoted_pair(rest, " -> ")) {
    std::tie(first, second) = *pair;
    renamed = true;
  } else if (rest.empty() || (rest.front() != '"' && rest.back() != '"')) {
    const std::size_t at = rest.rfind(" -> ");
    if (at != std::string_view::npos) {
      first = rest.substr(0, at);
      second = rest.substr(at + 4);
      renamed = true;
    }
  }
  if (renamed) {
    e.orig_path = unquote_git_path(base::trim_view(first));
    e.path = unquote_git_path(base::trim_view(second));
  } else {
    e.path = unquote_git_path(base::trim_view(rest));
  }
  return e;
}

std::string change_kind_from_status(const StatusEntry& entry) {
  // The first matching rule wins: "AD" is deleted, "AM" is added, and any other code, "M "
  // included, is modified.
  const std::string code = base::trim(entry.code);
  if (code == "??") return "new";
  if (base::contains(code, "D")) return "deleted";
  if (base::contains(code, "R")) return "renamed";
  if (base::contains(code, "A")) return "added";
  return "modified";
}

bool is_protected_branch(std::string_view branch) {
  // Case and surrounding space are ignored, so " Main " counts.
  const std::string name = base::to_lower(base::trim_view(branch));
  return name == "main" || name == "master" || name == "trunk" || name == "develop" ||
         name == "default";
}

}  // namespace quenlith::services
