#include "services/run_scopes.h"

#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <utility>

#include "base/text.h"
#include "services/capped_text.h"

namespace quenlith::services {

namespace {

// The stop of the job this thread runs for, if any (see StopWaitingScope).
thread_local std::shared_ptr<StopWaiting> waiting_stop;
thread_local std::function<void(int)> spawn_watch;
// The slots this thread's commands of their program wait for, if any (see
// ChildSlotsScope).
thread_local ChildSlots* child_slots = nullptr;

// Set while a WaitToTheEnd lives on this thread: its commands die with it.
thread_local bool dies_with_us = false;

std::atomic<CommandPointHook> command_point_hook{nullptr};

thread_local ReadLimitScope* read_limit = nullptr;

// The reads with a time limit now running, by process id; each leads a
// process group of its own.
struct LiveReads {
  std::mutex mutex;
  std::set<int> pids;
  bool ended = false;
};
LiveReads& live_reads() {
  // Never destroyed: a job's thread may still run when the statics go.
  static auto* reads = new LiveReads;
  return *reads;
}

}  // namespace

namespace detail {

const StopWaiting* current_stop() { return waiting_stop.get(); }

bool dies_with_this_thread() { return dies_with_us; }

void tell_spawn_watch(int pid) {
  if (spawn_watch) spawn_watch(pid);
}

void at_point(CommandPoint point, const Command& command) {
  if (const CommandPointHook hook = command_point_hook.load(std::memory_order_relaxed)) {
    hook(point, command);
  }
}

std::string let_go_message(const Command& command) {
  return base::format("stopped waiting for `{} {}`: it runs to its end unread", command.program,
                      display_command_line(command.args));
}

ReadLimitScope* read_limit_for(const std::string& program) {
  return read_limit && read_limit->program() == program ? read_limit : nullptr;
}

bool reads_ended() {
  LiveReads& reads = live_reads();
  const std::lock_guard lock(reads.mutex);
  return reads.ended;
}

void register_read(int pid) {
  LiveReads& reads = live_reads();
  const std::lock_guard lock(reads.mutex);
  // Started as end_reads ran: it goes the same way.
  if (reads.ended) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    return;
  }
  reads.pids.insert(pid);
}

void unregister_read(int pid) {
  LiveReads& reads = live_reads();
  const std::lock_guard lock(reads.mutex);
  reads.pids.erase(pid);
}

HeldSlot::HeldSlot(const std::string& program)
    : slots_(child_slots && child_slots->program() == program ? child_slots : nullptr) {
  if (slots_) slots_->take();
  held_ = slots_ != nullptr;
}

HeldSlot::~HeldSlot() {
  if (held_) slots_->give_back();
}

void HeldSlot::set_busy(bool busy) {
  if (!slots_ || busy == held_) return;
  if (busy) {
    held_ = slots_->try_take();
  } else {
    slots_->give_back();
    held_ = false;
  }
}

}  // namespace detail

StopWaiting::StopWaiting() {
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd >= 0) fd_ = fd;
}

StopWaiting::~StopWaiting() {
  if (fd_ >= 0) ::close(fd_);
}

void StopWaiting::stop() {
  if (stopped_.exchange(true)) return;
  if (fd_ >= 0) {
    const std::uint64_t one = 1;
    (void)!::write(fd_, &one, sizeof one);
  }
}

bool StopWaiting::stopped() const { return stopped_.load(); }

StopWaitingScope::StopWaitingScope(std::shared_ptr<StopWaiting> stop)
    : previous_(std::exchange(waiting_stop, std::move(stop))) {}

StopWaitingScope::~StopWaitingScope() { waiting_stop = std::move(previous_); }

ChildSlots::ChildSlots(std::string program, int slots)
    : program_(std::move(program)), free_(std::max(1, slots)) {}

void ChildSlots::take() {
  std::unique_lock lock(mutex_);
  freed_.wait(lock, [this] { return free_ > 0; });
  --free_;
}

bool ChildSlots::try_take() {
  const std::lock_guard lock(mutex_);
  if (free_ == 0) return false;
  --free_;
  return true;
}

void ChildSlots::give_back() {
  {
    const std::lock_guard lock(mutex_);
    ++free_;
  }
  freed_.notify_one();
}

ChildSlotsScope::ChildSlotsScope(ChildSlots& slots)
    : previous_(std::exchange(child_slots, &slots)) {}

ChildSlotsScope::~ChildSlotsScope() { child_slots = previous_; }

SpawnWatch::SpawnWatch(std::function<void(int)> on_start)
    : previous_(std::exchange(spawn_watch, std::move(on_start))) {}

SpawnWatch::~SpawnWatch() { spawn_watch = std::move(previous_); }

void set_command_point_hook(CommandPointHook hook) { command_point_hook.store(hook); }

WaitToTheEnd::WaitToTheEnd()
    : previous_(std::exchange(waiting_stop, nullptr)),
      stopped_before_(previous_ && previous_->stopped()),
      dies_with_us_before_(std::exchange(dies_with_us, true)) {}

WaitToTheEnd::~WaitToTheEnd() {
  waiting_stop = std::move(previous_);
  dies_with_us = dies_with_us_before_;
}

ReadLimitScope::ReadLimitScope(std::string program, std::chrono::milliseconds limit)
    : program_(std::move(program)), limit_(limit), previous_(std::exchange(read_limit, this)) {}

ReadLimitScope::~ReadLimitScope() { read_limit = previous_; }

void end_reads() {
  LiveReads& reads = live_reads();
  const std::lock_guard lock(reads.mutex);
  reads.ended = true;
  // Unregistered before it is reaped, so each id is still its own group's.
  for (const int pid : reads.pids) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
}

void at_step(const char* what) { detail::at_point(CommandPoint::Step, Command{what, {}}); }

}  // namespace quenlith::services
