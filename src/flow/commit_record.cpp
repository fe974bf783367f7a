#include "flow/commit_record.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <random>
#include <thread>
#include <unordered_set>

#include "base/text.h"
#include "flow/commit_parts.h"
#include "flow/commit_under_way.h"
#include "flow/scan_step.h"
#include "flow/scratch_dir.h"
#include "services/commands.h"
#include "services/process.h"
#include "services/store.h"

namespace quenlith::flow {

namespace fs = std::filesystem;
namespace cmd = services::cmd;
using base::format;

namespace {
std::atomic<std::size_t> under_way{0};

constexpr std::string_view kMagic = "quenlith commit record 1";
// A lock file without its record is removed once it is this old and free:
// the record follows its lock within moments.
constexpr auto kGrace = std::chrono::minutes(1);

std::string errno_text() { return std::strerror(errno); }

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// `bytes` in place of `file` at once, on disk before this returns: a
// temporary file, synced, renamed over it, and the folder synced.
Result<void> write_atomically(const fs::path& file, std::string_view bytes) {
  const fs::path tmp = file.string() + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return err(format("could not write {}: {}", tmp.string(), errno_text()));
  const bool ok = write_all(fd, bytes) && ::fsync(fd) == 0;
  const std::string why = errno_text();
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), file.c_str()) != 0) {
    const std::string reason = ok ? errno_text() : why;
    ::unlink(tmp.c_str());
    return err(format("could not write {}: {}", file.string(), reason));
  }
  const int dir = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return {};
}

// What reading one of our files came to.
struct Read {
  std::optional<std::string> bytes;  // none when it could not be read
  bool too_large = false;            // more than the bound: not read
};

// The whole file, when it holds at most `cap` bytes.
Read read_bounded(const fs::path& file, std::size_t cap) {
  Read r;
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return r;
  std::string out;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return r;
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > cap) {
      ::close(fd);
      r.too_large = true;
      return r;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  r.bytes = std::move(out);
  return r;
}

// /proc's files of a process are small; an environment is at most what
// the kernel lets a process start with.
constexpr std::size_t kProcCap = std::size_t{4} << 20;

std::optional<std::string> read_proc(const std::string& file) {
  return read_bounded(file, kProcCap).bytes;
}

