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
  job = on_lane(std::move(job), lane);
  {
    std::lock_guard lock(held_mutex_);
    if (holding_) {
      held_.emplace_back(std::move(job), lane);
      return;
    }
  }
  pool(lane).start(std::move(job));
}

bool QtScheduler::lane_is_full(runtime::Lane lane) const {
  const QThreadPool& p = pool(lane);
  return p.activeThreadCount() >= p.maxThreadCount();
}

void QtScheduler::hold_jobs() {
  std::lock_guard lock(held_mutex_);
  holding_ = true;
}

void QtScheduler::release_jobs() {
  std::vector<std::pair<std::function<void()>, runtime::Lane>> waiting;
  {
    std::lock_guard lock(held_mutex_);
    holding_ = false;
    waiting.swap(held_);
  }
  for (auto& [job, lane] : waiting) pool(lane).start(std::move(job));
}

void QtScheduler::post_after(runtime::Millis delay, std::function<void()> fn) {
  QTimer::singleShot(static_cast<int>(delay.count()), this, std::move(fn));
}

void QtScheduler::exit_if_stuck(int code, const std::function<bool()>& must_finish,
                                runtime::Millis grace) {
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
