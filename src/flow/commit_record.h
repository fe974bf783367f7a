#pragma once

// A commit that has begun changes HEAD, a branch and the index in several
// git commands. While it runs it keeps a small record on disk, so that when
// the process ends midway (SIGKILL, a crash, a power cut) the next start can
// finish the change or put it back before anything else touches the
// repository. Quitting the ordinary way waits for commits under way instead.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "services/git.h"
#include "services/process.h"

namespace quenlith::flow {

struct CommitRecordData;

// What a start did with a commit that an ended process left midway.
struct CommitRecovery {
  enum class Outcome {
    Finished,      // the commit was made: the user's index now has it
    PutBack,       // no commit kept: HEAD, branches and index as before
    OnlyReported,  // the repository has moved on since: nothing touched
    Kept,          // not done now: the record stays for a later start
  };
  std::string repo;  // empty when the record could not be read
  Outcome outcome = Outcome::OnlyReported;
  // One sentence for the window, naming the repository and what was done.
  std::string message;
  // The record's name in the records folder, when it stays and may be
  // forgotten (its repository cannot be reached).
  std::string forgettable;
};

// Where records live: the configuration folder's "commits" folder.
std::filesystem::path commit_records_dir();

// No record is read past this size, no list of paths it keeps past the
// second: one larger is set aside, and the start says so.
inline constexpr std::size_t kRecordCap = std::size_t{1} << 20;
inline constexpr std::size_t kKeepCap = std::size_t{32} << 20;

// A process of an ended commit that still runs: a git command of it, or
// what that command started.
struct StillRunning {
  int pid = 0;
  std::string command;  // as display_command_line shows it
  bool operator==(const StillRunning&) const = default;
};

// The record of a commit whose process has ended, held (no other start
// recovers it meanwhile) until this is destroyed.
class InterruptedCommit {
 public:
  InterruptedCommit(InterruptedCommit&& other) noexcept;
  InterruptedCommit& operator=(InterruptedCommit&&) = delete;
  ~InterruptedCommit();
  const std::string& id() const { return id_; }
  const std::string& repo() const;

 private:
  friend struct RecordAccess;
  InterruptedCommit() = default;
  std::filesystem::path dir_;
  std::string id_;
  std::shared_ptr<CommitRecordData> data_;
  int fd_ = -1;
};

struct FoundCommits {
  std::vector<InterruptedCommit> commits;
  // What was set aside unread, said as a recovery of its own.
  std::vector<CommitRecovery> set_aside;
};

// The records in `records_dir` whose process has ended. A record of a
// process still alive is left alone. Reads only our own small files.
FoundCommits find_interrupted_commits(const std::filesystem::path& records_dir);

// Waits for what still runs of that process's commit: its git commands
// (the user's hooks may still make the commit) and whatever their hooks
// started (a formatter may still change files), naming each through
// `on_wait` as it begins to wait for it. False when `stop` was stopped
// first: nothing is touched then.
bool wait_for_its_commands(const InterruptedCommit& commit,
                           const std::function<void(const StillRunning&)>& on_wait,
                           const services::StopWaiting* stop);

// Finishes the change or puts it back, once no command of it runs, removes
// the index lock that process took, and removes the record and the commit's
// scratch folder. Blocking: run it off the interface thread.
CommitRecovery recover_interrupted_commit(InterruptedCommit& commit);

// What is said of a commit left for a later start because `still` runs.
CommitRecovery left_for_later(const InterruptedCommit& commit, const StillRunning& still);

// Removes a record that a start left (its repository cannot be reached),
// with its files and scratch folder, unless another start holds it.
Result<void> forget_interrupted_commit(const std::filesystem::path& records_dir,
                                       const std::string& id);

// Every record at once, each waited for without a bound: for tests.
std::vector<CommitRecovery> recover_interrupted_commits(const std::filesystem::path& records_dir);
std::vector<CommitRecovery> recover_interrupted_commits();

// What a commit under way keeps on disk, stage by stage.
struct CommitRecordData {
  std::string repo;     // the work tree
  std::string scratch;  // the folder of the commit's own index
  // Written before the lock exists: the index whose lock the commit takes,
  // and the name of our own the lock is made under first (its line tells
  // the lock as ours).
  std::string index_file, own_lock;
  // Where the file system cannot link, the lock is made in place: written
  // before, since a death at once may leave it without our line yet.
  bool lock_in_place = false;
  // The bytes the index is about to get, told by their fingerprint: found
  // in the index, the commit had ended whole.
  std::string index_written;
  // Known before any ref moves: HEAD before (its branch, empty when
  // detached, and its commit), the topic branch the step makes (empty when
  // it commits on the branch it is on) and the tree the user approved.
  bool head_known = false;
  std::string head_ref, head_sha, topic, approved_tree;
  bool topic_made = false;    // git made the topic branch: it is ours to remove
  bool keep_written = false;  // the paths to leave alone are in the keep file
  std::string made;           // the commit, once git has made it
  // The git commands that run the user's hooks: their process id and start
  // time (in clock ticks since boot, /proc's 22nd field), which tells the
  // process apart from a later one of the same id.
  std::vector<std::pair<int, std::uint64_t>> children;
};

// The record of one commit under way, in `records_dir` as "{id}.record",
// with "{id}.lock" locked for the owner's whole life and, once known, the
// paths whose index entries the commit leaves alone in "{id}.keep".
// Removed when destroyed or finished.
class CommitRecord {
 public:
  // Takes the owner's lock; the record itself is first written by write().
  static Result<CommitRecord> open(const std::filesystem::path& records_dir);
  CommitRecord(CommitRecord&& other) noexcept;
  CommitRecord& operator=(CommitRecord&&) = delete;
  ~CommitRecord();

  CommitRecordData data;
  // Writes `data` in place of the last record, at once (a temporary file
  // synced and renamed).
  Result<void> write();
  // Refused past kKeepCap: no start could read it back.
  Result<void> write_keep(const std::vector<std::string>& paths);
  // Notes a started child (see CommitRecordData::children) and writes.
  void add_child(int pid);
  // The step has ended: the record goes.
  void finish();
  const std::filesystem::path& file() const { return record_; }
  // The record's name in its folder: a name of our own.
  const std::string& id() const { return id_; }

 private:
  CommitRecord() = default;
  std::filesystem::path dir_, record_, keep_, lock_file_;
  std::string id_;
  int lock_ = -1;
};

// How many commits this process has under way: begun (the step may change
// HEAD, a branch or the index) and not yet ended, made or put back.
std::size_t commits_under_way();

}  // namespace quenlith::flow