// "{file}.set-aside", or the first free "{file}.set-aside.{n}": a file past
// its bound is moved there, never over anything.
std::optional<fs::path> set_aside(const fs::path& file) {
  for (int n = 0; n < 100; ++n) {
    const fs::path to = n == 0 ? fs::path(file.string() + ".set-aside")
                               : fs::path(base::format("{}.set-aside.{}", file.string(), n));
    if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return to;
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

std::string cap_text(std::size_t cap) { return format("{} MB", cap >> 20); }

// One process as /proc shows it.
struct ProcInfo {
  char state = '?';
  long session = 0;
  std::uint64_t start = 0;  // clock ticks after boot
};

std::optional<ProcInfo> proc_info(int pid) {
  const auto text = read_proc(format("/proc/{}/stat", pid));
  if (!text) return std::nullopt;
  // The name in parentheses may hold spaces and parentheses of its own.
  const std::size_t close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::vector<std::string_view> fields;
  std::string_view rest = std::string_view(*text).substr(close + 1);
  while (!rest.empty()) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    const std::size_t end = std::min(rest.find(' '), rest.size());
    if (end > 0) fields.push_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  // Field 3 (the state) comes first; the session is field 6, the start 22.
  if (fields.size() < 20 || fields[0].empty()) return std::nullopt;
  ProcInfo info;
  info.state = fields[0][0];
  info.session = std::strtol(std::string(fields[3]).c_str(), nullptr, 10);
  info.start = std::strtoull(std::string(fields[19]).c_str(), nullptr, 10);
  return info;
}

// Whether `pid` is still the process that started at `start` and has not
// ended.
bool still_running(int pid, std::uint64_t start) {
  const auto info = proc_info(pid);
  return info && info->start == start && info->state != 'Z' && info->state != 'X';
}

// Waits until that process has ended, or `stop` is stopped: false then.
bool wait_for_end(int pid, std::uint64_t start, const services::StopWaiting* stop) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  // Looked at once the descriptor holds the process: a later one of the
  // same id is told apart by its start.
  while (still_running(pid, start)) {
    if (stop && stop->stopped()) break;
    pollfd p[2];
    nfds_t n = 0;
    if (fd >= 0) p[n++] = {fd, POLLIN, 0};
    if (stop && stop->fd() >= 0) p[n++] = {stop->fd(), POLLIN, 0};
    // Without a descriptor for either, looked at now and then.
    const bool must_look = fd < 0 || (stop && stop->fd() < 0);
    if (::poll(p, n, must_look ? 100 : -1) < 0 && errno != EINTR) break;
  }
  if (fd >= 0) ::close(fd);
  return !(stop && stop->stopped()) || !still_running(pid, start);
}

// How a person knows the process: its command line.
std::string command_of(int pid) {
  const auto cmdline = read_proc(format("/proc/{}/cmdline", pid));
  if (!cmdline || cmdline->empty()) return "?";
  return services::display_command_line(nul_separated(*cmdline));
}

// What still runs of a commit whose process has ended: the git commands it
// noted, then whatever runs in their sessions (each leads one of its own,
// as the runners start every child: a hook and what the hook started, once
// git died with us) or carries the commit's index `index` in its
// environment (git commands it had not noted yet, and what they started
// in a session of its own). The oldest first; none when nothing does.
std::optional<std::pair<int, std::uint64_t>> still_running_of(
    const std::vector<std::pair<int, std::uint64_t>>& children, const std::string& index) {
  for (const auto& [pid, start] : children) {
    if (still_running(pid, start)) return std::make_pair(pid, start);
  }
  // A session is the child's only while its id is not another process's:
  // the id is not given out again while anything runs in that session.
  std::vector<std::pair<long, std::uint64_t>> sessions;
  for (const auto& [pid, start] : children) {
    const auto now = proc_info(pid);
    if (!now || now->start == start) sessions.emplace_back(pid, start);
  }
  const std::string wanted = "GIT_INDEX_FILE=" + index;
  std::optional<std::pair<int, std::uint64_t>> oldest;
  DIR* proc = ::opendir("/proc");
  if (!proc) return oldest;
  const int self = ::getpid();
  while (const dirent* e = ::readdir(proc)) {
    const std::string_view name = e->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos) continue;
    const int pid = std::atoi(e->d_name);
    if (pid == self) continue;
    const auto info = proc_info(pid);
    if (!info || info->state == 'Z' || info->state == 'X') continue;
    bool ours = std::any_of(sessions.begin(), sessions.end(), [&](const auto& s) {
      return s.first == info->session && info->start >= s.second;
    });
    if (!ours && !index.empty()) {
      const auto env = read_proc(format("/proc/{}/environ", pid));
      if (!env) continue;
      const auto vars = nul_separated(*env);
      ours = std::find(vars.begin(), vars.end(), wanted) != vars.end();
    }
    if (!ours) continue;
    if (!oldest || std::make_pair(info->start, pid) < std::make_pair(oldest->second, oldest->first))
      oldest = std::make_pair(pid, info->start);
  }
  ::closedir(proc);
  return oldest;
}

std::string serialize(const CommitRecordData& d) {
  std::string out(kMagic);
  out += '\0';
  const auto put = [&](std::string_view key, std::string_view value) {
    out.append(key);
    out += '\0';
    out.append(value);
    out += '\0';
  };
  put("repo", d.repo);
  put("scratch", d.scratch);
  if (!d.own_lock.empty()) {
    put("index", d.index_file);
    put("own_lock", d.own_lock);
  }
  if (d.head_known) {
    put("head_ref", d.head_ref);
    put("head_sha", d.head_sha);
    put("topic", d.topic);
    put("approved_tree", d.approved_tree);
  }
  if (d.lock_in_place) put("lock_in_place", "1");
  if (!d.index_written.empty()) put("index_written", d.index_written);
  if (d.topic_made) put("topic_made", "1");
  if (d.keep_written) put("keep", "1");
  if (!d.made.empty()) put("made", d.made);
  for (const auto& [pid, start] : d.children) put("child", format("{} {}", pid, start));
  return out;
}

