#pragma once

// Where the runtime's work runs: the one interface thread, a pool of workers,
// and timers. The desktop build implements it on the Qt event loop; tests use
// testing::VirtualScheduler, whose clock only moves when the test says so.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

namespace quenlith::runtime {

using Millis = std::chrono::milliseconds;

// Which workers a background job runs on. Repository probes come in bursts
// (every repository of a folder at once) and wait on forge tools that may
// hang; they have workers of their own, so a run's step, a fix or a dialog
// never queues behind them. A run's step and a fix wait on commands that may
// never end (a dev server, `tail -f`, a hung ssh): each runs on a thread of
// its own for as long as it waits, so no number of them holds a worker that
// another job needs.
enum class Lane : unsigned char { Work, Probe, Long };

// Whom a job of a shared lane is for. Jobs of one party run in the order
// given and parties take turns, so a window's round of probes never waits
// behind the whole of another's; an urgent job (the probe that refreshes a
// row after a run) goes ahead of every party's waiting jobs.
struct Party {
  std::uint64_t id = 0;
  bool urgent = false;
  bool operator==(const Party&) const = default;
};

// A new party's id, for a round of probes. Any thread.
inline std::uint64_t new_party_id() {
  static std::atomic<std::uint64_t> next{1};
  return next++;
}

class Scheduler {
 public:
  virtual ~Scheduler() = default;

  // Runs `fn` on the interface thread on a later turn of its loop. Callable
  // from any thread; calls made from one thread run in the order they were
  // made (streamed output lines rely on this).
  virtual void post(std::function<void()> fn) = 0;

  // Runs `job` on a worker thread of `lane`. Callable from any thread.
  virtual void run_in_pool(std::function<void()> job, Lane lane) = 0;
  // The same for `party`, where the lane takes turns between parties.
  virtual void run_in_pool(std::function<void()> job, Lane lane, Party party) {
    run_in_pool(std::move(job), lane);
  }

  // Runs `fn` on the interface thread once `delay` has passed. Called on the
  // interface thread.
  virtual void post_after(Millis delay, std::function<void()> fn) = 0;

  // Whether a job given to `lane` now would wait for a worker to come free.
  // Called on the interface thread.
  virtual bool lane_is_full(Lane) const { return false; }

  // The least time between two render passes of a window: what changes
  // within one frame (a burst of probe results) reaches the page as one patch
  // list, so the page's work follows its frames, not the events. 0 renders
  // on the next turn of the loop after each change.
  virtual Millis frame() const { return Millis(0); }
};

}  // namespace quenlith::runtime
