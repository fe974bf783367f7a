#pragma once

// A commit that has begun changes HEAD, a branch and the index in several
// git commands. While it runs it keeps a small record on disk, so that when
// the process ends midway (SIGKILL, a crash, a power cut) the next start can
// finish the change or put it back before anything else touches the
// repository. Quitting the ordinary way waits for commits under way instead.

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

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

// How many commits this process has under way: begun (the step may change
// HEAD, a branch or the index) and not yet ended, made or put back.
std::size_t commits_under_way();

}  // namespace quenlith::flow
