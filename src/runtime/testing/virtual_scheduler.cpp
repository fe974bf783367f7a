/*
 * Runs posted work, background jobs and timers only when the test calls in. Posted functions and
 * jobs wait in deques under `mu_`, so post() and run_in_pool() may come from any thread, while
 * timers wait in a multimap keyed by due time.
 */
#include "runtime/testing/virtual_scheduler.h"

#include <stdexcept>

namespace quenlith::testing {

void VirtualScheduler::post(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  ready_.push_back(std::move(fn));
}

void VirtualScheduler::run_in_pool(std::function<void()> job, runtime::Lane) {
  if (inline_jobs_) {
    job();
    return;
  }
  std::lock_guard lock(mu_);
  jobs_.push_back(std::move(job));
}

void VirtualScheduler::post_after(Millis delay, std::function<void()> fn) {
  // A negative delay is clamped, so a timer is never due before now_: at now_ 100, a delay of -5
  // fires at 100.
  if (delay < Millis(0)) delay = Millis(0);
  timers_.emplace(now_ + delay, std::move(fn));
}

bool VirtualScheduler::step() {
  std::function<void()> fn;
  {
    std::lock_guard lock(mu_);
    if (ready_.empty()) return false;
    // Taken out and the lock released before the call, so `fn` can post more without blocking on
    // `mu_`.
    fn = std::move(ready_.front());
    ready_.pop_front();
  }
  fn();
  return true;
}

std::size_t VirtualScheduler::run_ready() {
  constexpr std::size_t kLimit = 1'000'000;
  std::size_t n = 0;
  while (step()) {
    if (++n == kLimit) throw std::runtime_error("VirtualScheduler: posted work never settles");
  }
  return n;
}

void VirtualScheduler::advance(Millis by) {
  run_ready();
  const Millis end = now_ + by;
  // Equal keys keep insertion order in the multimap, giving ties in the order set; timers that a
  // fired one sets, due by `end`, also fire here.
  while (!timers_.empty() && timers_.begin()->first <= end) {
    auto it = timers_.begin();
    now_ = it->first;
    std::function<void()> fn = std::move(it->second);
    timers_.erase(it);
    fn();
    run_ready();
  }
  now_ = end;
}

std::size_t VirtualScheduler::pending_jobs() const {
  std::lock_guard lock(mu_);
  return jobs_.size();
}

bool VirtualScheduler::run_job_alone() {
  std::function<void()> job;
  {
    std::lock_guard lock(mu_);
    if (jobs_.empty()) return false;
    job = std::move(jobs_.front());
    jobs_.pop_front();
  }
  job();
  return true;
}

bool VirtualScheduler::run_next_job() {
  if (!run_job_alone()) return false;
  run_ready();
  return true;
}

void VirtualScheduler::run_all_jobs() {
  while (run_next_job()) {
  }
}

}  // namespace quenlith::testing
