#pragma once

// Saves of the configuration files that a window hands to the pool. They
// run to their end even when the window that asked has closed, so the last
// edit is never lost; a reader that must see them (the flows reloaded once
// the flow editor closes) waits for them on a worker, and quitting waits
// for them too, for a while. What this holds is the process's.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "runtime/scheduler.h"
#include "runtime/signal.h"
#include "runtime/task.h"
#include "services/store.h"

namespace quenlith::ui {

// Held by a save of the configuration file `file` from the moment it is
// asked for until it has ended, or until its job was dropped without
// running (then it counts as not saved).
class ConfigSaveUnderWay {
 public:
  explicit ConfigSaveUnderWay(std::string file);
  ~ConfigSaveUnderWay() { end(false); }
  // The save has ended, and whether the change reached the file (any
  // thread; the first call counts).
  void end(bool saved = true, std::string why = {});
  ConfigSaveUnderWay(const ConfigSaveUnderWay&) = delete;
  ConfigSaveUnderWay& operator=(const ConfigSaveUnderWay&) = delete;

 private:
  std::string file_;
  std::uint64_t id_ = 0;
  std::atomic<bool> ended_{false};
};

// Whether any save is asked for and not yet ended (any thread).
bool config_saves_under_way();

// What a quit now would leave unsaved, for the user: empty when every
// change asked for has reached its file. Else "Quenlith quit before these
// changes were saved:" and a line for each file, naming what the user
// changed and why it is not in the file (a save that failed says why; one
// still waiting says so).
std::string unsaved_changes_report();

// On a worker only: returns once every save of `file` asked for before it
// was called has ended. A save waits on its lock for a bounded time, so
// this does too.
void wait_for_config_saves(const std::string& file);

// The saves below run on the pool's long lane: one that waits on a lock
// another copy holds must not keep a worker from the window's other work.

// Saves layout.json on the pool: a file that holds a large member the store
// keeps would hold the window up. Saves asked for while an earlier one
// waits are made as one, with the latest widths.
void save_layout_on_pool(runtime::Scheduler& scheduler, const services::Layout& layout);

// Hands `work` (a change to the configuration file `file`, which says
// whether it reached the file) to the pool, where the changes to one file
// are made one at a time, in the order they were handed over, whatever
// window asked. It runs to its end even when its window has closed.
void change_config_on_pool(runtime::Scheduler& scheduler, const std::string& file,
                           std::function<Result<void>()> work);

// Reads layout.json on the pool into `layout` and the two widths it seeds,
// unless a drag has moved them from the seeded values meanwhile.
runtime::Task<> read_layout(runtime::Signal<services::Layout> layout, runtime::Signal<double> left,
                            runtime::Signal<double> right);

// How long quitting waits for saves under way: a save that waits on a lock
// another copy of the application holds (a hung network home, say) must
// not keep the process alive. What it leaves unsaved, it says.
inline constexpr std::chrono::seconds kQuitWaitsForSaves{10};

}  // namespace quenlith::ui
