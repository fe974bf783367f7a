#pragma once

// Tasks: C++20 coroutines that run on the interface thread.
//
//   Task<> probe_all(Signal<std::map<std::string, Status>> statuses, std::vector<std::string>
//   repos) {
//     for (const auto& repo : repos) {
//       Status s = co_await background([repo] { return probe(repo); });  // on a worker
//       statuses.update([&](auto& m) { m[repo] = s; });                  // back on the interface
//       thread co_await sleep(Millis(120));
//     }
//   }
//
// A task belongs to an owner: a component (use_task / use_spawn) or a Root.
// When the owner goes, its tasks are dropped: they are never resumed again, a
// background job still running finishes on its worker and its result is thrown
// away, a pending sleep never fires. Nothing is killed.
//
// A Task<T> awaited by another task (`co_await drive_run(...)`) runs as part of
// it and shares its owner. Tasks start suspended; a spawned task starts on a
// later turn of the loop, never inside the render or handler that spawned it.
//
// An exception that escapes fn in background(fn) is rethrown at the co_await;
// one that escapes a spawned task is rethrown from the scheduler's loop (the
// program ends), as for any function that must not throw.

#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "runtime/scheduler.h"

namespace quenlith::runtime {

template <class T = void>
class Task;

namespace detail {

class TaskOwner;

// Shared by every frame of one spawned task and by the callbacks that will
// resume it; `dropped` is read and written on the interface thread only.
struct TaskLife {
  Scheduler* scheduler = nullptr;
  TaskOwner* owner = nullptr;
  std::coroutine_handle<> top;
  bool dropped = false;
  std::exception_ptr error;
};

// The task being resumed on this thread; ends the program with a message when
// called outside a task (`what` names the caller).
const std::shared_ptr<TaskLife>& require_task_life(const char* what);

// Resumes `h` as part of the task `life` unless the task was dropped.
void resume_task(const std::shared_ptr<TaskLife>& life, std::coroutine_handle<> h);

struct PromiseBase {
  std::shared_ptr<TaskLife> life;
  std::coroutine_handle<> continuation;
  std::exception_ptr error;

  std::suspend_always initial_suspend() noexcept { return {}; }
  void unhandled_exception() noexcept { error = std::current_exception(); }

  struct FinalAwaiter {
    bool await_ready() const noexcept { return false; }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
      PromiseBase& p = h.promise();
      if (p.continuation) return p.continuation;
      if (p.error && p.life) p.life->error = p.error;
      return std::noop_coroutine();
    }
    void await_resume() const noexcept {}
  };
  FinalAwaiter final_suspend() noexcept { return {}; }
};

template <class T>
struct ValuePromise : PromiseBase {
  std::optional<T> value;
  template <class U>
  void return_value(U&& v) {
    value.emplace(std::forward<U>(v));
  }
  T take() {
    if (error) std::rethrow_exception(error);
    return std::move(*value);
  }
};

template <>
struct ValuePromise<void> : PromiseBase {
  void return_void() {}
  void take() {
    if (error) std::rethrow_exception(error);
  }
};

// Holds the spawned tasks of one owner; dropping it drops them.
class TaskOwner {
 public:
  explicit TaskOwner(Scheduler& scheduler);
  ~TaskOwner();
  TaskOwner(const TaskOwner&) = delete;
  TaskOwner& operator=(const TaskOwner&) = delete;

  void spawn(Task<void> task);
  void finished(TaskLife* life);  // called by resume_task when a task ends
  std::size_t running() const { return tasks_.size(); }
  Scheduler& scheduler() const { return *scheduler_; }

 private:
  struct Entry;
  Scheduler* scheduler_;
  // By the task's life: a folder's probes end one by one, each found at once.
  std::unordered_map<TaskLife*, std::unique_ptr<Entry>> tasks_;
};

}  // namespace detail

template <class T>
class [[nodiscard]] Task {
 public:
  struct promise_type : detail::ValuePromise<T> {
    Task get_return_object() {
      return Task(std::coroutine_handle<promise_type>::from_promise(*this));
    }
  };

  Task() = default;
  Task(Task&& o) noexcept : h_(std::exchange(o.h_, {})) {}
  Task& operator=(Task&& o) noexcept {
    if (this != &o) {
      if (h_) h_.destroy();
      h_ = std::exchange(o.h_, {});
    }
    return *this;
  }
  ~Task() {
    if (h_) h_.destroy();
  }

  // Awaiting a task runs it inside the awaiting one.
  bool await_ready() const noexcept { return false; }
  template <class P>
  std::coroutine_handle<> await_suspend(std::coroutine_handle<P> parent) noexcept {
    h_.promise().life = parent.promise().life;
    h_.promise().continuation = parent;
    return h_;
  }
  T await_resume() { return h_.promise().take(); }

 private:
  friend class detail::TaskOwner;
  explicit Task(std::coroutine_handle<promise_type> h) : h_(h) {}
  std::coroutine_handle<promise_type> h_;
};

namespace detail {

template <class R>
struct JobState {
  std::optional<R> value;
  std::exception_ptr error;
  R take() {
    if (error) std::rethrow_exception(error);
    return std::move(*value);
  }
};
template <>
struct JobState<void> {
  std::exception_ptr error;
  void take() {
    if (error) std::rethrow_exception(error);
  }
};

template <class F>
class BackgroundAwaiter {
 public:
  using R = std::invoke_result_t<F&>;
  BackgroundAwaiter(F fn, Lane lane, std::optional<Party> party = std::nullopt)
      : fn_(std::make_shared<F>(std::move(fn))), lane_(lane), party_(party) {}