std::optional<CommitRecordData> parse(const std::string& bytes) {
  const auto fields = nul_separated(bytes);
  // nul_separated drops nothing but a last empty piece; empty values count.
  if (fields.empty() || fields[0] != kMagic) return std::nullopt;
  CommitRecordData d;
  std::size_t at = kMagic.size() + 1;
  while (at < bytes.size()) {
    const std::size_t key_end = bytes.find('\0', at);
    if (key_end == std::string::npos) return std::nullopt;
    const std::size_t value_end = bytes.find('\0', key_end + 1);
    if (value_end == std::string::npos) return std::nullopt;
    const std::string key = bytes.substr(at, key_end - at);
    const std::string value = bytes.substr(key_end + 1, value_end - key_end - 1);
    at = value_end + 1;
    if (key == "repo") d.repo = value;
    if (key == "index") d.index_file = value;
    if (key == "scratch") d.scratch = value;
    if (key == "head_ref") d.head_ref = value;
    if (key == "head_sha") d.head_sha = value, d.head_known = true;
    if (key == "topic") d.topic = value;
    if (key == "approved_tree") d.approved_tree = value;
    if (key == "keep") d.keep_written = true;
    if (key == "made") d.made = value;
    if (key == "own_lock") d.own_lock = value;
    if (key == "topic_made") d.topic_made = true;
    if (key == "lock_in_place") d.lock_in_place = true;
    if (key == "index_written") d.index_written = value;
    if (key == "child") {
      int pid = 0;
      unsigned long long start = 0;
      if (std::sscanf(value.c_str(), "%d %llu", &pid, &start) == 2)
        d.children.emplace_back(pid, start);
    }
  }
  if (d.repo.empty() || (!d.own_lock.empty() && d.index_file.empty())) return std::nullopt;
  return d;
}

}  // namespace

CommitUnderWay::CommitUnderWay() { under_way.fetch_add(1); }
CommitUnderWay::~CommitUnderWay() { under_way.fetch_sub(1); }

std::size_t commits_under_way() { return under_way.load(); }

std::filesystem::path commit_records_dir() {
  const std::filesystem::path dir = services::config_dir();
  return dir.empty() ? dir : dir / "commits";
}

// --- the record -------------------------------------------------------------------

Result<CommitRecord> CommitRecord::open(const fs::path& records_dir) {
  // Never beside whatever folder the process happens to run in.
  if (records_dir.empty()) {
    return err("there is no home folder to keep a record of the commit in");
  }
  std::error_code ec;
  fs::create_directories(records_dir, ec);
  CommitRecord r;
  r.dir_ = records_dir;
  std::random_device seed;
  std::mt19937_64 rng(seed() ^ (std::uint64_t(::getpid()) << 32));
  for (int tries = 0; tries < 100; ++tries) {
    char id_text[40];
    std::snprintf(id_text, sizeof id_text, "%d-%016llx", static_cast<int>(::getpid()),
                  static_cast<unsigned long long>(rng()));
    const std::string id = id_text;
    const fs::path lock = records_dir / (id + ".lock");
    const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) {
      return err(format("could not keep a record of the commit in {}: {}", records_dir.string(),
                        errno_text()));
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      ::unlink(lock.c_str());
      continue;
    }
    r.lock_ = fd;
    r.id_ = id;
    r.lock_file_ = lock;
    r.record_ = records_dir / (id + ".record");
    r.keep_ = records_dir / (id + ".keep");
    return r;
  }
  return err(format("could not keep a record of the commit in {}", records_dir.string()));
}

CommitRecord::CommitRecord(CommitRecord&& other) noexcept
    : data(std::move(other.data)),
      dir_(std::move(other.dir_)),
      record_(std::move(other.record_)),
      keep_(std::move(other.keep_)),
      lock_file_(std::move(other.lock_file_)),
      id_(std::move(other.id_)),
      lock_(std::exchange(other.lock_, -1)) {}

CommitRecord::~CommitRecord() { finish(); }

Result<void> CommitRecord::write() {
  if (lock_ < 0) return err("the record of the commit has ended");
  auto w = write_atomically(record_, serialize(data));
  services::at_step("commit record written");
  return w;
}

