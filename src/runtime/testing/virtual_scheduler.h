#pragma once

// A scheduler whose clock moves only when the test says so. The test's own
// thread is the interface thread: nothing runs until the test runs it.
//
//   VirtualScheduler s;
//   s.run_ready();            // task starts, resumes and render passes that are due
//   s.advance(Millis(120));   // the clock moves; timers due by then fire in order
//   s.run_next_job();         // one background job completes, its task resumes
//   s.set_inline_jobs(true);  // background jobs run at once where they start

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

#include "runtime/scheduler.h"

namespace quenlith::testing {

using runtime::Millis;

class VirtualScheduler : public runtime::Scheduler {
 public:
  void post(std::function<void()> fn) override;  // any thread
  // Any thread; the lanes share one queue, in the order jobs were started.
  void run_in_pool(std::function<void()> job, runtime::Lane lane) override;
  void post_after(Millis delay, std::function<void()> fn) override;
  // 0 unless a test sets it: passes then run as soon as the work is ready.
  Millis frame() const override { return frame_; }
  void set_frame(Millis frame) { frame_ = frame; }

  // Runs one posted function; false when none waits.
  bool step();
  // Runs posted functions, and whatever they post, until none is left;
  // returns how many ran. Throws std::runtime_error when the work never
  // settles (a render that writes what it reads, say).
  std::size_t run_ready();
  // Moves the clock by `by`: runs ready work, then each timer due by the new
  // time in time order (ties in the order they were set) with the clock at
  // its time, running ready work after each.
  void advance(Millis by);
  Millis now() const { return now_; }

  // Background jobs wait until the test completes them.
  std::size_t pending_jobs() const;
  std::size_t pending_timers() const { return timers_.size(); }
  // Runs the oldest waiting job on this thread, then run_ready(); false when
  // none waits.
  bool run_next_job();
  // The job alone, its task left waiting: lets a benchmark tell the worker's
  // time from the interface thread's.
  bool run_job_alone();
  // Completes jobs until none waits (jobs started meanwhile included).
  void run_all_jobs();
  // When on, each job runs at once, inside run_in_pool (on the caller's
  // thread); its task still resumes on a later run_ready().
  void set_inline_jobs(bool on) { inline_jobs_ = on; }

 private:
  Millis frame_{0};
  mutable std::mutex mu_;
  std::deque<std::function<void()>> ready_;
  std::deque<std::function<void()>> jobs_;
  std::multimap<Millis, std::function<void()>> timers_;
  Millis now_{0};
  bool inline_jobs_ = false;
};

}  // namespace quenlith::testing
