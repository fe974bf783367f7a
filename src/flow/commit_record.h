#pragma once

// A commit that has begun changes HEAD, a branch and the index in several
// git commands. While it runs it keeps a small record on disk, so that when
// the process ends midway (SIGKILL, a crash, a power cut) the next start can
// finish the change or put it back before anything else touches the
// repository. Quitting the ordinary way waits for commits under way instead.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "services/git.h"

namespace quenlith::flow {

// What a start did with a commit that an ended process left midway.
struct CommitRecovery {
  enum class Outcome {
    Finished,      // the commit was made: the user's index now has it
    PutBack,       // no commit kept: HEAD, branches and index as before
    OnlyReported,  // the repository has moved on since: nothing touched
  };
  std::string repo;
  Outcome outcome = Outcome::OnlyReported;
  // One sentence for the window, naming the repository and what was done.
  std::string message;
};

// Where records live: the configuration folder's "commits" folder.
std::filesystem::path commit_records_dir();

// Finds the records whose process has ended, in `records_dir`. For each it
// waits for a `git commit` of that process still running, then finishes the
// change or puts it back, removes the index lock that process took, and
// removes the record and the commit's scratch folder. A record of a process
// still alive is left alone. Blocking: run it off the interface thread.
std::vector<CommitRecovery> recover_interrupted_commits(const std::filesystem::path& records_dir);
std::vector<CommitRecovery> recover_interrupted_commits();

// What a commit under way keeps on disk, stage by stage.
struct CommitRecordData {
  std::string repo;     // the work tree
  std::string scratch;  // the folder of the commit's own index
  // Once taken: the index of that worktree, whose lock the commit holds.
  bool lock_taken = false;
  std::string index_file;
  services::LockIdentity lock;
  // Known before any ref moves: HEAD before (its branch, empty when
  // detached, and its commit), the topic branch the step makes (empty when
  // it commits on the branch it is on) and the tree the user approved.
  bool head_known = false;
  std::string head_ref, head_sha, topic, approved_tree;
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
  Result<void> write_keep(const std::vector<std::string>& paths);
  // Notes a started child (see CommitRecordData::children) and writes.
  void add_child(int pid);
  // The step has ended: the record goes.
  void finish();
  const std::filesystem::path& file() const { return record_; }

 private:
  CommitRecord() = default;
  std::filesystem::path dir_, record_, keep_, lock_file_;
  int lock_ = -1;
};

// How many commits this process has under way: begun (the step may change
// HEAD, a branch or the index) and not yet ended, made or put back.
std::size_t commits_under_way();

}  // namespace quenlith::flow
