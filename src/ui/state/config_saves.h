#pragma once

// Saves of the configuration files that a window hands to the pool. They
// run to their end even when the window that asked has closed, so the last
// edit is never lost; a reader that must see them (the flows reloaded once
// the flow editor closes, a run's settings) awaits them in its task, and
// quitting waits for them too, for a while. What this holds is the
// process's.

#include <atomic>
#include <chrono>
#include <coroutine>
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
// changed and why it is not in the file (a file whose last save failed says
// why; one still waiting says so). A save that landed after one that failed
// carried what the window still shows of that file.
std::string unsaved_changes_report();

// Calls `then` once every save of `file` asked for before it was called has
// ended: at once when none is under way, else on the thread that ends the
// last of them. Nothing waits meanwhile.
void when_config_saves_end(const std::string& file, std::function<void()> then);

// Inside a task: `co_await config_saves_ended(file)` resumes it once every
// save of `file` asked for before has ended. No worker waits for them (a
// save may wait on another copy's lock).
class ConfigSavesEnded {
 public:
  explicit ConfigSavesEnded(std::string file) : file_(std::move(file)) {}
  bool await_ready() const noexcept { return false; }
  template <class P>
  void await_suspend(std::coroutine_handle<P> h) {
    // A task dropped meanwhile is not resumed.
    std::weak_ptr<runtime::detail::TaskLife> life = h.promise().life;
    std::coroutine_handle<> at = h;
    when_config_saves_end(file_, [life, at] {
      if (std::shared_ptr<runtime::detail::TaskLife> l = life.lock()) {
        l->scheduler->post([l, at] { runtime::detail::resume_task(l, at); });
      }
    });
  }
  void await_resume() const noexcept {}

 private:
  std::string file_;
};
inline ConfigSavesEnded config_saves_ended(std::string file) {
  return ConfigSavesEnded(std::move(file));
}

// The saves below run on the pool's long lane: one that waits on a lock
// another copy holds must not keep a worker from the window's other work.
// The changes to one file are made in rounds, one round at a time, in the
// order they were handed over, whatever window asked: a round makes every
// change waiting when it starts, on one worker, and waits for the file's
// lock once (when that wait fails, each change of the round fails at once,
// saying so). So a file has at most one round under way and one waiting.

// Saves layout.json: each save holds both widths, so a save asked for while
// an earlier one waits takes its place.
void save_layout_on_pool(runtime::Scheduler& scheduler, const services::Layout& layout);

// Hands `work` (a change to the configuration file `file`, which says
// whether it reached the file) to the pool. It runs to its end even when
// its window has closed. `whole`, when given, marks a change that carries
// every earlier one with the same mark: it takes the place of the last
// change waiting when that one has the same mark.
void change_config_on_pool(runtime::Scheduler& scheduler, const std::string& file,
                           std::function<Result<void>()> work, const void* whole = nullptr);

// Reads layout.json on the pool into `layout` and the two widths it seeds,
// unless a drag has moved them from the seeded values meanwhile.
runtime::Task<> read_layout(runtime::Signal<services::Layout> layout, runtime::Signal<double> left,
                            runtime::Signal<double> right);

// How long quitting waits for saves under way: a save that waits on a lock
// another copy of the application holds (a hung network home, say) must
// not keep the process alive. What it leaves unsaved, it says.
inline constexpr std::chrono::seconds kQuitWaitsForSaves{10};

}  // namespace quenlith::ui
