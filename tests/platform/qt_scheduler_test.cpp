// The Qt scheduler's pools: probes have workers of their own, and a job
// stuck on a child that never exits does not keep the application alive.

#include "platform/qt_scheduler.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QTimer>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quenlith::platform {
namespace {

using namespace std::chrono_literals;
using runtime::Lane;

// As the application's main does once its last window has closed, in a
// forked child: a short event loop with the jobs `start` gives, then
// exit_if_stuck. Exits with 100 when nothing was stuck.
[[noreturn]] void end_like_the_application(const std::function<void(QtScheduler&)>& start,
                                           const std::function<bool()>& must_finish) {
  {
    int argc = 1;
    char name[] = "app";
    char* argv[] = {name, nullptr};
    QCoreApplication qapp(argc, argv);
    QtScheduler scheduler;
    start(scheduler);
    QTimer::singleShot(100, &qapp, &QCoreApplication::quit);
    scheduler.exit_if_stuck(qapp.exec(), must_finish);
  }
  ::_exit(100);
}

// The tests that fork come first: the others leave pool threads behind.
TEST(QtScheduler, TheApplicationEndsPromptlyWhileAJobWaitsOnAChildThatNeverExits) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const auto start = std::chrono::steady_clock::now();
  const pid_t app = ::fork();
  ASSERT_GE(app, 0);
  if (app == 0) {
    end_like_the_application(
        [out = fds[1]](QtScheduler& scheduler) {
          scheduler.run_in_pool(
              [out] {
                const pid_t child = ::fork();
                if (child == 0) {
                  ::execlp("sleep", "sleep", "1000", static_cast<char*>(nullptr));
                  ::_exit(127);
                }
                (void)!::write(out, &child, sizeof child);
                int status = 0;
                ::waitpid(child, &status, 0);
              },
              Lane::Work);
        },
        {});
  }
  ::close(fds[1]);
  pid_t sleeper = -1;
  ASSERT_EQ(::read(fds[0], &sleeper, sizeof sleeper), static_cast<ssize_t>(sizeof sleeper));
  ::close(fds[0]);

