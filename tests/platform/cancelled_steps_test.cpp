// Runs whose step never ends, cancelled one after another, on the
// application's own scheduler with a real sh: the commands go on running,
// but nothing of theirs holds back the runs, approvals and fixes after them.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <QCoreApplication>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "fixtures/fixtures.h"
#include "flow/executor.h"
#include "flow/flowdef.h"
#include "platform/qt_scheduler.h"
#include "runtime/task.h"
#include "ui/state/run_controls.h"
#include "ui/state/run_state.h"
#include "ui/state/runs.h"
#include "ui/state/workspace_state.h"

namespace quenlith::platform {
namespace {

using namespace std::chrono_literals;
using flow::NodeStatus;
using flow::RunKey;
using quenlith::testing::TempDir;
using quenlith::testing::TestRepo;
using Clock = std::chrono::steady_clock;

// Turns the event loop until `done` holds or `limit` has passed.
bool turn_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > end) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// The children the cancelled steps left running, each of which wrote its
// process id into a file of its own. Ended here, whatever the test found.
struct Sleepers {
  TempDir dir;
  bool reaped = false;  // then their numbers may already be another's
  std::vector<pid_t> pids() const {
    std::vector<pid_t> out;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      const std::string text = base::trim(quenlith::testing::read_file(e.path()));
      if (!text.empty()) out.push_back(static_cast<pid_t>(std::stol(text)));
    }
    return out;
  }
  ~Sleepers() {
    if (reaped) return;
    for (pid_t pid : pids()) ::kill(pid, SIGKILL);
  }
};

bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

flow::FlowDef one_node_flow(const std::string& id, flow::NodeDef node) {
  return flow::FlowDef{id, id, {std::move(node)}};
}

flow::NodeDef script_node(const std::string& id, const std::string& command) {
  flow::NodeDef n = flow::node_def_new(id, "run_script");
  n.gated = false;
  n.config["command"] = command;
  return n;
}

