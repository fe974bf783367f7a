// Tasks on the virtual clock: background jobs, sleeps, polling, nesting,
// streamed callbacks, and what happens when the owner goes away.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/runtime.h"
#include "runtime/testing/test_app.h"

namespace {

using namespace quenlith::runtime;
using quenlith::testing::TestApp;
using quenlith::testing::VirtualScheduler;

using Log = Signal<std::vector<std::string>>;

// Appends through update rather than peek, so any code watching the log sees each new line as it
// lands.
void note(const Log& log, std::string line) {
  log.update([&](auto& v) { v.push_back(std::move(line)); });
}

// Notes when the coroutine frame holding it is destroyed.
struct FrameGuard {
  // Built from a copy of the caller's log, yet the tests read its writes through the original, so
  // copies of a Log share one list.
  Log log;
  ~FrameGuard() {
    log.update([](auto& v) { v.push_back("frame gone"); });
  }
};

struct WorkerProps {
  Log log;
  std::shared_ptr<bool> job_ran;
  bool operator==(const WorkerProps&) const = default;
};

Element Worker(const WorkerProps& p) {
  // Captures the log and flag by value instead of p, so the task body never refers to the props
  // object it was built from.
  use_task([log = p.log, job_ran = p.job_ran]() -> Task<> {
    FrameGuard guard{log};
    note(log, "started");
    auto job = [job_ran] {
      *job_ran = true;
      return 42;
    };
    // The job does not run here: it sits in the scheduler as a pending job, and the task resumes
    // with 42 only when the test runs that job.
    int v = co_await background(job);
    note(log, "got " + std::to_string(v));
    co_await sleep(Millis(120));
    note(log, "slept");
  });
  return h("div", {cls("worker")});
}

struct HostProps {
  Signal<bool> show;
  Log log;
  std::shared_ptr<bool> job_ran;
  bool operator==(const HostProps&) const = default;
};

Element Host(const HostProps& p) {
  // Worker exists only while show is true, so setting show to false and settling unmounts it and
  // drops its task.
  return h("div", {}, p.show.get() ? component(Worker, WorkerProps{p.log, p.job_ran}) : Element{});
}

TEST(Tasks, ATaskDroppedWithItsComponentNeverWritesAgain) {
  enum class Unmount { Never, DuringJob, DuringSleep };
  struct Case {
    Unmount when;
    std::vector<std::string> log;
  };
  // Unmounting during the job drops the task before "got 42", and unmounting during the sleep
  // drops it before "slept"; "frame gone" is always last because FrameGuard is destroyed with the
  // task frame, whether the task finished or was dropped.
  const Case cases[] = {
      {Unmount::Never, {"started", "got 42", "slept", "frame gone"}},
      {Unmount::DuringJob, {"started", "frame gone"}},
      {Unmount::DuringSleep, {"started", "got 42", "frame gone"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.when));
    Signal<bool> show(true);
    Log log;
    auto job_ran = std::make_shared<bool>(false);
    TestApp app(component(Host, HostProps{show, log, job_ran}));
    // Mounting runs the task at once up to its first co_await, so "started" is already written and
    // the job is only queued.
    EXPECT_EQ(log.peek(), std::vector<std::string>{"started"});
    // The single pending job is the background call, which run_next_job below runs.
    ASSERT_EQ(app.scheduler().pending_jobs(), 1u);

    if (c.when == Unmount::DuringJob) {
      show.set(false);
      app.settle();
    }
    app.scheduler().run_next_job();
    EXPECT_TRUE(*job_ran);  // a job that started finishes either way
    if (c.when == Unmount::DuringSleep) {
      show.set(false);
      app.settle();
    }
    // 1000 ms is well past the 120 ms sleep, so a task that is still mounted wakes and writes
    // "slept".
    app.advance(Millis(1000));
    EXPECT_EQ(log.peek(), c.log);
    // A dropped task leaves no timer behind, and neither does a finished one.
    EXPECT_EQ(app.scheduler().pending_timers(), 0u);
  }
}

struct PollProps {
  Signal<int> decision;  // 0 none yet
  Log log;
  bool operator==(const PollProps&) const = default;
};

// Looks for a decision right away, then every 120 ms.
Task<int> wait_for_decision(Signal<int> decision, Log log) {
  // The check comes before the first sleep, so the first look happens at mount with no wait.
  while (decision.peek() == 0) {
    note(log, "look");
    co_await sleep(Millis(120));
  }
  co_return decision.peek();
}

Element Poller(const PollProps& p) {
  use_task([p]() -> Task<> {
    int d = co_await wait_for_decision(p.decision, p.log);
    note(p.log, "decided " + std::to_string(d));
  });
  return Element{};
}

TEST(Tasks, APollLooksRightAwayThenEvery120MillisecondsUntilTheDecision) {
  Signal<int> decision(0);
  Log log;
  TestApp app(component(Poller, PollProps{decision, log}));
  EXPECT_EQ(log.peek().size(), 1u);
  app.advance(Millis(119));
  EXPECT_EQ(log.peek().size(), 1u);
  app.advance(Millis(1));
  EXPECT_EQ(log.peek().size(), 2u);
  app.advance(Millis(240));
  // Looks at 0, 120, 240 and 360 ms give four lines in all.
  EXPECT_EQ(log.peek().size(), 4u);
  decision.set(7);
  // The decision is set at 360 ms, but the task sleeps until 480, so at 479 the last line is still
  // a look.
  app.advance(Millis(119));
  EXPECT_EQ(log.peek().back(), "look");
  app.advance(Millis(1));
  // At 480 the loop sees 7, stops looking and returns it, so exactly four looks come before
  // "decided 7".
  EXPECT_EQ(log.peek(), (std::vector<std::string>{"look", "look", "look", "look", "decided 7"}));
  app.advance(Millis(1000));
  EXPECT_EQ(log.peek().size(), 5u);
}

struct ClickSpawnProps {
  Log log;
  bool operator==(const ClickSpawnProps&) const = default;
};

Task<std::string> risky(bool fail) {
  auto job = [fail]() -> std::string {
    if (fail) throw std::runtime_error("disk on fire");
    return "fine";
  };
  // An exception thrown by the job is rethrown at this co_await, so risky's caller can catch it.
  co_return co_await background(job);
}

Element Spawner(const ClickSpawnProps& p) {
  Spawn spawn = use_spawn();
  auto log = p.log;
  return h("button", {on_click([spawn, log] {
             // The handler returns at once; the spawned task does the awaiting, one call with fail
             // false and one with fail true.
             spawn([log]() -> Task<> {
               for (bool fail : {false, true}) {
                 try {
                   note(log, co_await risky(fail));
                 } catch (const std::runtime_error& e) {
                   note(log, std::string("caught ") + e.what());
                 }
               }
             });
           })},
           "go");
}

TEST(Tasks, HandlersSpawnTasksAndAJobsExceptionReachesTheAwaitingTask) {
  Log log;
  TestApp app(component(Spawner, ClickSpawnProps{log}));
  // Inline jobs run as soon as they are awaited, so the whole task, both calls included, finishes
  // inside the click.
  app.scheduler().set_inline_jobs(true);
  app.click(app.get("button"));
  EXPECT_EQ(log.peek(), (std::vector<std::string>{"fine", "caught disk on fire"}));
}

TEST(Tasks, AnExceptionThatEscapesATaskIsNotSwallowed) {
  VirtualScheduler scheduler;
  quenlith::testing::FakeWindow window;
  Root root(window, scheduler, h("div"));
  root.spawner()([]() -> Task<> {
    co_await sleep(Millis(5));
    throw std::logic_error("bug");
  });
  // Runs the spawned task up to its 5 ms sleep; the throw has not happened yet.
  scheduler.run_ready();
  // The error escapes from the advance call that wakes the task.
  EXPECT_THROW(scheduler.advance(Millis(5)), std::logic_error);
}

TEST(Tasks, RootTasksAreDroppedWithTheRootAndASpawnKeptLaterDoesNothing) {
  VirtualScheduler scheduler;
  quenlith::testing::FakeWindow window;
  Log log;
  auto root = std::make_unique<Root>(window, scheduler, h("div"));
  Spawn spawn = root->spawner();
  spawn([log]() -> Task<> {
    FrameGuard guard{log};
    co_await sleep(Millis(10));
    note(log, "woke");
  });
  scheduler.run_ready();
  // Destroying the root destroys the suspended frame, so FrameGuard writes its line now, and
  // "woke" is never written.
  root.reset();
  EXPECT_EQ(log.peek(), std::vector<std::string>{"frame gone"});
  // The Spawn kept from the dead root accepts the task but never runs it.
  spawn([log]() -> Task<> {
    note(log, "never");
    co_return;
  });
  scheduler.advance(Millis(100));
  EXPECT_EQ(log.peek(), std::vector<std::string>{"frame gone"});
}

struct StreamProps {
  Signal<bool> keep;
  Log lines;
  std::shared_ptr<int> sent;
  bool operator==(const StreamProps&) const = default;
};

Element Streamer(const StreamProps& p) {
  use_task([lines = p.lines, sent = p.sent]() -> Task<> {
    // on_line may be called from any thread; each call is queued for the UI side, and calls made
    // after the owner is gone write nothing.
    auto on_line = post_to_ui([lines](std::string line) { note(lines, std::move(line)); });
    auto job = [on_line, sent] {
      // A command's reader thread, calling back line by line.
      std::thread reader([&] {
        for (int i = 0; i < 500; ++i) {
          on_line("line " + std::to_string(i));
          ++*sent;
        }
      });
      reader.join();
    };
    co_await background(job);
    note(lines, "done");
  });
  return Element{};
}

Element StreamHost(const StreamProps& p) {
  return p.keep.get() ? component(Streamer, p) : Element{};
}

TEST(Tasks, LinesPostedFromAnotherThreadArriveInOrderAndStopWithTheOwner) {
  for (bool keep : {true, false}) {
    SCOPED_TRACE(keep ? "owner stays" : "owner goes");
    Signal<bool> show(true);
    Log lines;
    auto sent = std::make_shared<int>(0);
    TestApp app(component(StreamHost, StreamProps{show, lines, sent}));
    if (!keep) {
      show.set(false);
      app.settle();
    }
    // The job runs even after the owner is gone, which is why sent reaches 500 in both cases.
    app.scheduler().run_all_jobs();
    EXPECT_EQ(*sent, 500);
    if (!keep) {
      EXPECT_TRUE(lines.peek().empty());
      continue;
    }
    // Five hundred lines, in the order sent, then "done".
    ASSERT_EQ(lines.peek().size(), 501u);
    for (int i = 0; i < 500; ++i) EXPECT_EQ(lines.peek()[i], "line " + std::to_string(i));
    EXPECT_EQ(lines.peek().back(), "done");
  }
}

struct PacedProps {
  Signal<bool> keep;
  std::shared_ptr<std::function<void()>> call;  // what a producer calls
  std::shared_ptr<int> runs;
  bool operator==(const PacedProps&) const = default;
};

Element Paced(const PacedProps& p) {
  use_task([call = p.call, runs = p.runs]() -> Task<> {
    *call = paced_post_to_ui(Millis(50), [runs] { ++*runs; });
    co_await sleep(Millis(1000000));  // stays while the component does
  });
  return Element{};
}

Element PacedHost(const PacedProps& p) { return p.keep.get() ? component(Paced, p) : Element{}; }

TEST(Tasks, PacedCallsRunAtOnceThenAtMostOncePerInterval) {
  Signal<bool> keep(true);
  auto call = std::make_shared<std::function<void()>>();
  auto runs = std::make_shared<int>(0);
  TestApp app(component(PacedHost, PacedProps{keep, call, runs}));
  app.settle();
  ASSERT_TRUE(*call);

  // The first calls run on the next turn, as one.
  for (int i = 0; i < 3; ++i) (*call)();
  app.settle();
  // Three calls made in the same turn run once.
  EXPECT_EQ(*runs, 1);
  // Calls within the interval wait for its end, and run once there.
  (*call)();
  (*call)();
  app.settle();
  app.advance(Millis(49));
  EXPECT_EQ(*runs, 1);
  app.advance(Millis(1));
  // The two calls made at 0 ms wait for the interval to end and run once, at 50 ms.
  EXPECT_EQ(*runs, 2);
  // A quiet interval: the next call runs at once again.
  app.advance(Millis(50));
  EXPECT_EQ(*runs, 2);
  (*call)();
  app.settle();
  // Nothing ran between 50 and 100 ms, so the call at 100 ms runs on the next turn without
  // waiting.
  EXPECT_EQ(*runs, 3);

  // Once the owner is gone, calls do nothing.
  app.advance(Millis(50));
  keep.set(false);
  app.settle();
  (*call)();
  app.settle();
  app.advance(Millis(100));
  // After unmounting, the stored callable stays callable but never increments runs again.
  EXPECT_EQ(*runs, 3);
}

}  // namespace