  bool await_ready() const noexcept { return false; }
  template <class P>
  void await_suspend(std::coroutine_handle<P> h) {
    std::shared_ptr<TaskLife> life = h.promise().life;
    std::coroutine_handle<> resume_at = h;
    auto state = state_;
    auto fn = fn_;
    auto job = [life, resume_at, state, fn]() {
      try {
        if constexpr (std::is_void_v<R>) {
          (*fn)();
        } else {
          state->value.emplace((*fn)());
        }
      } catch (...) {
        state->error = std::current_exception();
      }
      life->scheduler->post([life, resume_at] { resume_task(life, resume_at); });
    };
    if (party_) {
      life->scheduler->run_in_pool(std::move(job), lane_, *party_);
    } else {
      life->scheduler->run_in_pool(std::move(job), lane_);
    }
  }
  R await_resume() { return state_->take(); }

 private:
  std::shared_ptr<F> fn_;
  Lane lane_;
  std::optional<Party> party_;
  std::shared_ptr<JobState<R>> state_ = std::make_shared<JobState<R>>();
};

struct SleepAwaiter {
  Millis delay;
  bool await_ready() const noexcept { return false; }
  template <class P>
  void await_suspend(std::coroutine_handle<P> h) {
    std::shared_ptr<TaskLife> life = h.promise().life;
    std::coroutine_handle<> resume_at = h;
    life->scheduler->post_after(delay, [life, resume_at] { resume_task(life, resume_at); });
  }
  void await_resume() const noexcept {}
};

}  // namespace detail

// Runs `fn` on a worker thread and resumes the task on the interface thread
// with its result. `fn` must not touch reactive state. It is copied.
//
// Name the job before awaiting it:
//
//   auto job = [repo] { return probe(repo); };
//   auto status = co_await background(job);
//
// g++ 12 miscompiles a capturing lambda written inside a co_await operand (it
// destroys an object it never built, or builds the captures apart from the
// closure), so a function object given as a temporary does not compile here.
// Repository probes pass Lane::Probe.
template <class F>
detail::BackgroundAwaiter<std::decay_t<F>> background(F&& fn, Lane lane = Lane::Work) {
  static_assert(std::is_lvalue_reference_v<F> || !std::is_class_v<std::remove_reference_t<F>>,
                "name the job first: auto job = [..] {..}; co_await background(job);");
  return detail::BackgroundAwaiter<std::decay_t<F>>(fn, lane);
}

// The same on a lane shared fairly, for `party`.
template <class F>
detail::BackgroundAwaiter<std::decay_t<F>> background(F&& fn, Lane lane, Party party) {
  static_assert(std::is_lvalue_reference_v<F> || !std::is_class_v<std::remove_reference_t<F>>,
                "name the job first: auto job = [..] {..}; co_await background(job);");
  return detail::BackgroundAwaiter<std::decay_t<F>>(fn, lane, party);
}

// Inside a task: whether a job given to `lane` now would wait for a worker.
inline bool lane_is_full(Lane lane) {
  return detail::require_task_life("lane_is_full")->scheduler->lane_is_full(lane);
}

// Inside a task: its scheduler, for work handed to the pool that must run to
// its end whatever becomes of the task (a save).
inline Scheduler& task_scheduler() {
  return *detail::require_task_life("task_scheduler")->scheduler;
}

// Resumes the task on the interface thread once `delay` has passed.
inline detail::SleepAwaiter sleep(Millis delay) { return detail::SleepAwaiter{delay}; }

// Inside a task: wraps `fn` into a callable that any thread may call; each
// call runs `fn` with copies of its arguments on the interface thread, in the
// order of the calls, and is dropped once the task is gone. Meant for the
// line callbacks of commands that a background job runs.
template <class F>
auto post_to_ui(F fn) {
  std::shared_ptr<detail::TaskLife> life = detail::require_task_life("post_to_ui");
  auto shared_fn = std::make_shared<F>(std::move(fn));
  return [life, shared_fn](auto... args) {
    life->scheduler->post([life, shared_fn, args...]() mutable {
      if (!life->dropped) (*shared_fn)(std::move(args)...);
    });
  };
}

namespace detail {
struct Pacing {
  std::mutex mu;
  bool queued = false;   // a call waits for its run
  bool cooling = false;  // a run happened less than an interval ago
};
}  // namespace detail

// Inside a task: like post_to_ui for a callable without arguments that
// drains what producers left for it. The first call runs `fn` on a later
// turn; calls made within `interval` of a run are gathered into one run at the
// interval's end. A producer that calls it for every item thus costs the
// interface at most one run per interval. Dropped once the task is gone.
template <class F>
auto paced_post_to_ui(Millis interval, F fn) {
  std::shared_ptr<detail::TaskLife> life = detail::require_task_life("paced_post_to_ui");
  auto pacing = std::make_shared<detail::Pacing>();
  auto run = std::make_shared<std::function<void()>>();
  // `run` refers to itself through a weak pointer, so the timer it sets does
  // not keep it alive in a cycle.
  *run = [life, pacing, interval, fn = std::move(fn),
          self = std::weak_ptr<std::function<void()>>(run)]() mutable {
    if (life->dropped) return;
    {
      std::lock_guard lock(pacing->mu);
      pacing->queued = false;
      pacing->cooling = true;
    }
    fn();
    life->scheduler->post_after(interval, [life, pacing, again = self.lock()] {
      if (life->dropped) return;
      bool queued = false;
      {
        std::lock_guard lock(pacing->mu);
        pacing->cooling = false;
        queued = pacing->queued;
      }
      if (queued && again) (*again)();
    });
  };
  return [life, pacing, run] {
    {
      std::lock_guard lock(pacing->mu);
      if (pacing->queued) return;
      pacing->queued = true;
      if (pacing->cooling) return;  // the interval's end runs it
    }
    life->scheduler->post([run] { (*run)(); });
  };
}

}  // namespace quenlith::runtime