TEST(CancelledSteps, FiftyStepsThatNeverEndHoldBackNoRunApprovalOrFix) {
  int argc = 1;
  char name[] = "test";
  char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);
  Sleepers sleepers;
  TestRepo repo;
  repo.write("README.md", "# changed\n");

  // The real executor, but for one node that fails with a fix to run.
  ui::RunServices services = ui::default_run_services();
  services.run_step = [](const flow::RunNode& node, const std::string& repo_dir,
                         const services::LlmConfig& llm, const flow::RunState& state,
                         const flow::OutputSink& sink) -> flow::StepOutcome {
    if (node.id == "broken") {
      return flow::StepFailed{.error = "broken",
                              .remedies = {flow::remedy_new("Fix", "sh", {"-c", "echo fixed"})}};
    }
    return flow::run_step(node, repo_dir, llm, state, sink);
  };
  services.probe = [](const std::string&) { return services::RepoStatus{}; };

  flow::NodeDef scan = flow::node_def_new("scan", "scan_changes");
  scan.gated = true;
  const std::vector<flow::FlowDef> book{
      one_node_flow("hang",
                    script_node("hang", base::format("echo $$ > \"$(mktemp {}/pid.XXXXXX)\"; "
                                                     "exec sleep 600",
                                                     sleepers.dir.path().string()))),
      one_node_flow("quick", script_node("quick", "echo started")),
      one_node_flow("gate", scan),
      one_node_flow("fix", script_node("broken", "true")),
  };

  QtScheduler scheduler;
  {
    auto owner = std::make_shared<runtime::detail::TaskOwner>(scheduler);
    ui::WorkspaceState ws = ui::make_workspace_state({{repo.dir(), "repo"}}, book,
                                                     runtime::Signal<services::LlmConfig>(),
                                                     runtime::Spawn(owner), services);
    ws.selected_repo.set(repo.path_text());
    const auto start = [&](const std::string& flow_id) {
      ws.selected_flow.set(flow_id);
      ui::start_run(ws);
      return RunKey{repo.path_text(), flow_id, ""};
    };
    const auto status = [&](const RunKey& key, const std::string& node) {
      auto it = ws.runs.peek().find(key);
      return it == ws.runs.peek().end() ? NodeStatus::Blocked : it->second.nodes.at(node).status;
    };
    const auto controls = [&](const RunKey& key) {
      std::vector<flow::RunNode> nodes;
      for (const auto& n : flow::find_flow(book, key.flow_id)->node) {
        nodes.push_back(*flow::resolve_node(n));
      }
      return ui::make_run_controls(ws, key, nodes);
    };

    constexpr std::size_t kCancels = 50;
    for (std::size_t i = 0; i < kCancels; ++i) {
      const RunKey key = start("hang");
      ASSERT_TRUE(turn_until([&] { return sleepers.pids().size() == i + 1; }, 30s))
          << "run " << i + 1 << " never started its command";
      EXPECT_EQ(status(key, "hang"), NodeStatus::Running);
      controls(key).on_cancel();
      EXPECT_TRUE(ws.runs.peek().empty());
    }
    // A window closed while its step runs lets go of the step the same way.
    {
      auto closing = std::make_shared<runtime::detail::TaskOwner>(scheduler);
      ui::WorkspaceState other = ui::make_workspace_state({{repo.dir(), "repo"}}, book,
                                                          runtime::Signal<services::LlmConfig>(),
                                                          runtime::Spawn(closing), services);
      other.selected_repo.set(repo.path_text());
      other.selected_flow.set("hang");
      ui::start_run(other);
      ASSERT_TRUE(turn_until([&] { return sleepers.pids().size() == kCancels + 1; }, 30s));
    }
    // The commands were not stopped ...
    const std::vector<pid_t> pids = sleepers.pids();
    for (pid_t pid : pids) EXPECT_EQ(::kill(pid, 0), 0) << pid << " was stopped";
    // ... but no thread waits for them any more.
    EXPECT_TRUE(turn_until(
        [&] {
          return scheduler.pool(runtime::Lane::Long).activeThreadCount() == 0 &&
                 scheduler.pool(runtime::Lane::Work).activeThreadCount() == 0;
        },
        30s))
        << scheduler.pool(runtime::Lane::Long).activeThreadCount() << " threads still wait";

    // A new run's step starts and ends.
    const auto began = Clock::now();
    const RunKey quick = start("quick");
    ASSERT_TRUE(turn_until([&] { return status(quick, "quick") == NodeStatus::Done; }, 30s))
        << "the step of a new run never ran";
    std::cout << "a new run's step ran "
              << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count()
              << " ms after its start, with " << kCancels << " cancelled steps still running\n";
    EXPECT_EQ(ws.runs.peek().at(quick).vars.at("quick_output"), "started");

    // An approval reads its diff, and goes on when approved.
    const RunKey gate = start("gate");
    ASSERT_TRUE(turn_until([&] { return status(gate, "scan") == NodeStatus::Awaiting; }, 30s));
    EXPECT_NE(ws.runs.peek().at(gate).nodes.at("scan").review_diff.find("+# changed"),
              std::string::npos);
    controls(gate).on_approve("scan");
    EXPECT_TRUE(turn_until(
        [&] {
          const NodeStatus s = status(gate, "scan");
          return s != NodeStatus::Awaiting && s != NodeStatus::Running;
        },
        30s));

    // A fix runs to its end.
    const RunKey fix = start("fix");
    ASSERT_TRUE(turn_until([&] { return status(fix, "broken") == NodeStatus::Failed; }, 30s));
    controls(fix).on_remedy("broken", 0);
    const auto remedy = [&] { return ws.runs.peek().at(fix).nodes.at("broken").remedies.at(0); };
    ASSERT_TRUE(turn_until([&] { return !remedy().running; }, 30s));
    EXPECT_TRUE(remedy().ok);
    EXPECT_EQ(remedy().output, "fixed");

    // Ended now, each is reaped: none stays behind as a zombie.
    for (pid_t pid : pids) ::kill(pid, SIGKILL);
    sleepers.reaped =
        turn_until([&] { return std::all_of(pids.begin(), pids.end(), process_gone); }, 30s);
    EXPECT_TRUE(sleepers.reaped) << "a child that ended was never reaped";
  }
  scheduler.exit_if_stuck(0, 5s);
}

}  // namespace
}  // namespace quenlith::platform
