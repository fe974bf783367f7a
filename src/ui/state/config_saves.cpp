#include "ui/state/config_saves.h"

#include <condition_variable>
#include <mutex>

namespace quenlith::ui {

namespace {

struct UnderWay {
  std::mutex mutex;
  std::condition_variable ended;
  long count = 0;
};

UnderWay& under_way() {
  static UnderWay u;
  return u;
}

}  // namespace

ConfigSaveUnderWay::ConfigSaveUnderWay() {
  UnderWay& u = under_way();
  std::lock_guard lock(u.mutex);
  ++u.count;
}

ConfigSaveUnderWay::~ConfigSaveUnderWay() {
  UnderWay& u = under_way();
  std::lock_guard lock(u.mutex);
  if (--u.count == 0) u.ended.notify_all();
}

bool config_saves_under_way() {
  UnderWay& u = under_way();
  std::lock_guard lock(u.mutex);
  return u.count > 0;
}

void wait_for_config_saves() {
  UnderWay& u = under_way();
  std::unique_lock lock(u.mutex);
  u.ended.wait(lock, [&] { return u.count == 0; });
}

}  // namespace quenlith::ui
