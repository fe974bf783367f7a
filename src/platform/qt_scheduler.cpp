#include "platform/qt_scheduler.h"

#include <QMetaObject>
#include <QTimer>

namespace quenlith::platform {

QtScheduler::QtScheduler() {
  // Jobs mostly wait on child processes (a probe per repository, all at
  // once), so the pool is wider than the core count.
  pool_.setMaxThreadCount(32);
}

QtScheduler::~QtScheduler() { pool_.waitForDone(); }

void QtScheduler::post(std::function<void()> fn) {
  // Queued calls to one receiver are delivered in the order they were posted
  // from any one thread.
  QMetaObject::invokeMethod(this, std::move(fn), Qt::QueuedConnection);
}

void QtScheduler::run_in_pool(std::function<void()> job) { pool_.start(std::move(job)); }

void QtScheduler::post_after(runtime::Millis delay, std::function<void()> fn) {
  QTimer::singleShot(static_cast<int>(delay.count()), this, std::move(fn));
}

}  // namespace quenlith::platform