Result<void> CommitRecord::write_keep(const std::vector<std::string>& paths) {
  if (lock_ < 0) return err("the record of the commit has ended");
  const std::string bytes = nul_joined(paths);
  if (bytes.size() > kKeepCap) {
    return err(format("the paths staged by hand but not ticked take more than {} to write down",
                      cap_text(kKeepCap)));
  }
  if (auto w = write_atomically(keep_, bytes); !w.ok()) return w;
  data.keep_written = true;
  return {};
}

void CommitRecord::add_child(int pid) {
  const auto info = proc_info(pid);
  if (!info) return;
  data.children.emplace_back(pid, info->start);
  // Not written: the search for our hook runners still finds it.
  (void)write();
}

void CommitRecord::finish() {
  if (lock_ < 0) return;
  // The record first: without it the rest is nothing to recover.
  ::unlink(record_.c_str());
  ::unlink((record_.string() + ".tmp").c_str());
  ::unlink(keep_.c_str());
  ::unlink((keep_.string() + ".tmp").c_str());
  ::unlink(lock_file_.c_str());
  ::close(lock_);
  lock_ = -1;
}

// --- recovery ------------------------------------------------------------------

namespace {

std::string branch_name(const std::string& ref) {
  constexpr std::string_view heads = "refs/heads/";
  return base::starts_with(ref, heads) ? ref.substr(heads.size()) : ref;
}

struct Repo {
  std::string dir;

  std::optional<std::string> sha(const std::string& rev) const {
    auto r = services::run_cli(dir, cmd::git_rev_parse_verify_quiet(rev + "^{commit}"));
    if (!r.ok()) return std::nullopt;
    return base::trim(*r);
  }
  std::string head_ref() const {
    auto r = services::run_cli(dir, cmd::git_symbolic_ref_head());
    return r.ok() ? base::trim(*r) : std::string();
  }
  std::string short_sha(const std::string& sha) const {
    auto r = services::run_cli(dir, cmd::git_rev_parse_short(sha));
    return r.ok() ? base::trim(*r) : sha.substr(0, 7);
  }
  // Where HEAD is, for a person.
  std::string where_head() const {
    const std::string ref = head_ref();
    if (!ref.empty()) return branch_name(ref);
    const auto at = sha("HEAD");
    return at ? format("a detached HEAD at {}", short_sha(*at)) : std::string("no commit");
  }
};

struct Recovered {
  CommitRecovery::Outcome outcome;
  std::string what;
  bool keep_record = false;
  bool forgettable = false;
};

Recovered moved_on(std::string what) {
  return {CommitRecovery::Outcome::OnlyReported,
          format("the repository has changed since, so nothing was touched: {}.", what)};
}

Recovered nothing_begun() {
  return {CommitRecovery::Outcome::PutBack,
          "nothing had been changed yet; HEAD, the branches and the index are as they were."};
}

std::string lock_of(const CommitRecordData& d) { return d.index_file + ".lock"; }

// The names of ours beside the index: the one the lock was made under and
// the new index written before it replaces the index.
void remove_own_names(const CommitRecordData& d) {
  ::unlink(d.own_lock.c_str());
  ::unlink(services::new_index_file(d.own_lock).c_str());
}

// The lock we took, removed while it still holds our line, and our own
// names. Whether it was ours to remove.
bool remove_our_lock(const CommitRecordData& d) {
  if (d.own_lock.empty()) return false;
  const bool ours = services::lock_is_own(d.index_file, d.own_lock);
  if (ours) ::unlink(lock_of(d).c_str());
  remove_own_names(d);
  return ours;
}

// "a", "a and b", "a, b and c".
std::string said_list(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += i + 1 == parts.size() ? " and " : ", ";
    out += parts[i];
  }
  return out;
}

std::unordered_set<std::string_view> as_set(const std::vector<std::string>& paths) {
  return {paths.begin(), paths.end()};
}

