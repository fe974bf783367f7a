#include "ui/state/config_saves.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "base/text.h"
#include "services/held_file.h"

namespace quenlith::ui {

namespace {

// The saves asked for and not yet ended, by the order they were asked in,
// with the file each changes; the files whose last save to end failed, with
// that save and why; and who waits for saves to end.
struct UnderWay {
  std::mutex mutex;
  std::uint64_t asked = 0;
  std::map<std::uint64_t, std::string> open;
  std::map<std::string, std::pair<std::uint64_t, std::string>> unsaved;
  struct Waiter {
    std::string file;
    std::uint64_t before;
    std::function<void()> then;
  };
  std::vector<Waiter> waiters;

  // With `mutex` held: whether a save of `file` asked for before `before`
  // is open.
  bool any_open(const std::string& file, std::uint64_t before) const {
    return std::any_of(open.begin(), open.lower_bound(before),
                       [&](const auto& save) { return save.second == file; });
  }
};

UnderWay& under_way() {
  static UnderWay u;
  return u;
}

// What the user changed in `file`, in their words.
std::string change_in(const std::string& file) {
  static const std::map<std::string, std::string> what = {
      {"settings.json", "the model settings"}, {"layout.json", "the column widths"},
      {"repos.json", "the recent folders"},    {"repo_bases.json", "the base branches"},
      {"repo_flows.json", "the hidden flows"}, {"flows.toml", "the flows"},
  };
  auto it = what.find(file);
  return it == what.end() ? file : it->second;
}

}  // namespace

ConfigSaveUnderWay::ConfigSaveUnderWay(std::string file) : file_(std::move(file)) {
  UnderWay& u = under_way();
  std::lock_guard lock(u.mutex);
  id_ = u.asked++;
  u.open.emplace(id_, file_);
}

void ConfigSaveUnderWay::end(bool saved, std::string why) {
  if (ended_.exchange(true)) return;
  UnderWay& u = under_way();
  std::vector<std::function<void()>> ready;
  {
    std::lock_guard lock(u.mutex);
    u.open.erase(id_);
    auto failed = u.unsaved.find(file_);
    if (!saved) {
      u.unsaved[file_] = {id_, why.empty() ? "its save did not run" : std::move(why)};
    } else if (failed != u.unsaved.end() && failed->second.first < id_) {
      // It carried what the window still holds of the file.
      u.unsaved.erase(failed);
    }
    std::erase_if(u.waiters, [&](UnderWay::Waiter& w) {
      if (w.file != file_ || u.any_open(w.file, w.before)) return false;
      ready.push_back(std::move(w.then));
      return true;
    });
  }
  for (auto& then : ready) then();
}

bool config_saves_under_way() {
  UnderWay& u = under_way();
  std::lock_guard lock(u.mutex);
  return !u.open.empty();
}

std::string unsaved_changes_report() {
  UnderWay& u = under_way();
  std::lock_guard lock(u.mutex);
  std::map<std::string, std::string> lines;
  for (const auto& [file, failed] : u.unsaved) lines.emplace(file, failed.second);
  for (const auto& [id, file] : u.open) {
    lines.insert_or_assign(file, base::format("still waiting to be saved to {}",
                                              (services::config_dir() / file).string()));
  }
  if (lines.empty()) return {};
  std::string report = "Quenlith quit before these changes were saved:\n";
  for (const auto& [file, why] : lines) report += base::format("  {}: {}\n", change_in(file), why);
  return report;
}

void when_config_saves_end(const std::string& file, std::function<void()> then) {
  UnderWay& u = under_way();
  {
    std::lock_guard lock(u.mutex);
    // Only the saves asked for before: one asked for later never keeps it
    // waiting.
    if (u.any_open(file, u.asked)) {
      u.waiters.push_back({file, u.asked, std::move(then)});
      return;
    }
  }
  then();
}

namespace {

// A change handed over and not yet made, with the saves it carries.
struct Waiting {
  std::function<Result<void>()> work;
  const void* whole = nullptr;
  std::vector<std::shared_ptr<ConfigSaveUnderWay>> carried;
};

// The changes of one file that wait for a round, and whether one is under
// way (it takes them when it is done with its own).
struct FileQueue {
  std::mutex mutex;
  std::vector<Waiting> waiting;
  bool rounds = false;
};

FileQueue& queue_of(const std::string& file) {
  static std::mutex mutex;
  static std::map<std::string, FileQueue> queues;
  std::lock_guard lock(mutex);
  return queues[file];
}

// The job that makes a file's rounds, handed to the pool when none is under
// way. Dropped without running (its scheduler gone), the changes it would
// have made count as not saved, and the next change starts rounds anew.
struct Rounds {
  FileQueue* queue;
  bool ran = false;

  explicit Rounds(FileQueue* q) : queue(q) {}
  ~Rounds() {
    if (ran) return;
    std::vector<Waiting> dropped;
    std::lock_guard lock(queue->mutex);
    dropped.swap(queue->waiting);
    queue->rounds = false;
  }

  void run() {
    ran = true;
    for (;;) {
      std::vector<Waiting> round;
      {
        std::lock_guard lock(queue->mutex);
        round.swap(queue->waiting);
        if (round.empty()) {
          queue->rounds = false;
          return;
        }
      }
      const services::FolderLockRound once;
      for (Waiting& change : round) {
        const Result<void> saved = change.work();
        for (const auto& save : change.carried) {
          save->end(saved.ok(), saved.ok() ? std::string() : saved.error());
        }
      }
    }
  }
};

}  // namespace

void change_config_on_pool(runtime::Scheduler& scheduler, const std::string& file,
                           std::function<Result<void>()> work, const void* whole) {
  FileQueue& queue = queue_of(file);
  auto save = std::make_shared<ConfigSaveUnderWay>(file);
  std::function<Result<void>()> replaced;  // let go outside the lock
  {
    std::lock_guard lock(queue.mutex);
    if (whole && !queue.waiting.empty() && queue.waiting.back().whole == whole) {
      Waiting& last = queue.waiting.back();
      replaced = std::exchange(last.work, std::move(work));
      last.carried.push_back(std::move(save));
      return;
    }
    queue.waiting.push_back({std::move(work), whole, {std::move(save)}});
    if (queue.rounds) return;
    queue.rounds = true;
  }
  auto rounds = std::make_shared<Rounds>(&queue);
  scheduler.run_in_pool([rounds] { rounds->run(); }, runtime::Lane::Long);
}

void save_layout_on_pool(runtime::Scheduler& scheduler, const services::Layout& layout) {
  static const char mark = 0;
  change_config_on_pool(
      scheduler, "layout.json", [layout] { return services::try_save_layout(layout); }, &mark);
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

}  // namespace quenlith::ui
