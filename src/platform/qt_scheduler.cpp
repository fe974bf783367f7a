#include "platform/qt_scheduler.h"

#include <sys/resource.h>
#include <unistd.h>

#include <QDeadlineTimer>
#include <QMetaObject>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace quenlith::platform {

namespace {
// How often the end of the process looks again at what must finish.
constexpr unsigned long kFinishPoll = 50;

// A round of probes keeps git and forge children running for minutes. Its
// workers, and so the children they start, run at a lower priority, so that
// the window and its page get a core whenever they need one; on an idle
// machine the probes lose nothing. Linux keeps a nice value
// per thread, and a child starts with its parent thread's.
constexpr int kProbeNice = 10;

void lower_this_threads_priority() {
  thread_local bool lowered = false;
  if (lowered) return;
  lowered = true;
  // Raising a nice value never needs a right; a refusal leaves it as it was.
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kProbeNice);
}

std::function<void()> on_lane(std::function<void()> job, runtime::Lane lane) {
  if (lane != runtime::Lane::Probe) return job;
  return [job = std::move(job)] {
    lower_this_threads_priority();
    job();
  };
}
}  // namespace

QtScheduler::QtScheduler() {
  const int cores = std::max(1, QThread::idealThreadCount());
  // Jobs mostly wait on child processes, and a probe's forge calls wait on
  // the network, so each lane is wider than the core count. The lanes are
  // apart so that a round of probes never delays a run's step.
  probes_.setMaxThreadCount(std::max(8, 2 * cores));
  work_.setMaxThreadCount(std::max(8, 2 * cores));
  // A thread each: a step's child may run for hours. A thread left idle ends
  // after the pool's expiry time.
  long_.setMaxThreadCount(kLongJobs);
}

QtScheduler::~QtScheduler() {
  {
    std::lock_guard lock(probe_mutex_);
    ending_ = true;
  }
  long_.waitForDone();
  probes_.waitForDone();
  work_.waitForDone();
}

QThreadPool& QtScheduler::pool(runtime::Lane lane) {
  return const_cast<QThreadPool&>(std::as_const(*this).pool(lane));
}

const QThreadPool& QtScheduler::pool(runtime::Lane lane) const {
  switch (lane) {
    case runtime::Lane::Probe:
      return probes_;
    case runtime::Lane::Long:
      return long_;
    case runtime::Lane::Work:
      break;
  }
  return work_;
}

void QtScheduler::post(std::function<void()> fn) {
  // Queued calls to one receiver are delivered in the order they were posted
  // from any one thread.
  QMetaObject::invokeMethod(this, std::move(fn), Qt::QueuedConnection);
}

void QtScheduler::run_in_pool(std::function<void()> job, runtime::Lane lane) {
  run_in_pool(std::move(job), lane, runtime::Party{});
}

void QtScheduler::run_in_pool(std::function<void()> job, runtime::Lane lane, runtime::Party party) {
  job = on_lane(std::move(job), lane);
  {
    std::lock_guard lock(held_mutex_);
    if (holding_) {
      held_.push_back(Held{std::move(job), lane, party});
      return;
    }
  }
  start(std::move(job), lane, party);
}

void QtScheduler::start(std::function<void()> job, runtime::Lane lane, runtime::Party party) {
  if (lane != runtime::Lane::Probe) {
    pool(lane).start(std::move(job));
    return;
  }
  {
    std::lock_guard lock(probe_mutex_);
    if (party.urgent) {
      urgent_probes_.push_back(std::move(job));
    } else {
      auto& queue = waiting_probes_[party.id];
      if (queue.empty()) probe_turns_.push_back(party.id);
      queue.push_back(std::move(job));
    }
  }
  start_probes();
}

void QtScheduler::start_probes() {
  std::vector<std::function<void()>> now;
  {
    std::lock_guard lock(probe_mutex_);
    const int width = probes_.maxThreadCount();
    while (!ending_ && probes_running_ < width) {
      std::function<void()> job;
      if (!urgent_probes_.empty()) {
        job = std::move(urgent_probes_.front());
        urgent_probes_.pop_front();
      } else if (!probe_turns_.empty()) {
        // One job of the party whose turn it is; it goes to the back of the
        // turns while it has more.
        const std::uint64_t party = probe_turns_.front();
        probe_turns_.pop_front();
        auto it = waiting_probes_.find(party);
        job = std::move(it->second.front());
        it->second.pop_front();
        if (it->second.empty()) {
          waiting_probes_.erase(it);
        } else {
          probe_turns_.push_back(party);
        }
      } else {
        break;
      }
      ++probes_running_;
      now.push_back(std::move(job));
    }
  }
  for (auto& job : now) {
    probes_.start([this, job = std::move(job)] {
      job();
      {
        std::lock_guard lock(probe_mutex_);
        --probes_running_;
      }
      start_probes();
    });
  }
}

bool QtScheduler::lane_is_full(runtime::Lane lane) const {
  if (lane == runtime::Lane::Probe) {
    std::lock_guard lock(probe_mutex_);
    return probes_running_ >= probes_.maxThreadCount();
  }
  const QThreadPool& p = pool(lane);
  return p.activeThreadCount() >= p.maxThreadCount();
}

void QtScheduler::hold_jobs() {
  std::lock_guard lock(held_mutex_);
  holding_ = true;
}

void QtScheduler::release_jobs() {
  std::vector<Held> waiting;
  {
    std::lock_guard lock(held_mutex_);
    holding_ = false;
    waiting.swap(held_);
  }
  for (auto& held : waiting) start(std::move(held.job), held.lane, held.party);
}

void QtScheduler::post_after(runtime::Millis delay, std::function<void()> fn) {
  QTimer::singleShot(static_cast<int>(delay.count()), this, std::move(fn));
}

void QtScheduler::exit_if_stuck(int code, const std::function<bool()>& must_finish,
                                runtime::Millis grace) {
  {
    // Probes that have not begun never will: the process is ending.
    std::lock_guard lock(probe_mutex_);
    ending_ = true;
  }
  const auto busy = [&] { return must_finish && must_finish(); };
  for (;;) {
    while (busy()) QThread::msleep(kFinishPoll);
    const QDeadlineTimer deadline(grace.count());
    const bool done = long_.waitForDone(static_cast<int>(deadline.remainingTime())) &&
                      probes_.waitForDone(static_cast<int>(deadline.remainingTime())) &&
                      work_.waitForDone(static_cast<int>(deadline.remainingTime()));
    if (done) return;
    // Something that must finish began during the grace: wait for it too.
    if (!busy()) break;
  }
  // A job's thread cannot be stopped, and the pools' destructors would wait
  // for it: end here, without running any destructor.
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace quenlith::platform