  int status = 0;
  pid_t ended = 0;
  while ((ended = ::waitpid(app, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() - start < 2s) {
    std::this_thread::sleep_for(10ms);
  }
  const bool exited = ended == app;
  if (!exited) {
    ::kill(app, SIGKILL);
    ::waitpid(app, &status, 0);
  }
  // The child is left running; it is this test's to end.
  EXPECT_EQ(::kill(sleeper, 0), 0) << "the child was not left running";
  ::kill(sleeper, SIGKILL);
  ASSERT_TRUE(exited) << "still running after 2 s";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A commit under way ends whole: the end of the process waits for it past
// the grace, however long, and then ends as promptly as ever.
TEST(QtScheduler, TheApplicationWaitsForWhatMustFinishThenEndsPromptly) {
  int polls[2];    // the child tells each look at what must finish
  int release[2];  // the test says when it has finished
  ASSERT_EQ(::pipe(polls), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t app = ::fork();
  ASSERT_GE(app, 0);
  if (app == 0) {
    ::close(polls[0]);
    ::close(release[1]);
    ::fcntl(release[0], F_SETFL, O_NONBLOCK);
    bool finished = false;
    end_like_the_application(
        // A job that never ends on its own, as a hung gh would.
        [](QtScheduler& scheduler) { scheduler.run_in_pool([] { ::pause(); }, Lane::Long); },
        [&] {
          (void)!::write(polls[1], "p", 1);
          char c = 0;
          if (!finished) finished = ::read(release[0], &c, 1) == 1;
          return !finished;
        });
  }
  ::close(polls[1]);
  ::close(release[0]);
  // Twenty looks are a second at 50 ms each, well past the 300 ms grace.
  char buf[20];
  std::size_t seen = 0;
  while (seen < sizeof buf) {
    const ssize_t n = ::read(polls[0], buf, sizeof buf - seen);
    ASSERT_GT(n, 0) << "the application ended while something had to finish";
    seen += static_cast<std::size_t>(n);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(app, &status, WNOHANG), 0) << "ended before it was told to";
  ASSERT_EQ(::write(release[1], "r", 1), 1);
  const auto start = std::chrono::steady_clock::now();
  pid_t ended = 0;
  while ((ended = ::waitpid(app, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() - start < 10s) {
    std::this_thread::sleep_for(10ms);
  }
  if (ended != app) {
    ::kill(app, SIGKILL);
    ::waitpid(app, &status, 0);
    FAIL() << "still running 10 s after it was free to end";
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ::close(polls[0]);
  ::close(release[1]);
}

TEST(QtScheduler, AJobOfTheWorkLaneNeverWaitsBehindProbes) {
  // Declared before the scheduler, whose end waits for every job.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> probes_started{0};
  std::promise<void> ran;
  QtScheduler scheduler;
  for (int i = 0; i < 200; ++i) {
    scheduler.run_in_pool(
        [&probes_started, released] {
          ++probes_started;
          released.wait();
        },
        Lane::Probe);
  }
  scheduler.run_in_pool([&ran] { ran.set_value(); }, Lane::Work);
  const bool in_time = ran.get_future().wait_for(5s) == std::future_status::ready;
  EXPECT_LT(probes_started.load(), 200);  // probes were queued when it ran
  release.set_value();
  EXPECT_TRUE(in_time);
}

// The nice value a child started from a job of `lane` runs at, as git
// started by that job would.
int childs_nice_on(QtScheduler& scheduler, Lane lane) {
  std::promise<int> seen;
  scheduler.run_in_pool(
      [&seen] {
        const pid_t child = ::fork();
        if (child == 0) {
          errno = 0;
          const int nice = ::getpriority(PRIO_PROCESS, 0);
          ::_exit(errno == 0 ? nice + 20 : 255);  // 0..39: an exit status holds no sign
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        seen.set_value(WIFEXITED(status) ? WEXITSTATUS(status) - 20 : 1000);
      },
      lane);
  return seen.get_future().get();
}

TEST(QtScheduler, ProbesAndTheirChildrenGiveWayToTheWindow) {
  errno = 0;
  const int ours = ::getpriority(PRIO_PROCESS, 0);
  ASSERT_EQ(errno, 0);
  if (ours >= 10) GTEST_SKIP() << "this test already runs at nice " << ours;
  QtScheduler scheduler;
  EXPECT_EQ(childs_nice_on(scheduler, Lane::Work), ours);
  EXPECT_EQ(childs_nice_on(scheduler, Lane::Long), ours);
  EXPECT_EQ(childs_nice_on(scheduler, Lane::Probe), 10);
  // The interface thread keeps its own.
  EXPECT_EQ(::getpriority(PRIO_PROCESS, 0), ours);
}

TEST(QtScheduler, HeldJobsWaitForTheReleaseThenEachRunsOnce) {
  std::atomic<int> work{0}, probes{0};
  std::promise<void> all_ran;
  std::atomic<int> left{4};
  std::promise<void> later;
  auto done = [&left, &all_ran] {
    if (--left == 0) all_ran.set_value();
  };
  QtScheduler scheduler;
  scheduler.hold_jobs();
  for (int i = 0; i < 2; ++i) {
    scheduler.run_in_pool([&work, done] { ++work, done(); }, Lane::Work);
    scheduler.run_in_pool([&probes, done] { ++probes, done(); }, Lane::Probe);
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(work.load() + probes.load(), 0) << "a held job ran";
  scheduler.release_jobs();
  ASSERT_EQ(all_ran.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_EQ(work.load(), 2);
  EXPECT_EQ(probes.load(), 2);
  // Once released, jobs start at once again.
  scheduler.run_in_pool([&later] { later.set_value(); }, Lane::Work);
  EXPECT_EQ(later.get_future().wait_for(5s), std::future_status::ready);
}

// Two windows share the probe lane: a round opened while another's is under
// way takes turns with it instead of waiting behind all of it, and the probe
// that refreshes a row after a run goes ahead of both rounds.
TEST(QtScheduler, RoundsOfTwoWindowsTakeTurnsAndARefreshGoesFirst) {
  std::mutex mu;
  std::vector<std::string> order;
  std::promise<void> go;
  std::shared_future<void> gone = go.get_future().share();
  std::promise<void> all_ran;
  std::atomic<int> left{1 + 20 + 3 + 1};
  QtScheduler scheduler;
  scheduler.pool(Lane::Probe).setMaxThreadCount(1);
  const auto job = [&](std::string name, bool wait) {
    return [&, name, wait] {
      if (wait) gone.wait();
      {
        std::lock_guard lock(mu);
        order.push_back(name);
      }
      if (--left == 0) all_ran.set_value();
    };
  };
  const runtime::Party large{runtime::new_party_id(), false};
  const runtime::Party small{runtime::new_party_id(), false};
  // The one worker is taken until every job below has been given.
  scheduler.run_in_pool(job("first", true), Lane::Probe, large);
  for (int i = 0; i < 20; ++i) {
    scheduler.run_in_pool(job("large" + std::to_string(i), false), Lane::Probe, large);
  }
  for (int i = 0; i < 3; ++i) {
    scheduler.run_in_pool(job("small" + std::to_string(i), false), Lane::Probe, small);
  }
  scheduler.run_in_pool(job("refresh", false), Lane::Probe, runtime::Party{0, true});
  go.set_value();
  ASSERT_EQ(all_ran.get_future().wait_for(30s), std::future_status::ready);
  const std::vector<std::string> start(order.begin(), order.begin() + 8);
  EXPECT_EQ(start, (std::vector<std::string>{"first", "refresh", "large0", "small0", "large1",
                                             "small1", "large2", "small2"}));
  EXPECT_EQ(order.back(), "large19");
}

}  // namespace
}  // namespace quenlith::platform
