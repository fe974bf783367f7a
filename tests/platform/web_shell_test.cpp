// The web shell and the scheduler at start-up: the web engine sets
// environment variables while it starts, so no worker job may run (and read
// the environment) before the first window has started it.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <iterator>
#include <string>
#include <vector>

#include "platform/qt_scheduler.h"
#include "platform/web_window.h"
#include "runtime/element.h"

extern char** environ;

namespace quenlith::platform {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> environment() {
  std::vector<std::string> all;
  for (char** e = environ; *e; ++e) all.emplace_back(*e);
  std::sort(all.begin(), all.end());
  return all;
}

// The entries in only one of two sorted environments.
std::vector<std::string> difference(const std::vector<std::string>& a,
                                    const std::vector<std::string>& b) {
  std::vector<std::string> out;
  std::set_symmetric_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

TEST(WebShell, AJobGivenBeforeTheFirstWindowRunsOnceTheEngineHasSetItsEnvironment) {
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  int argc = 1;
  char name[] = "web_shell_test";
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);

  std::promise<std::vector<std::string>> seen;  // outlives the scheduler's jobs
  std::future<std::vector<std::string>> seen_by_job = seen.get_future();
  QtScheduler scheduler;
  WebShell shell(scheduler);
  const std::vector<std::string> before = environment();
  scheduler.run_in_pool([&seen] { seen.set_value(environment()); }, runtime::Lane::Work);
  EXPECT_EQ(seen_by_job.wait_for(300ms), std::future_status::timeout)
      << "the job ran before the web engine started";

  WebWindow* window = shell.open(
      runtime::WindowConfig{"Quenlith", 400, 300, std::string(std::getenv("HOME")) + "/web"},
      runtime::h("div"));
  const std::vector<std::string> after = environment();
  ASSERT_EQ(seen_by_job.wait_for(10s), std::future_status::ready);
  // Whatever the engine changed, the job saw the environment as it was left.
  EXPECT_EQ(difference(seen_by_job.get(), after), std::vector<std::string>{});
  if (before == after) std::puts("note: this web engine left the environment unchanged");

  window->close();  // deletes itself
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

}  // namespace
}  // namespace quenlith::platform
