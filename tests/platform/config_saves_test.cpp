#include "ui/state/config_saves.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "fixtures/fixtures.h"
#include "flow/flowdef.h"
#include "platform/qt_scheduler.h"
#include "runtime/root.h"
#include "runtime/task.h"
#include "runtime/testing/test_app.h"
#include "services/store.h"
#include "ui/screens/welcome.h"
#include "ui/state/runs.h"
#include "ui/state/workspace_state.h"

namespace quenlith::ui {
namespace {

using namespace std::chrono_literals;
using runtime::Lane;
using Clock = std::chrono::steady_clock;

// Turns the event loop until `done`, or false after `limit`.
bool turn_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
  const auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > end) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The event loop the real scheduler posts to, for one test.
struct Application {
  int argc = 1;
  char name[18] = "config_saves_test";
  char* argv[2] = {name, nullptr};
  QCoreApplication app{argc, argv};
};

// Another copy holds the configuration files' locks and does not let go:
// 200 column drags and 200 hidden flows queue saves that wait on it. They
// hold one worker per file, not one per change, and the window's other
// work (the Branches dialog's reading, say) still gets a worker at once;
// once the lock is free, the saves land, and nothing is left unsaved.
TEST(ConfigSaves, SavesWaitingOnALockHoldAWorkerPerFile) {
  const testing::ShortLockWait wait(std::chrono::hours(1));
  testing::LockHeldElsewhere layout({}, "layout.json", true);
  testing::LockHeldElsewhere flows({}, "repo_flows.json", true);
  std::promise<void> ran;
  constexpr int kChanges = 200;
  {
    platform::QtScheduler scheduler;
    for (int i = 0; i < kChanges; ++i) {
      save_layout_on_pool(scheduler, {100.0 + i, 200});
      change_config_on_pool(scheduler, "repo_flows.json", [i] {
        return services::update_repo_flows(
                   [i](services::RepoFlows& f) { f.hidden["/r" + std::to_string(i)] = {"f"}; })
            .saved;
      });
    }
    EXPECT_LE(scheduler.pool(Lane::Long).activeThreadCount(), 2);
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
  EXPECT_EQ(services::load_layout().sidebar, 100.0 + kChanges - 1);
  EXPECT_EQ(services::load_repo_flows().hidden.size(), static_cast<std::size_t>(kChanges));
}

// The Welcome screen on the real scheduler, while another copy holds
// settings.json's lock: the model is changed three times (open the dialog,
// type, close). The dialog closes at the first press each time, though its
// save waits; once the other copy lets go, the file and the window end on
// the last model.
TEST(ConfigSaves, TheModelDialogClosesAtOnceAndItsSavesLandInOrder) {
  Application app;
  const testing::ShortLockWait wait(std::chrono::hours(1));
  ASSERT_TRUE(services::save_settings(services::LlmConfig{.ollama_model = "a"}).ok());
  testing::LockHeldElsewhere other({}, "settings.json", true);
  platform::QtScheduler scheduler;
  {
    testing::Dom dom;
    testing::FakeWindow window(&dom);
    runtime::Signal<services::LlmConfig> settings(services::load_settings());
    runtime::Root root(
        window, scheduler,
        runtime::component(Welcome, WelcomeProps{settings, runtime::Signal<bool>(true),
                                                 runtime::Signal<bool>(false)}));
    const auto press = [&](testing::DomNode* node) {
      ASSERT_NE(node, nullptr) << dom.html();
      root.dispatch(node->id, runtime::Event{.type = "click"});
    };
    for (const std::string model : {"ar1", "br1", "cr1"}) {
      press(dom.query_all(".welcome-actions > button").at(1));
      ASSERT_TRUE(turn_until([&] { return dom.query(".modal-close") != nullptr; }));
      testing::DomNode* field = dom.query_all(".modal-body input").at(1);
      root.dispatch(field->id, runtime::Event{.type = "input", .value = model});
      ASSERT_TRUE(turn_until([&] { return settings.peek().ollama_model == model; }));
      press(dom.query(".modal-close"));
      ASSERT_TRUE(turn_until([&] { return dom.query(".modal") == nullptr; }, 10s))
          << "the dialog waited for its save";
    }
    EXPECT_TRUE(other.held());
    EXPECT_EQ(services::load_settings().ollama_model, "a");

    other.release();
    ASSERT_TRUE(turn_until([] { return !config_saves_under_way(); }, 60s));
    EXPECT_EQ(services::load_settings().ollama_model, "cr1");
    ASSERT_TRUE(turn_until([&] {
      return dom.query_text(".welcome-actions > button", "Model: cr1");
    })) << dom.html();
    EXPECT_EQ(dom.query(".welcome-error"), nullptr);
  }
  scheduler.exit_if_stuck(1);
}

// Presses of the primary action while a save of the model settings waits on
// another copy's lock: more presses than the work lane has workers, and
// none of them takes a worker to wait, so the window's other work runs at
// once. Once the lock is free, the run starts with the settings as saved.
TEST(ConfigSaves, RunPressesWaitForTheSettingsWithoutAWorker) {
  Application app;
  const testing::ShortLockWait wait(std::chrono::hours(1));
  testing::LockHeldElsewhere other({}, "settings.json", true);
  platform::QtScheduler scheduler;
  {
    auto owner = std::make_shared<runtime::detail::TaskOwner>(scheduler);
    RunServices services;
    std::promise<std::string> stepped;
    services.run_step = [&stepped](const flow::RunNode&, const std::string&,
                                   const services::LlmConfig& llm, const flow::RunState&,
                                   const flow::OutputSink&) -> flow::StepOutcome {
      stepped.set_value(llm.ollama_model);
      return flow::StepDone{.summary = "done"};
    };
    services.probe = [](const std::string&) { return services::RepoStatus{}; };
    services.read_branch = [](const std::string&) { return std::string(); };
    services.window_in_front = [] { return true; };
    services.show_notification = [](const std::string&, const std::string&) {};
    flow::FlowDef def{"f", "F", {flow::node_def_new("one", "run_script")}};
    def.node[0].gated = false;
    WorkspaceState ws =
        make_workspace_state({{"/repo/a", "a"}}, {def}, runtime::Signal<services::LlmConfig>(),
                             runtime::Spawn(owner), services);
    ws.selected_repo.set("/repo/a");
    ws.selected_flow.set("f");
    change_config_on_pool(scheduler, "settings.json", [] {
      return services::update_settings({}, services::LlmConfig{.ollama_model = "saved"}).saved;
    });
    const int presses = scheduler.pool(Lane::Work).maxThreadCount() + 1;
    for (int i = 0; i < presses; ++i) start_run(ws);
    ASSERT_TRUE(turn_until([&] { return owner->running() > 0; }));
    QCoreApplication::processEvents(QEventLoop::AllEvents);

    std::promise<void> ran;
    scheduler.run_in_pool([&ran] { ran.set_value(); }, Lane::Work);
    EXPECT_EQ(ran.get_future().wait_for(30s), std::future_status::ready)
        << "the presses hold the work lane";

    other.release();
    std::future<std::string> model = stepped.get_future();
    ASSERT_TRUE(turn_until([&] { return model.wait_for(0s) == std::future_status::ready; }, 60s));
    EXPECT_EQ(model.get(), "saved");
  }
  scheduler.exit_if_stuck(1);
}

}  // namespace
}  // namespace quenlith::ui
