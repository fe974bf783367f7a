// The Qt scheduler's pools: probes have workers of their own, and a job
// stuck on a child that never exits does not keep the application alive.

#include "platform/qt_scheduler.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <csignal>
#include <future>
#include <thread>

namespace quenlith::platform {
namespace {

using namespace std::chrono_literals;
using runtime::Lane;

// Defined first: it forks, and the other test leaves pool threads behind.
TEST(QtScheduler, TheApplicationEndsPromptlyWhileAJobWaitsOnAChildThatNeverExits) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const auto start = std::chrono::steady_clock::now();
  const pid_t app = ::fork();
  ASSERT_GE(app, 0);
  if (app == 0) {
    // As the application's main does once its last window has closed.
    int code = 0;
    {
      int argc = 1;
      char name[] = "app";
      char* argv[] = {name, nullptr};
      QCoreApplication qapp(argc, argv);
      QtScheduler scheduler;
      scheduler.run_in_pool(
          [out = fds[1]] {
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
      QTimer::singleShot(100, &qapp, &QCoreApplication::quit);
      code = qapp.exec();
      scheduler.exit_if_stuck(code);
    }
    ::_exit(code + 1);  // only when nothing was stuck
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

}  // namespace
}  // namespace quenlith::platform
