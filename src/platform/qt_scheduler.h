#pragma once

// The runtime's scheduler on the Qt event loop: posted work runs on the
// thread that made the scheduler (the interface thread), jobs on a pool.

#include <QObject>
#include <QThreadPool>

#include "runtime/scheduler.h"

namespace quenlith::platform {

class QtScheduler final : public QObject, public runtime::Scheduler {
 public:
  // Made on the interface thread, after the application object.
  QtScheduler();
  ~QtScheduler() override;

  void post(std::function<void()> fn) override;
  void run_in_pool(std::function<void()> job) override;
  void post_after(runtime::Millis delay, std::function<void()> fn) override;

  QThreadPool& pool() { return pool_; }

 private:
  QThreadPool pool_;
};

}  // namespace quenlith::platform
