#pragma once

// A commit that has begun must end whole, whatever else ends: the process
// quits only once every commit is made or put back, and a start finishes
// first what a dead process left midway. What this holds is the process's,
// shared by every window.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "flow/commit_record.h"
#include "runtime/scheduler.h"
#include "runtime/signal.h"

namespace quenlith::ui {

// --- commit steps in flight (any thread) ------------------------------------

// Called on the step's worker before a commit step runs. False once the
// application is quitting: the step must then not run at all.
bool enter_commit_step(const std::string& repo);
// Ends what enter_commit_step began (only after it returned true).
void leave_commit_step(const std::string& repo);

// From now on no commit step begins, and the start's recovery stops
// waiting.
void close_commit_steps();

// A commit step in flight, a commit under way, or the start's recovery
// changing a repository: the process must not end now. A recovery that
// waits for a dead process's command has changed nothing yet.
bool commit_under_way();

// The repositories of the commit steps in flight, each once, sorted.
std::vector<std::string> repos_committing();

// --- quitting (interface thread) --------------------------------------------

struct Quitting {
  bool waiting = false;            // asked to quit, waiting for a commit
  std::vector<std::string> repos;  // the repositories being committed
  bool operator==(const Quitting&) const = default;
};

// Read by every window: while it waits, a window says what it finishes.
const runtime::Signal<Quitting>& quitting();

// How often a quit that waits looks at the commits again.
inline constexpr runtime::Millis kQuitPoll{100};

// Asks the application to quit: no commit begins any more, and `quit` is
// called at once when none is under way, else once every one has ended.
// A further ask while waiting changes nothing.
void request_quit(runtime::Scheduler& scheduler, std::function<void()> quit);

// "Finishing the commit in app… Quenlith closes when it is done."
std::string finishing_text(const std::vector<std::string>& repos);

// --- the start's recovery ---------------------------------------------------

// A record whose commit the start finishes or puts back now.
struct PendingRecovery {
  std::string id;  // the record's name
  std::string repo;
  // A git command of the dead process that still runs, waited for.
  std::optional<flow::StillRunning> waits_for;
  bool stopping = false;  // the user asked to stop waiting
  bool operator==(const PendingRecovery&) const = default;
};

struct RecoveryState {
  // The records are being read: every folder's window waits, briefly.
  bool listing = false;
  std::vector<PendingRecovery> pending;
  std::vector<flow::CommitRecovery> found;
  std::vector<bool> dismissed;  // one per entry of `found`
  bool operator==(const RecoveryState&) const;
};

// Read by every window (interface thread).
const runtime::Signal<RecoveryState>& commit_recovery();

// What a window on `folder` waits for: the pending recoveries of the
// repositories it holds. None once it may show the folder. Listing counts
// as a wait with no entry.
bool recovery_holds_folder(const RecoveryState& state, const std::string& folder);

// Reads the records in `records_dir` on a worker (the scheduler holds jobs
// until the web engine has started), then finishes or puts back each
// commit on a worker of its own, publishing each step. Meanwhile only the
// windows whose folder holds that repository wait, so nothing reads or
// writes it before its commit has ended. A quit stops every wait at once:
// the records stay for the next start.
void start_commit_recovery(runtime::Scheduler& scheduler, std::filesystem::path records_dir);

// The steps the workers publish, on the interface thread; tests call them
// themselves.
void begin_commit_recovery();
void recovery_listed(std::vector<PendingRecovery> pending,
                     std::vector<flow::CommitRecovery> set_aside);
void recovery_waits(const std::string& id, flow::StillRunning still);
void recovery_ended(const std::string& id, flow::CommitRecovery found);
// Listing and ending at once, for a recovery that found only these.
void finish_commit_recovery(std::vector<flow::CommitRecovery> found);

// The user stops waiting for that recovery: its record stays for the next
// start. Interface thread.
void stop_waiting_for_recovery(const std::string& id);
// Ends a wait as the user's stop does, whichever thread asks (a quit).
void stop_every_recovery_wait();

// Hides one message everywhere. Interface thread.
void dismiss_recovery(std::size_t index);
// Removes the record a message offers to forget, then hides the message.
void forget_recovery(std::size_t index,
                     const std::filesystem::path& records_dir = flow::commit_records_dir());

// Whether `repo` is `folder` itself or a folder directly in it, as a
// folder's window finds its repositories.
bool folder_holds(const std::string& folder, const std::string& repo);

}  // namespace quenlith::ui
