#include "ui/state/config_saves.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "fixtures/fixtures.h"
#include "platform/qt_scheduler.h"
#include "services/store.h"

namespace quenlith::ui {
namespace {

using namespace std::chrono_literals;
using runtime::Lane;

// Another copy holds the configuration files' locks and does not let go:
// column drags and hidden flows queue saves that wait on it, more of them
// than the work lane has workers. The window's other work (the Branches
// dialog's reading, say) still gets a worker at once; once the lock is
// free, the saves land, and nothing is left unsaved.
TEST(ConfigSaves, SavesWaitingOnALockHoldNoWorkerOtherWorkNeeds) {
  const testing::ShortLockWait wait(std::chrono::hours(1));
  testing::LockHeldElsewhere layout({}, "layout.json", true);
  testing::LockHeldElsewhere flows({}, "repo_flows.json", true);
  std::promise<void> ran;
  int workers = 0;
  {
    platform::QtScheduler scheduler;
    workers = scheduler.pool(Lane::Work).maxThreadCount();
    for (int i = 0; i <= workers; ++i) {
      save_layout_on_pool(scheduler, {100.0 + i, 200});
      change_config_on_pool(scheduler, "repo_flows.json", [i] {
        return services::update_repo_flows(
                   [i](services::RepoFlows& f) { f.hidden["/r" + std::to_string(i)] = {"f"}; })
            .saved;
      });
    }
    scheduler.run_in_pool([&ran] { ran.set_value(); }, Lane::Work);
    // Would wait until the other copy lets go.
    const bool answered = ran.get_future().wait_for(60s) == std::future_status::ready;
    EXPECT_TRUE(answered);
    const std::string waiting = unsaved_changes_report();
    EXPECT_NE(waiting.find("  the column widths: still waiting to be saved to " +
                           (services::config_dir() / "layout.json").string() + "\n"),
              std::string::npos)
        << waiting;
    EXPECT_NE(waiting.find("  the hidden flows: still waiting"), std::string::npos) << waiting;
    layout.release();
    flows.release();
  }
  EXPECT_EQ(unsaved_changes_report(), "");
  EXPECT_EQ(services::load_layout().sidebar, 100.0 + workers);
  EXPECT_EQ(services::load_repo_flows().hidden.size(), static_cast<std::size_t>(workers) + 1);
}

}  // namespace
}  // namespace quenlith::ui
