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

std::optional<std::string> read_whole(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// One process as /proc shows it.
struct ProcInfo {
  char state = '?';
  long session = 0;
  std::uint64_t start = 0;  // clock ticks after boot
};

std::optional<ProcInfo> proc_info(int pid) {
  const auto text = read_whole(format("/proc/{}/stat", pid));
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

// Waits until that process has ended. Only the process itself is waited
// for, never what it left behind (a hook's daemon holding its output).
void wait_for_end(int pid, std::uint64_t start) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) {
    // Looked at once the descriptor holds the process: a later one of the
    // same id is told apart by its start.
    while (still_running(pid, start)) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, -1) > 0) break;
      if (errno != EINTR) break;
    }
    ::close(fd);
    return;
  }
  while (still_running(pid, start)) std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

// The git commands of ours that run the user's hooks on the commit's index
// `index`, still running: each leads a session of its own, as the runners
// start every child. For a record that ended before it noted one.
std::vector<std::pair<int, std::uint64_t>> hook_runners(const std::string& index) {
  std::vector<std::pair<int, std::uint64_t>> out;
  const std::string wanted = "GIT_INDEX_FILE=" + index;
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  while (const dirent* e = ::readdir(proc)) {
    const std::string_view name = e->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos) continue;
    const int pid = std::atoi(e->d_name);
    const auto info = proc_info(pid);
    if (!info || info->session != pid || info->state == 'Z') continue;
    const auto env = read_whole(format("/proc/{}/environ", pid));
    if (!env) continue;
    const auto vars = nul_separated(*env);
    if (std::find(vars.begin(), vars.end(), wanted) == vars.end()) continue;
    const auto cmdline = read_whole(format("/proc/{}/cmdline", pid));
    if (!cmdline) continue;
    const auto args = nul_separated(*cmdline);
    if (args.empty() || fs::path(args[0]).filename() != "git") continue;
    if (std::find(args.begin(), args.end(), "commit") == args.end() &&
        std::find(args.begin(), args.end(), "checkout") == args.end()) {
      continue;
    }
    out.emplace_back(pid, info->start);
  }
  ::closedir(proc);
  return out;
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
  if (d.lock_taken) {
    put("index", d.index_file);
    put("lock", format("{} {} {} {}", d.lock.dev, d.lock.ino, d.lock.sec, d.lock.nsec));
  }
  if (d.head_known) {
    put("head_ref", d.head_ref);
    put("head_sha", d.head_sha);
    put("topic", d.topic);
    put("approved_tree", d.approved_tree);
  }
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
    if (key == "lock") {
      unsigned long long dev = 0, ino = 0;
      long long sec = 0;
      unsigned nsec = 0;
      d.lock_taken = std::sscanf(value.c_str(), "%llu %llu %lld %u", &dev, &ino, &sec, &nsec) == 4;
      d.lock = services::LockIdentity{dev, ino, sec, nsec};
    }
    if (key == "child") {
      int pid = 0;
      unsigned long long start = 0;
      if (std::sscanf(value.c_str(), "%d %llu", &pid, &start) == 2)
        d.children.emplace_back(pid, start);
    }
  }
  if (d.repo.empty() || (d.lock_taken && d.index_file.empty())) return std::nullopt;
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
      lock_(std::exchange(other.lock_, -1)) {}

CommitRecord::~CommitRecord() { finish(); }

Result<void> CommitRecord::write() {
  if (lock_ < 0) return err("the record of the commit has ended");
  return write_atomically(record_, serialize(data));
}

Result<void> CommitRecord::write_keep(const std::vector<std::string>& paths) {
  if (lock_ < 0) return err("the record of the commit has ended");
  if (auto w = write_atomically(keep_, nul_joined(paths)); !w.ok()) return w;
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
};

Recovered moved_on(std::string what) {
  return {CommitRecovery::Outcome::OnlyReported,
          format("the repository has changed since, so nothing was touched: {}.", what)};
}

Recovered put_back_done() {
  return {CommitRecovery::Outcome::PutBack,
          "no commit was kept; HEAD, the branches and the index are as they were."};
}

// The lock we took, removed while it is still ours.
void remove_our_lock(const CommitRecordData& d) {
  const fs::path lock = d.index_file + ".lock";
  if (services::file_identity(lock) == d.lock) ::unlink(lock.c_str());
}

std::unordered_set<std::string_view> as_set(const std::vector<std::string>& paths) {
  return {paths.begin(), paths.end()};
}