Recovered finish(const CommitRecordData& d, const fs::path& keep_file, const Repo& repo,
                 const std::string& made, const std::string& where) {
  const std::string shown = repo.short_sha(made);
  // Every way out here leaves the index as it was and lets our lock go:
  // every later git command would be refused.
  const auto failed = [&](const std::string& why) {
    remove_our_lock(d);
    return Recovered{CommitRecovery::Outcome::OnlyReported,
                     format("the commit {} on {} was made, but writing the index failed: {}; the "
                            "index is as it was before the commit, and no longer locked.",
                            shown, where, why)};
  };
  std::vector<std::string> keep;
  if (d.keep_written) {
    const Read r = read_bounded(keep_file, kKeepCap);
    if (r.too_large) {
      const auto aside = set_aside(keep_file);
      return failed(format("{} is larger than {}{}", keep_file.string(), cap_text(kKeepCap),
                           aside ? format(", so it was set aside as {}", aside->string()) : ""));
    }
    if (!r.bytes) return failed(format("could not read {}", keep_file.string()));
    keep = nul_separated(*r.bytes);
  }
  auto lock = services::IndexLock::adopt(d.index_file, d.own_lock);
  if (!lock.ok()) return failed(lock.error());
  ScratchDir folder("commit");
  if (folder.path().empty()) return failed("could not make a folder for a copy of the index");
  if (auto w =
          detail::write_user_index(d.repo, *lock, d.head_sha, made, as_set(keep), folder.path());
      !w.ok()) {
    return failed(w.error());
  }
  return {CommitRecovery::Outcome::Finished,
          format("the commit {} on {} was made, and the index now has it.", shown, where)};
}

// HEAD and the branches as they were, our lock gone. `topic` is the branch
// to remove: only one the commit is known to have made.
Recovered put_back(const CommitRecordData& d, const std::string& topic, const std::string& left) {
  const Repo repo{d.repo};
  const std::string topic_ref = "refs/heads/" + topic;
  const std::string head_was = repo.where_head();
  const bool topic_was = !topic.empty() && repo.sha(topic_ref).has_value();
  auto back = detail::put_back(d.repo, detail::HeadState{d.head_ref, d.head_sha}, topic, {});
  // What it removed or moved back is said, each only once done.
  std::vector<std::string> done;
  if (remove_our_lock(d)) {
    done.push_back(format("the index lock Quenlith had taken ({}) was removed", lock_of(d)));
  }
  if (const std::string head = repo.where_head(); head != head_was) {
    done.push_back(format("HEAD was switched back to {}", head));
  }
  if (topic_was && !repo.sha(topic_ref)) {
    done.push_back(format("the branch {} that Quenlith had made was deleted", topic));
  }
  const std::string what = done.empty() ? std::string() : ": " + said_list(done);
  if (!back.ok()) {
    return {CommitRecovery::Outcome::OnlyReported,
            format("no commit was kept and the index lock Quenlith had taken was removed, but "
                   "putting HEAD and the branches back failed: {}",
                   back.error())};
  }
  if (!left.empty()) {
    return {CommitRecovery::Outcome::PutBack,
            format("no commit was kept; HEAD and the index are as they were{}. A branch {} is "
                   "there now that Quenlith had not made, so it was left as it is.",
                   what, left)};
  }
  return {CommitRecovery::Outcome::PutBack,
          format("no commit was kept; HEAD, the branches and the index are as they were{}.", what)};
}

