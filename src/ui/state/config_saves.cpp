#include "ui/state/config_saves.h"

#include <condition_variable>
#include <mutex>
#include <optional>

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

void ConfigSaveUnderWay::end() {
  if (ended_.exchange(true)) return;
  UnderWay& u = under_way();
  std::lock_guard lock(u.mutex);
  if (--u.count == 0) u.ended.notify_all();
}

bool config_saves_under_way() {
  UnderWay& u = under_way();
  std::lock_guard lock(u.mutex);
  return u.count > 0;
}

void save_layout_on_pool(runtime::Scheduler& scheduler, const services::Layout& layout) {
  struct Latest {
    std::mutex mutex;
    std::optional<services::Layout> layout;
    std::mutex serial;  // one save at a time, so none overtakes another
  };
  static Latest latest;
  {
    std::lock_guard lock(latest.mutex);
    latest.layout = layout;
  }
  auto under_way = std::make_shared<ConfigSaveUnderWay>();
  scheduler.run_in_pool(
      [under_way] {
        std::lock_guard serial(latest.serial);
        std::optional<services::Layout> next;
        {
          std::lock_guard lock(latest.mutex);
          next.swap(latest.layout);
        }
        if (next) services::save_layout(*next);
      },
      runtime::Lane::Work);
}

void wait_for_config_saves() {
  UnderWay& u = under_way();
  std::unique_lock lock(u.mutex);
  u.ended.wait(lock, [&] { return u.count == 0; });
}

}  // namespace quenlith::ui
