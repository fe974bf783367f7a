#pragma once

// The runtime's scheduler on the Qt event loop: posted work runs on the
// thread that made the scheduler (the interface thread), jobs on three pools,
// one per lane.

#include <QObject>
#include <QThreadPool>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "runtime/scheduler.h"

namespace quenlith::platform {

class QtScheduler final : public QObject, public runtime::Scheduler {
 public:
  // Made on the interface thread, after the application object.
  QtScheduler();
  // Waits for every job: call exit_if_stuck first.
  ~QtScheduler() override;

  void post(std::function<void()> fn) override;
  void run_in_pool(std::function<void()> job, runtime::Lane lane) override;
  void run_in_pool(std::function<void()> job, runtime::Lane lane, runtime::Party party) override;
  void post_after(runtime::Millis delay, std::function<void()> fn) override;
  bool lane_is_full(runtime::Lane lane) const override;
  // The screen's rate: a window's page gets at most a patch list a frame.
  runtime::Millis frame() const override { return runtime::Millis(16); }

  // Jobs given from now on wait, in order, until release_jobs(). The web
  // engine sets environment variables while it starts, and a worker reading
  // the environment meanwhile (connecting D-Bus, spawning a child) may crash.
  void hold_jobs();
  void release_jobs();

  // Once the event loop has ended: waits for as long as `must_finish` holds
  // (a commit under way ends whole, however long its hooks take), then
  // gives running jobs `grace` to finish, and when some still run (waiting
  // on a child that never exits: a hung gh, ssh or script) ends the process
  // at once with `code`, leaving those children running. Returns only when
  // no job runs, so teardown cannot hang.
  void exit_if_stuck(int code, const std::function<bool()>& must_finish,
                     runtime::Millis grace = runtime::Millis(300));
  void exit_if_stuck(int code, runtime::Millis grace = runtime::Millis(300)) {
    exit_if_stuck(code, {}, grace);
  }

  QThreadPool& pool(runtime::Lane lane);
  const QThreadPool& pool(runtime::Lane lane) const;

  // Threads of the long lane, at most: one per step or fix that waits, far
  // more than a window can have going. Past it, such jobs queue.
  static constexpr int kLongJobs = 256;

 private:
  struct Held {
    std::function<void()> job;
    runtime::Lane lane;
    runtime::Party party;
  };
  void start(std::function<void()> job, runtime::Lane lane, runtime::Party party);
  // The probe lane's jobs that wait for a worker, by party; the pool is
  // given no more than it has workers, so the turns are taken here.
  void start_probes();

  QThreadPool work_;
  QThreadPool probes_;
  QThreadPool long_;
  std::mutex held_mutex_;
  bool holding_ = false;
  std::vector<Held> held_;

  mutable std::mutex probe_mutex_;
  std::deque<std::function<void()>> urgent_probes_;
  std::map<std::uint64_t, std::deque<std::function<void()>>> waiting_probes_;
  std::deque<std::uint64_t> probe_turns_;  // parties with waiting jobs, next first
  int probes_running_ = 0;
  bool ending_ = false;
};

}  // namespace quenlith::platform