Recovered recover(const CommitRecordData& d, const fs::path& keep_file) {
  // Ended before it named the lock: nothing in the repository was touched.
  if (d.own_lock.empty()) return nothing_begun();
  // A drive not mounted now, say: the record waits for the next start.
  std::error_code ec;
  if (!fs::is_directory(fs::path(d.index_file).parent_path(), ec)) {
    return {CommitRecovery::Outcome::Kept,
            "the repository cannot be reached now, so nothing was touched; it is looked at again "
            "at the next start.",
            true, true};
  }
  const fs::path lock = lock_of(d);
  // An earlier version's lock is told ours here, and from then on is one of
  // ours as a lock is now.
  const auto earlier = services::take_earlier_lock(d.index_file, d.own_lock);
  using Earlier = services::EarlierLock::Kind;
  if (earlier.kind == Earlier::Untold) {
    // Both names stay: together they are what tells the lock as ours.
    return {CommitRecovery::Outcome::Kept,
            format("an earlier version of Quenlith held the index lock {} with {} as its second "
                   "name, and whether it still does could not be told ({}), so nothing was "
                   "touched; it is looked at again at the next start. Once no git command runs in "
                   "this repository, removing both lets git work there again.",
                   lock.string(), d.own_lock, earlier.why),
            true, true};
  }
  if (d.head_known && (earlier.kind == Earlier::IndexWritten ||
                       services::index_is(d.index_file, d.index_written))) {
    // Ended once the index was written: the commit had ended whole, maybe
    // before it let the lock go.
    remove_our_lock(d);
    const Repo repo{d.repo};
    const std::string work = !d.topic.empty()     ? "refs/heads/" + d.topic
                             : d.head_ref.empty() ? "HEAD"
                                                  : d.head_ref;
    const auto made = repo.sha(work);
    const std::string where = !d.topic.empty()     ? d.topic
                              : d.head_ref.empty() ? std::string("a detached HEAD")
                                                   : branch_name(d.head_ref);
    return {CommitRecovery::Outcome::Finished,
            format("the commit {} on {} was made, and the index now has it.",
                   made ? repo.short_sha(*made) : std::string("?"), where)};
  }
  const bool ours = services::lock_is_own(d.index_file, d.own_lock);
  if (!ours) {
    remove_own_names(d);
    // Made in place, a lock without our whole line may be the one the
    // process was making when it ended, or another git's: not ours to remove.
    if (d.lock_in_place && services::lock_may_be_own(d.index_file, d.own_lock)) {
      return {CommitRecovery::Outcome::OnlyReported,
              format("it ended while making the index lock {} on a file system without links, "
                     "and that lock holds nothing that tells it from another git process's, so "
                     "it was left; once no git command runs in this repository, remove it.",
                     lock.string())};
    }
    // Ended before the lock was in place, or before anything but the lock
    // moved: nothing in the repository is ours.
    if (!d.head_known) return nothing_begun();
    std::error_code ec;
    if (fs::symlink_status(lock, ec).type() == fs::file_type::not_found) {
      return moved_on(format("{} was removed", lock.string()));
    }
    return moved_on(format("{} is another process's now", lock.string()));
  }
  // The lock is still the one the dead process took, over an index it never
  // wrote: left in place it would refuse every later git command.
  const auto moved_on_unlocked = [&](std::string what) {
    remove_our_lock(d);
    return Recovered{
        CommitRecovery::Outcome::OnlyReported,
        format("the repository has changed since, so only the index lock Quenlith had taken ({}) "
               "was removed: {}.",
               lock.string(), what)};
  };
  if (!d.head_known) {
    // Ended before it moved anything but the lock.
    remove_our_lock(d);
    return {CommitRecovery::Outcome::PutBack,
            format("no commit was made; HEAD, the branches and the index are as they were, and "
                   "the index lock Quenlith had taken ({}) was removed.",
                   lock.string())};
  }

  const Repo repo{d.repo};
  const std::string& before = d.head_sha;
  // A commit on top of the one HEAD had, and the one git made, when known.
  const auto ours_commit = [&](const std::string& commit) {
    if (commit == before || (!d.made.empty() && commit != d.made)) return false;
    return repo.sha(commit + "^1") == before && !repo.sha(commit + "^2");
  };
  const std::string head_ref = repo.head_ref();
  const auto at = [&](const std::string& ref) {
    const auto sha = repo.sha(ref);
    return sha ? repo.short_sha(*sha) : std::string("nowhere");
  };

  if (!d.topic.empty()) {
    const std::string topic_ref = "refs/heads/" + d.topic;
    // The branch HEAD was on never moves when the commit goes to a topic branch.
    if (!d.head_ref.empty() && repo.sha(d.head_ref) != before) {
      return moved_on_unlocked(format("{} is at {} now, not at {}", branch_name(d.head_ref),
                                      at(d.head_ref), repo.short_sha(before)));
    }
    const bool on_topic = head_ref == topic_ref;
    const bool as_before = d.head_ref.empty() ? head_ref.empty() && repo.sha("HEAD") == before
                                              : head_ref == d.head_ref;
    const auto topic_at = repo.sha(topic_ref);
    // git switches HEAD to the branch it made; a branch of that name that
    // HEAD is not on, and that git is not known to have made, is the user's
    // (made by hand since, needing no lock).
    if (!d.topic_made && !on_topic) {
      if (!as_before) return moved_on_unlocked(format("HEAD is on {} now", repo.where_head()));
      return put_back(d, {}, topic_at ? d.topic : std::string());
    }
    const bool made = topic_at && ours_commit(*topic_at);
    if (topic_at && *topic_at != before && !made) {
      return moved_on_unlocked(
          format("{} is at {} now, which is not the commit that was being made", d.topic,
                 repo.short_sha(*topic_at)));
    }
    if (!on_topic && !as_before)
      return moved_on_unlocked(format("HEAD is on {} now", repo.where_head()));
    if (on_topic && made) return finish(d, keep_file, repo, *topic_at, d.topic);
    return put_back(d, d.topic, {});
  }

  if (!d.head_ref.empty() && head_ref != d.head_ref) {
    return moved_on_unlocked(format("HEAD is on {} now", repo.where_head()));
  }
  if (d.head_ref.empty() && !head_ref.empty()) {
    return moved_on_unlocked(format("HEAD is on {} now", repo.where_head()));
  }
  const std::string work = d.head_ref.empty() ? std::string("HEAD") : d.head_ref;
  const auto now = repo.sha(work);
  if (now == before) return put_back(d, {}, {});
  if (now && ours_commit(*now)) {
    return finish(d, keep_file, repo, *now,
                  d.head_ref.empty() ? std::string("a detached HEAD") : branch_name(d.head_ref));
  }
  return moved_on_unlocked(
      format("{} is at {} now", d.head_ref.empty() ? std::string("HEAD") : branch_name(d.head_ref),
             at(work)));
}

