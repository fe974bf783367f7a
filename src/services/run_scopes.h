#pragma once

// What the runners on a thread obey while a scope lives there: a stop of the
// job they run for, work that must end as it began, a watch on the children
// started, a bound on how many children of a program run at once, and the
// points a test may end the process at.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "services/commands.h"

namespace quenlith::services {

// Lets the one who waits for a job's streamed command say that its result is
// no longer wanted (its run was cancelled, its window closed). Shared between
// the job and whoever may stop wanting; stop() may be called from any thread.
class StopWaiting {
 public:
  StopWaiting();
  ~StopWaiting();
  StopWaiting(const StopWaiting&) = delete;
  StopWaiting& operator=(const StopWaiting&) = delete;
  void stop();
  bool stopped() const;
  // Readable once stopped; -1 when the system gave no descriptor.
  int fd() const { return fd_; }

 private:
  std::atomic<bool> stopped_{false};
  int fd_ = -1;
};

// While it lives, every runner on this thread watches `stop`.
class StopWaitingScope {
 public:
  explicit StopWaitingScope(std::shared_ptr<StopWaiting> stop);
  ~StopWaitingScope();
  StopWaitingScope(const StopWaitingScope&) = delete;
  StopWaitingScope& operator=(const StopWaitingScope&) = delete;

 private:
  std::shared_ptr<StopWaiting> previous_;
};

// Work that must end as it began (a commit, and putting back what it changed
// when git refuses): while it lives, the runners on this thread wait for each
// command to its end, even once the job is no longer waited for, since
// letting go midway would leave the repository half changed. And each
// command started meanwhile dies with this thread (so with the process,
// however it ends): a commit we can no longer finish is not made behind the
// user's back. It still starts in a session of its own, so Ctrl-C in the
// terminal, which a quit lets the commit outlast, does not reach it.
class WaitToTheEnd {
 public:
  WaitToTheEnd();
  ~WaitToTheEnd();
  WaitToTheEnd(const WaitToTheEnd&) = delete;
  WaitToTheEnd& operator=(const WaitToTheEnd&) = delete;
  // Whether the job was already no longer waited for: then the work should
  // not begin at all.
  bool stopped_before() const { return stopped_before_; }

 private:
  std::shared_ptr<StopWaiting> previous_;
  bool stopped_before_ = false;
  bool dies_with_us_before_ = false;
};

// While it lives, `on_start` hears the process id of each command the
// runners start on this thread, right after it started: the commit records
// the child that runs the user's hooks, so that a start after a death can
// tell whether it still runs.
class SpawnWatch {
 public:
  explicit SpawnWatch(std::function<void(int pid)> on_start);
  ~SpawnWatch();
  SpawnWatch(const SpawnWatch&) = delete;
  SpawnWatch& operator=(const SpawnWatch&) = delete;

 private:
  std::function<void(int)> previous_;
};

// Reads that are safe to stop, such as a probe's git queries: while it
// lives, each command of `program` started on this thread without a time
// limit of its own gets `limit`, and is ended past it with all it started.
// Once one has gone unanswered the rest are not started (they would wait on
// the same stall) and fail with its message.
class ReadLimitScope {
 public:
  ReadLimitScope(std::string program, std::chrono::milliseconds limit);
  ~ReadLimitScope();
  ReadLimitScope(const ReadLimitScope&) = delete;
  ReadLimitScope& operator=(const ReadLimitScope&) = delete;

  const std::string& program() const { return program_; }
  std::chrono::milliseconds limit() const { return limit_; }
  // The message of the read that went unanswered, once one has.
  const std::optional<std::string>& unanswered() const { return unanswered_; }
  void set_unanswered(std::string message) { unanswered_ = std::move(message); }

 private:
  std::string program_;
  std::chrono::milliseconds limit_;
  std::optional<std::string> unanswered_;
  ReadLimitScope* previous_;
};

// Ends every read with a time limit still running, with all it started (a
// hook beneath git included), and starts none from now on: the application
// is quitting, and a child that only reads must not outlive it.
void end_reads();

// How many children of one program the process runs at once while they keep
// a processor busy, across the threads that are inside a ChildSlotsScope for
// it: each such command waits for a free slot before it starts, gives it
// back while it only waits (on a hook, a slow mount), takes one again if
// one is free once it works again, and gives it back once it has ended (or
// been let go of). Commands of other programs, and threads outside a scope,
// are not held.
class ChildSlots {
 public:
  ChildSlots(std::string program, int slots);
  ChildSlots(const ChildSlots&) = delete;
  ChildSlots& operator=(const ChildSlots&) = delete;
  const std::string& program() const { return program_; }
  void take();
  bool try_take();
  void give_back();

 private:
  const std::string program_;
  std::mutex mutex_;
  std::condition_variable freed_;
  int free_;
};

class ChildSlotsScope {
 public:
  explicit ChildSlotsScope(ChildSlots& slots);
  ~ChildSlotsScope();
  ChildSlotsScope(const ChildSlotsScope&) = delete;
  ChildSlotsScope& operator=(const ChildSlotsScope&) = delete;

 private:
  ChildSlots* previous_;
};

// For tests that end the process at a chosen point: called, from any
// thread, before each command run_cli and its kin start, once it has
// started, and once it has ended; and at each step of ours between commands
// that changes what a later start finds (`Step`, the step's name as the
// command's program). Null (the default) for none.
enum class CommandPoint : unsigned char { Before, Started, Ended, Step };
using CommandPointHook = void (*)(CommandPoint, const Command&);
void set_command_point_hook(CommandPointHook hook);
void at_step(const char* what);

namespace detail {

// The stop of the job this thread runs for, or null.
const StopWaiting* current_stop();
// Whether this thread's commands die with it (inside a WaitToTheEnd).
bool dies_with_this_thread();
// Tells this thread's SpawnWatch, if any, of a child just started.
void tell_spawn_watch(int pid);
void at_point(CommandPoint point, const Command& command);
// "stopped waiting for `{program} {args}`: it runs to its end unread"
std::string let_go_message(const Command& command);

// This thread's ReadLimitScope when it is for `program`, or null.
ReadLimitScope* read_limit_for(const std::string& program);
// Whether end_reads has been called.
bool reads_ended();
// A read with a time limit, known to end_reads from its start until it has
// ended: its process group is killed at quit. Register once started;
// unregister before it is reaped.
void register_read(int pid);
void unregister_read(int pid);

// A slot of this thread's ChildSlots held for as long as it lives, when
// `program` is theirs.
class HeldSlot {
 public:
  explicit HeldSlot(const std::string& program);
  ~HeldSlot();
  HeldSlot(const HeldSlot&) = delete;
  HeldSlot& operator=(const HeldSlot&) = delete;
  // Whether the command is counted against slots at all.
  bool counted() const { return slots_ != nullptr; }
  // A command that only waits gives its slot back; one that works again
  // takes one if one is free (it runs on either way).
  void set_busy(bool busy);

 private:
  ChildSlots* slots_;
  bool held_ = false;
};

}  // namespace detail

}  // namespace quenlith::services
