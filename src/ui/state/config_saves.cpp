#include "ui/state/config_saves.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "base/text.h"

namespace quenlith::ui {

namespace {

// The saves asked for and not yet ended, by the order they were asked in,
// with the file each changes; and the files whose changes did not all
// reach them, with why.
struct UnderWay {
  std::mutex mutex;
  std::condition_variable ended;
  std::uint64_t asked = 0;
  std::map<std::uint64_t, std::string> open;
  std::map<std::string, std::string> unsaved;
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
  std::lock_guard lock(u.mutex);
  u.open.erase(id_);
  if (!saved) u.unsaved[file_] = why.empty() ? "its save did not run" : std::move(why);
  u.ended.notify_all();
}

bool config_saves_under_way() {
  UnderWay& u = under_way();
  std::lock_guard lock(u.mutex);
  return !u.open.empty();
}

std::string unsaved_changes_report() {
  UnderWay& u = under_way();
  std::lock_guard lock(u.mutex);
  std::map<std::string, std::string> lines = u.unsaved;
  for (const auto& [id, file] : u.open) {
    lines.emplace(file, base::format("still waiting to be saved to {}",
                                     (services::config_dir() / file).string()));
  }
  if (lines.empty()) return {};
  std::string report = "Quenlith quit before these changes were saved:\n";
  for (const auto& [file, why] : lines) report += base::format("  {}: {}\n", change_in(file), why);
  return report;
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
  auto under_way = std::make_shared<ConfigSaveUnderWay>("layout.json");
  scheduler.run_in_pool(
      [under_way] {
        std::lock_guard serial(latest.serial);
        std::optional<services::Layout> next;
        {
          std::lock_guard lock(latest.mutex);
          next.swap(latest.layout);
        }
        // An earlier job made this one's save.
        if (!next) return under_way->end();
        Result<void> saved = services::try_save_layout(*next);
        if (saved.ok()) {
          // Each save holds every width: the one that worked has them all.
          UnderWay& u = ::quenlith::ui::under_way();
          std::lock_guard lock(u.mutex);
          u.unsaved.erase("layout.json");
        }
        under_way->end(saved.ok(), saved.ok() ? std::string() : saved.error());
      },
      runtime::Lane::Long);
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
  std::function<Result<void>()> work;
  ConfigSaveUnderWay under_way;
  bool taken = false;

  Turn(Line* l, std::uint64_t s, const std::string& file, std::function<Result<void>()> w)
      : line(l), seq(s), work(std::move(w)), under_way(file) {}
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
    const Result<void> saved = work();
    taken = true;
    {
      std::lock_guard lock(line->mutex);
      line->pass(seq);
    }
    under_way.end(saved.ok(), saved.ok() ? std::string() : saved.error());
  }
};

}  // namespace

void change_config_on_pool(runtime::Scheduler& scheduler, const std::string& file,
                           std::function<Result<void>()> work) {
  Line& line = line_of(file);
  std::uint64_t seq = 0;
  {
    std::lock_guard lock(line.mutex);
    seq = line.handed++;
  }
  auto turn = std::make_shared<Turn>(&line, seq, file, std::move(work));
  scheduler.run_in_pool([turn] { turn->take(); }, runtime::Lane::Long);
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

void wait_for_config_saves(const std::string& file) {
  // Only the saves asked for before: a save asked for later never keeps it
  // waiting.
  UnderWay& u = under_way();
  std::unique_lock lock(u.mutex);
  const std::uint64_t before = u.asked;
  u.ended.wait(lock, [&] {
    return std::none_of(u.open.begin(), u.open.lower_bound(before),
                        [&](const auto& save) { return save.second == file; });
  });
}

}  // namespace quenlith::ui