// The commit's scratch folder, when it is one of ours.
void remove_scratch(const std::string& scratch) {
  if (scratch.empty()) return;
  const fs::path p(scratch);
  if (!base::starts_with(p.filename().string(), "quenlith-commit-")) return;
  std::error_code ec;
  fs::remove_all(p, ec);
}

bool older_than_grace(const fs::path& file) {
  std::error_code ec;
  const auto when = fs::last_write_time(file, ec);
  if (ec) return false;
  return fs::file_time_type::clock::now() - when > kGrace;
}

// The files of one record in its folder.
struct RecordFiles {
  fs::path lock, record, keep;
  RecordFiles(const fs::path& dir, const std::string& id)
      : lock(dir / (id + ".lock")), record(dir / (id + ".record")), keep(dir / (id + ".keep")) {}
  void remove() const {
    for (const fs::path& f : {record, fs::path(record.string() + ".tmp"), keep,
                              fs::path(keep.string() + ".tmp"), lock}) {
      ::unlink(f.c_str());
    }
  }
};

// The record's lock file, opened and held; -1 when another process holds
// it (its commit is alive, or another start recovers it) or it is gone.
int hold_record(const fs::path& lock_file) {
  const int fd = ::open(lock_file.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string said(const std::string& repo, const std::string& what) {
  return format("Quenlith ended while committing in {}: {}", repo, what);
}

}  // namespace

struct RecordAccess {
  static InterruptedCommit make(const fs::path& dir, const std::string& id, CommitRecordData data,
                                int fd) {
    InterruptedCommit c;
    c.dir_ = dir;
    c.id_ = id;
    c.data_ = std::make_shared<CommitRecordData>(std::move(data));
    c.fd_ = fd;
    return c;
  }
  static const CommitRecordData& data(const InterruptedCommit& c) { return *c.data_; }
  static const fs::path& dir(const InterruptedCommit& c) { return c.dir_; }
};

InterruptedCommit::InterruptedCommit(InterruptedCommit&& other) noexcept
    : dir_(std::move(other.dir_)),
      id_(std::move(other.id_)),
      data_(std::move(other.data_)),
      fd_(std::exchange(other.fd_, -1)) {}

InterruptedCommit::~InterruptedCommit() {
  if (fd_ >= 0) ::close(fd_);
}

const std::string& InterruptedCommit::repo() const { return data_->repo; }

FoundCommits find_interrupted_commits(const std::filesystem::path& records_dir) {
  FoundCommits out;
  std::vector<std::string> ids;
  std::error_code ec;
  for (fs::directory_iterator it(records_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (base::ends_with(name, ".lock")) ids.push_back(name.substr(0, name.size() - 5));
  }
  std::sort(ids.begin(), ids.end());
  for (const auto& id : ids) {
    const RecordFiles files(records_dir, id);
    const int fd = hold_record(files.lock);
    // Held: its process is alive, and its commit ends by itself.
    if (fd < 0) continue;
    const Read r = read_bounded(files.record, kRecordCap);
    if (r.too_large) {
      // Not ours to judge unread: set aside with a word, never removed.
      const auto aside = set_aside(files.record);
      out.set_aside.push_back(CommitRecovery{
          "", CommitRecovery::Outcome::OnlyReported,
          format("A record of a commit that Quenlith left midway, {}, is larger than {}, so it "
                 "was not read{}.",
                 files.record.string(), cap_text(kRecordCap),
                 aside ? format(": it is set aside as {}", aside->string()) : std::string()),
          ""});
      if (aside) files.remove();
      ::close(fd);
      continue;
    }
    if (!r.bytes) {
      // Ended before its first record, or while removing it.
      if (older_than_grace(files.lock)) files.remove();
      ::close(fd);
      continue;
    }
    auto data = parse(*r.bytes);
    if (!data) {
      files.remove();
      ::close(fd);
      continue;
    }
    out.commits.push_back(RecordAccess::make(records_dir, id, std::move(*data), fd));
  }
  return out;
}

bool wait_for_its_commands(const InterruptedCommit& commit,
                           const std::function<void(const StillRunning&)>& on_wait,
                           const services::StopWaiting* stop) {
  const CommitRecordData& d = RecordAccess::data(commit);
  // Before the lock nothing of it ran in the repository.
  if (d.own_lock.empty()) return true;
  const std::string index = d.scratch.empty() ? std::string() : d.scratch + "/index";
  // Looked for again after each end: a hook may start more as it goes.
  while (const auto running = still_running_of(d.children, index)) {
    const auto [pid, start] = *running;
    if (on_wait) on_wait(StillRunning{pid, command_of(pid)});
    if (!wait_for_end(pid, start, stop)) return false;
  }
  return true;
}

CommitRecovery recover_interrupted_commit(InterruptedCommit& commit) {
  const CommitRecordData& d = RecordAccess::data(commit);
  const RecordFiles files(RecordAccess::dir(commit), commit.id());
  // A git command of ours may still be running the user's hooks, and make
  // the commit after all: what it leaves is what is judged.
  (void)wait_for_its_commands(commit, {}, nullptr);
  const Recovered r = recover(d, files.keep);
  CommitRecovery out{d.repo, r.outcome, said(d.repo, r.what),
                     r.forgettable ? commit.id() : std::string()};
  if (!r.keep_record) {
    remove_scratch(d.scratch);
    files.remove();
  }
  return out;
}

CommitRecovery left_for_later(const InterruptedCommit& commit, const StillRunning& still) {
  const CommitRecordData& d = RecordAccess::data(commit);
  return CommitRecovery{
      d.repo, CommitRecovery::Outcome::Kept,
      said(d.repo, format("`{}` (process {}), which it had started, still runs, so nothing was "
                          "touched; the repository stays locked by {} until a later start "
                          "finishes the commit or puts it back.",
                          still.command, still.pid, lock_of(d))),
      ""};
}

Result<void> forget_interrupted_commit(const std::filesystem::path& records_dir,
                                       const std::string& id) {
  // A name of ours only: nothing outside the folder is reached through it.
  if (id.empty() || id.find('/') != std::string::npos || id.front() == '.') {
    return err("there is no such record");
  }
  const RecordFiles files(records_dir, id);
  const int fd = hold_record(files.lock);
  if (fd < 0) return err("another Quenlith is looking at this record now");
  if (const Read r = read_bounded(files.record, kRecordCap); r.bytes) {
    if (const auto data = parse(*r.bytes)) remove_scratch(data->scratch);
  }
  files.remove();
  ::close(fd);
  return {};
}

std::vector<CommitRecovery> recover_interrupted_commits(const std::filesystem::path& records_dir) {
  FoundCommits found = find_interrupted_commits(records_dir);
  std::vector<CommitRecovery> out = std::move(found.set_aside);
  for (auto& c : found.commits) out.push_back(recover_interrupted_commit(c));
  return out;
}

std::vector<CommitRecovery> recover_interrupted_commits() {
  return recover_interrupted_commits(commit_records_dir());
}

}  // namespace quenlith::flow
