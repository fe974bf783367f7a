#include "ui/state/config_saves.h"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>

namespace quenlith::ui {

namespace {

// The saves asked for and not yet ended, by the order they were asked in.
struct UnderWay {
  std::mutex mutex;
  std::condition_variable ended;
  std::uint64_t asked = 0;
  std::set<std::uint64_t> open;
};

UnderWay& under_way() {
  static UnderWay u;
  return u;
}

}  // namespace

ConfigSaveUnderWay::ConfigSaveUnderWay() {
  UnderWay& u = under_way();
  std::lock_guard lock(u.mutex);
  id_ = u.asked++;
  u.open.insert(id_);
}

void ConfigSaveUnderWay::end() {
  if (ended_.exchange(true)) return;
  UnderWay& u = under_way();
  std::lock_guard lock(u.mutex);
  u.open.erase(id_);
  u.ended.notify_all();
}

bool config_saves_under_way() {
  UnderWay& u = under_way();
  std::lock_guard lock(u.mutex);
  return !u.open.empty();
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

namespace {

// The order in which the changes to one file take their turns. A change
// whose job was dropped without running (its scheduler gone) gives its turn
// up, so the ones after it still run.
struct Line {
  std::mutex mutex;
  std::condition_variable turned;
  std::uint64_t handed = 0;  // changes handed over so far
  std::uint64_t next = 0;    // whose turn it is
  std::set<std::uint64_t> given_up;

  // Called with `mutex` held.
  void pass(std::uint64_t from) {
    next = from + 1;
    while (given_up.erase(next) > 0) ++next;
    turned.notify_all();
  }
};

Line& line_of(const std::string& file) {
  static std::mutex mutex;
  static std::map<std::string, Line> lines;
  std::lock_guard lock(mutex);
  return lines[file];
}

struct Turn {
  Line* line;
  std::uint64_t seq;
  std::function<void()> work;
  ConfigSaveUnderWay under_way;
  bool taken = false;

  Turn(Line* l, std::uint64_t s, std::function<void()> w) : line(l), seq(s), work(std::move(w)) {}
  ~Turn() {
    if (taken) return;
    std::lock_guard lock(line->mutex);
    if (line->next == seq) {
      line->pass(seq);
    } else {
      line->given_up.insert(seq);
    }
  }

  void take() {
    {
      std::unique_lock lock(line->mutex);
      line->turned.wait(lock, [&] { return line->next == seq; });
    }
    work();
    taken = true;
    std::lock_guard lock(line->mutex);
    line->pass(seq);
    under_way.end();
  }
};

}  // namespace

void change_config_on_pool(runtime::Scheduler& scheduler, const std::string& file,
                           std::function<void()> work) {
  Line& line = line_of(file);
  std::uint64_t seq = 0;
  {
    std::lock_guard lock(line.mutex);
    seq = line.handed++;
  }
  auto turn = std::make_shared<Turn>(&line, seq, std::move(work));
  scheduler.run_in_pool([turn] { turn->take(); }, runtime::Lane::Work);
}

runtime::Task<> read_layout(runtime::Signal<services::Layout> layout, runtime::Signal<double> left,
                            runtime::Signal<double> right) {
  auto job = [] { return services::load_layout(); };
  services::Layout read = co_await runtime::background(job);
  const services::Layout seeded = layout.peek();
  if (left.peek() != seeded.sidebar || right.peek() != seeded.middle) co_return;
  layout.set(read);
  left.set(read.sidebar);
  right.set(read.middle);
}

void wait_for_config_saves() {
  // Only the saves asked for before: their jobs were handed to the pool
  // ahead of this one, so they hold workers already, and a save asked for
  // later never keeps it waiting on a worker it would need.
  UnderWay& u = under_way();
  std::unique_lock lock(u.mutex);
  const std::uint64_t before = u.asked;
  u.ended.wait(lock, [&] { return u.open.empty() || *u.open.begin() >= before; });
}

}  // namespace quenlith::ui