Recovered finish(const CommitRecordData& d, const fs::path& keep_file, const Repo& repo,
                 const std::string& made, const std::string& where) {
  const std::string shown = repo.short_sha(made);
  const auto failed = [&](const std::string& why) {
    return Recovered{CommitRecovery::Outcome::OnlyReported,
                     format("the commit {} on {} was made, but writing the index failed: {}", shown,
                            where, why)};
  };
  // Until the lock is adopted, a way out leaves it behind unless it is
  // removed here: every later git command would be refused.
  std::vector<std::string> keep;
  if (d.keep_written) {
    const auto bytes = read_whole(keep_file);
    if (!bytes) {
      remove_our_lock(d);
      return failed(format("could not read {}", keep_file.string()));
    }
    keep = nul_separated(*bytes);
  }
  auto lock = services::IndexLock::adopt(d.index_file, d.lock);
  if (!lock.ok()) {
    remove_our_lock(d);
    return failed(lock.error());
  }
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

Recovered put_back(const CommitRecordData& d) {
  auto back = detail::put_back(d.repo, detail::HeadState{d.head_ref, d.head_sha}, d.topic, {});
  remove_our_lock(d);
  if (!back.ok()) {
    return {CommitRecovery::Outcome::OnlyReported,
            format("no commit was kept, but putting HEAD and the branches back failed: {}",
                   back.error())};
  }
  return put_back_done();
}

Recovered recover(const CommitRecordData& d, const fs::path& keep_file) {
  // Ended before it took the lock: nothing in the repository was touched.
  if (!d.lock_taken) return put_back_done();
  // A drive not mounted now, say: the record waits for the next start.
  std::error_code ec;
  if (!fs::is_directory(fs::path(d.index_file).parent_path(), ec)) {
    return {CommitRecovery::Outcome::OnlyReported,
            "the repository cannot be reached now, so nothing was touched; it is looked at again "
            "at the next start.",
            true};
  }
  // A git command of ours may still be running the user's hooks, and make
  // the commit after all: what it leaves is what is judged.
  for (const auto& [pid, start] : d.children) wait_for_end(pid, start);
  if (!d.scratch.empty()) {
    for (const auto& [pid, start] : hook_runners(d.scratch + "/index")) wait_for_end(pid, start);
  }

  const fs::path lock = d.index_file + ".lock";
  const auto lock_now = services::file_identity(lock);
  if (!lock_now) return moved_on(format("{} was removed", lock.string()));
  if (*lock_now != d.lock) return moved_on(format("{} is another process's now", lock.string()));
  // The lock is still the one the dead process took, over an index it never
  // wrote: left in place it would refuse every later git command.
  const auto moved_on_unlocked = [&](std::string what) {
    remove_our_lock(d);
    return moved_on(std::move(what));
  };
  if (!d.head_known) {
    // Ended before it moved anything but the lock.
    remove_our_lock(d);
    return put_back_done();
  }

  const Repo repo{d.repo};
  const std::string& before = d.head_sha;
  // A commit on top of the one HEAD had, and the one git made, when known.
  const auto ours = [&](const std::string& commit) {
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
    const auto topic_at = repo.sha(topic_ref);
    const bool made = topic_at && ours(*topic_at);
    if (topic_at && *topic_at != before && !made) {
      return moved_on_unlocked(
          format("{} is at {} now, which is not the commit that was being made", d.topic,
                 repo.short_sha(*topic_at)));
    }
    const bool on_topic = head_ref == topic_ref;
    const bool as_before = d.head_ref.empty() ? head_ref.empty() && repo.sha("HEAD") == before
                                              : head_ref == d.head_ref;
    if (!on_topic && !as_before)
      return moved_on_unlocked(format("HEAD is on {} now", repo.where_head()));
    if (on_topic && made) return finish(d, keep_file, repo, *topic_at, d.topic);
    return put_back(d);
  }

  if (!d.head_ref.empty() && head_ref != d.head_ref) {
    return moved_on_unlocked(format("HEAD is on {} now", repo.where_head()));
  }
  if (d.head_ref.empty() && !head_ref.empty()) {
    return moved_on_unlocked(format("HEAD is on {} now", repo.where_head()));
  }
  const std::string work = d.head_ref.empty() ? std::string("HEAD") : d.head_ref;
  const auto now = repo.sha(work);
  if (now == before) return put_back(d);
  if (now && ours(*now)) {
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

}  // namespace

std::vector<CommitRecovery> recover_interrupted_commits(const std::filesystem::path& records_dir) {
  std::vector<CommitRecovery> out;
  std::vector<std::string> ids;
  std::error_code ec;
  for (fs::directory_iterator it(records_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (base::ends_with(name, ".lock")) ids.push_back(name.substr(0, name.size() - 5));
  }
  std::sort(ids.begin(), ids.end());
  for (const auto& id : ids) {
    const fs::path lock_file = records_dir / (id + ".lock");
    const fs::path record = records_dir / (id + ".record");
    const fs::path keep = records_dir / (id + ".keep");
    const int fd = ::open(lock_file.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    // Held: its process is alive, and its commit ends by itself.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      continue;
    }
    const auto bytes = read_whole(record);
    const auto remove_all = [&] {
      for (const fs::path& f : {record, fs::path(record.string() + ".tmp"), keep,
                                fs::path(keep.string() + ".tmp"), lock_file}) {
        ::unlink(f.c_str());
      }
    };
    if (!bytes) {
      // Ended before its first record, or while removing it.
      if (older_than_grace(lock_file)) remove_all();
      ::close(fd);
      continue;
    }
    const auto data = parse(*bytes);
    if (!data) {
      remove_all();
      ::close(fd);
      continue;
    }
    const Recovered r = recover(*data, keep);
    out.push_back(
        CommitRecovery{data->repo, r.outcome,
                       format("Quenlith ended while committing in {}: {}", data->repo, r.what)});
    if (!r.keep_record) {
      remove_scratch(data->scratch);
      remove_all();
    }
    ::close(fd);
  }
  return out;
}

std::vector<CommitRecovery> recover_interrupted_commits() {
  return recover_interrupted_commits(commit_records_dir());
}

}  // namespace quenlith::flow
