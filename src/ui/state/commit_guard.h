#pragma once

// A commit that has begun must end whole, whatever else ends: the process
// quits only once every commit is made or put back, and a start finishes
// first what a dead process left midway. What this holds is the process's,
// shared by every window.

#include <cstddef>
#include <functional>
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

// From now on no commit step begins.
void close_commit_steps();

// A commit step in flight, a commit under way, or the start's recovery
// still running: the process must not end now.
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

struct RecoveryState {
  bool running = false;
  std::vector<flow::CommitRecovery> found;
  std::vector<bool> dismissed;  // one per entry of `found`
  bool operator==(const RecoveryState&) const;
};

// Read by every window (interface thread).
const runtime::Signal<RecoveryState>& commit_recovery();

// Runs `recover` on a worker (the scheduler holds jobs until the web
// engine has started) and publishes what it found. Meanwhile no window
// shows a folder, so nothing reads or writes a repository before it ends.
void start_commit_recovery(runtime::Scheduler& scheduler,
                           std::function<std::vector<flow::CommitRecovery>()> recover);

// The two halves of start_commit_recovery, for a caller that runs the job
// itself (tests). Interface thread.
void begin_commit_recovery();
void finish_commit_recovery(std::vector<flow::CommitRecovery> found);

// Hides one message everywhere. Interface thread.
void dismiss_recovery(std::size_t index);

// Whether `repo` is `folder` itself or a folder directly in it, as a
// folder's window finds its repositories.
bool folder_holds(const std::string& folder, const std::string& repo);

}  // namespace quenlith::ui
