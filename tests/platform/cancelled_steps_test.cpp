// Runs whose step never ends, cancelled one after another, on the
// application's own scheduler with a real sh: the commands go on running,
// but nothing of theirs holds back the runs, approvals and fixes after them.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <QCoreApplication>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <iostream>
#include <map>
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
#include "services/process.h"
#include "ui/state/run_controls.h"
#include "ui/state/run_driver.h"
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
    // Asked after every turn of the loop while a thousand commands run: each
    // file is read until it holds its number, and never again.
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      std::string name = e.path().filename().string();
      if (read.contains(name)) continue;
      const std::string text = base::trim(quenlith::testing::read_file(e.path()));
      if (!text.empty()) read.emplace(std::move(name), static_cast<pid_t>(std::stol(text)));
    }
    std::vector<pid_t> out;
    out.reserve(read.size());
    for (const auto& [name, pid] : read) out.push_back(pid);
    return out;
  }
  ~Sleepers() {
    if (reaped) return;
    for (pid_t pid : pids()) ::kill(pid, SIGKILL);
  }

 private:
  mutable std::map<std::string, pid_t> read;  // by file name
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

// The status of a node of a run; Blocked once the run is gone.
NodeStatus status_of(const ui::WorkspaceState& ws, const RunKey& key, const std::string& node) {
  auto it = ws.runs.peek().find(key);
  return it == ws.runs.peek().end() ? NodeStatus::Blocked : it->second.nodes.at(node).status;
}

// The run's controls, as its detail pane has them.
auto controls_of(const ui::WorkspaceState& ws, const std::vector<flow::FlowDef>& book,
                 const RunKey& key) {
  std::vector<flow::RunNode> nodes;
  for (const auto& n : flow::find_flow(book, key.flow_id)->node) {
    nodes.push_back(*flow::resolve_node(n));
  }
  return ui::make_run_controls(ws, key, nodes);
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
      return status_of(ws, key, node);
    };
    const auto controls = [&](const RunKey& key) { return controls_of(ws, book, key); };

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

// The descriptors this process has open.
std::size_t open_descriptors() {
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

// A command that never ends, after writing its process id where Sleepers
// finds it; with `quiet` it first sends its output elsewhere, so its pipes
// close at once and only its end is awaited.
std::string never_ending(const Sleepers& sleepers, bool quiet) {
  return base::format("echo $$ > \"$(mktemp {}/pid.XXXXXX)\"; {}exec sleep 600",
                      sleepers.dir.path().string(), quiet ? "exec >/dev/null 2>&1; " : "");
}

// The long lane narrowed for a test: what it shows of a full lane holds for
// any width, and a few hundred commands started and left running make a
// loaded machine slower still.
constexpr int kNarrowLongLane = 32;

// Each kind of wait a run holds, started on a command that never ends and
// cancelled more times than a lane has workers: no wait holds a worker once
// let go, so a new run's step and a scan's approval still come.
TEST(CancelledSteps, EveryKindOfWaitIsLetGoOnCancel) {
  int argc = 1;
  char name[] = "test";
  char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);
  Sleepers sleepers;
  TestRepo repo;
  repo.write("README.md", "# changed\n");
  // A repository whose status never comes: its file-system monitor hangs.
  TestRepo hung;
  hung.write("README.md", "# changed too\n");
  const auto hook = hung.dir() / ".git" / "hang-monitor";
  quenlith::testing::write_file(hook, "#!/bin/sh\n" + never_ending(sleepers, false) + "\n");
  std::filesystem::permissions(hook, std::filesystem::perms::owner_all);
  hung.git({"config", "core.fsmonitor", hook.string()});

  ui::RunServices services = ui::default_run_services();
  services.run_step = [&](const flow::RunNode& node, const std::string& repo_dir,
                          const services::LlmConfig& llm, const flow::RunState& state,
                          const flow::OutputSink& sink) -> flow::StepOutcome {
    if (node.id == "push") {
      // A push that never answers, as the push and pull-request steps run it.
      auto r = services::run_cli(repo_dir, "sh", {"-c", never_ending(sleepers, false)});
      return flow::outcome_from_message(r.ok() ? "pushed" : r.error());
    }
    if (node.id == "broken") {
      return flow::StepFailed{
          .error = "broken",
          .remedies = {flow::remedy_new("Fix", "sh", {"-c", never_ending(sleepers, false)})}};
    }
    return flow::run_step(node, repo_dir, llm, state, sink);
  };
  services.probe = [](const std::string&) { return services::RepoStatus{}; };

  flow::NodeDef scan = flow::node_def_new("scan", "scan_changes");
  scan.gated = true;
  const std::vector<flow::FlowDef> book{
      one_node_flow("streamed", script_node("streamed", never_ending(sleepers, true))),
      one_node_flow("push", script_node("push", "true")),
      one_node_flow("fix", script_node("broken", "true")),
      one_node_flow("gate", scan),
      one_node_flow("quick", script_node("quick", "echo started")),
  };

  QtScheduler scheduler;
  scheduler.pool(runtime::Lane::Long).setMaxThreadCount(kNarrowLongLane);
  {
    auto owner = std::make_shared<runtime::detail::TaskOwner>(scheduler);
    ui::WorkspaceState ws = ui::make_workspace_state({{repo.dir(), "repo"}, {hung.dir(), "hung"}},
                                                     book, runtime::Signal<services::LlmConfig>(),
                                                     runtime::Spawn(owner), services);
    const auto start_in = [&](ui::WorkspaceState& w, const TestRepo& where,
                              const std::string& flow_id) {
      w.selected_repo.set(where.path_text());
      w.selected_flow.set(flow_id);
      ui::start_run(w);
      return RunKey{where.path_text(), flow_id, ""};
    };
    const auto start = [&](const TestRepo& where, const std::string& flow_id) {
      return start_in(ws, where, flow_id);
    };
    const auto status = [&](const RunKey& key, const std::string& node) {
      return status_of(ws, key, node);
    };
    const auto controls = [&](const RunKey& key) { return controls_of(ws, book, key); };
    const auto idle = [&] {
      return turn_until(
          [&] {
            return scheduler.pool(runtime::Lane::Long).activeThreadCount() == 0 &&
                   scheduler.pool(runtime::Lane::Work).activeThreadCount() == 0;
          },
          30s);
    };

    const std::size_t descriptors = open_descriptors();
    const auto cancels =
        static_cast<std::size_t>(std::max(scheduler.pool(runtime::Lane::Long).maxThreadCount(),
                                          scheduler.pool(runtime::Lane::Work).maxThreadCount()) +
                                 8);
    const struct {
      const char* what;
      std::function<RunKey(ui::WorkspaceState&)> begin;  // its command starts soon after
    } waits[] = {
        {"a streamed step whose command closed its pipes",
         [&](ui::WorkspaceState& w) { return start_in(w, repo, "streamed"); }},
        {"a run_cli step", [&](ui::WorkspaceState& w) { return start_in(w, repo, "push"); }},
        {"a fix",
         [&](ui::WorkspaceState& w) {
           const RunKey key = start_in(w, repo, "fix");
           EXPECT_TRUE(
               turn_until([&] { return status_of(w, key, "broken") == NodeStatus::Failed; }, 30s));
           controls_of(w, book, key).on_remedy("broken", 0);
           return key;
         }},
        {"an approval's read", [&](ui::WorkspaceState& w) { return start_in(w, hung, "gate"); }},
    };
    std::size_t left_running = 0;
    for (const auto& wait : waits) {
      SCOPED_TRACE(wait.what);
      const auto began = Clock::now();
      for (std::size_t i = 0; i < cancels; ++i) {
        const RunKey key = wait.begin(ws);
        ASSERT_TRUE(turn_until([&] { return sleepers.pids().size() == left_running + 1; }, 30s))
            << "start " << i + 1 << " never ran its command";
        ++left_running;
        controls(key).on_cancel();
      }
      std::cout
          << cancels << " of " << wait.what << " started and let go in "
          << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count()
          << " ms\n";
      // No thread waits for them any more, and each costs its pipes at most.
      EXPECT_TRUE(idle()) << scheduler.pool(runtime::Lane::Long).activeThreadCount()
                          << " threads still wait";
      EXPECT_LE(open_descriptors(), descriptors + 3 * left_running);
      // A window closed while its run waits lets go of the wait the same way.
      {
        auto closing = std::make_shared<runtime::detail::TaskOwner>(scheduler);
        ui::WorkspaceState other = ui::make_workspace_state(
            {{repo.dir(), "repo"}, {hung.dir(), "hung"}}, book,
            runtime::Signal<services::LlmConfig>(), runtime::Spawn(closing), services);
        wait.begin(other);
        ASSERT_TRUE(turn_until([&] { return sleepers.pids().size() == left_running + 1; }, 30s));
        ++left_running;
      }
      EXPECT_TRUE(idle()) << "a closed window's wait still holds a thread";
    }
    const std::vector<pid_t> pids = sleepers.pids();
    for (pid_t pid : pids) EXPECT_EQ(::kill(pid, 0), 0) << pid << " was stopped";

    // A new run's step starts, and a scan's approval appears: with a worker
    // held by a wait let go, they would never come.
    const auto since = [](Clock::time_point t) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
    };
    auto began = Clock::now();
    const RunKey quick = start(repo, "quick");
    ASSERT_TRUE(turn_until([&] { return status(quick, "quick") == NodeStatus::Done; }, 30s))
        << "the step of a new run did not start";
    std::cout << "a new run's step ran " << since(began) << " ms after its start\n";
    EXPECT_EQ(ws.runs.peek().at(quick).vars.at("quick_output"), "started");
    began = Clock::now();
    const RunKey gate = start(repo, "gate");
    ASSERT_TRUE(turn_until([&] { return status(gate, "scan") == NodeStatus::Awaiting; }, 30s))
        << "a scan's approval did not appear";
    std::cout << "a scan's approval appeared " << since(began) << " ms after its start\n";
    EXPECT_NE(ws.runs.peek().at(gate).nodes.at("scan").review_diff.find("+# changed"),
              std::string::npos);
    controls(gate).on_cancel();

    for (pid_t pid : pids) ::kill(pid, SIGKILL);
    sleepers.reaped =
        turn_until([&] { return std::all_of(pids.begin(), pids.end(), process_gone); }, 30s);
    EXPECT_TRUE(sleepers.reaped) << "a child that ended was never reaped";
  }
  scheduler.exit_if_stuck(0, 5s);
}

// With every worker of the long lane waiting on a step, one more step says
// that it waits for a free slot, and starts once one is let go.
TEST(CancelledSteps, AStepBeyondTheLimitSaysItWaitsForAFreeSlot) {
  int argc = 1;
  char name[] = "test";
  char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);
  Sleepers sleepers;
  TestRepo repo;
  constexpr std::size_t kHeld = kNarrowLongLane;
  std::vector<flow::FlowDef> book;
  for (std::size_t i = 0; i <= kHeld; ++i) {
    const std::string id = base::format("hold{}", i);
    book.push_back(one_node_flow(id, script_node("hold", never_ending(sleepers, false))));
  }
  ui::RunServices services = ui::default_run_services();
  services.probe = [](const std::string&) { return services::RepoStatus{}; };

  QtScheduler scheduler;
  scheduler.pool(runtime::Lane::Long).setMaxThreadCount(kNarrowLongLane);
  {
    auto owner = std::make_shared<runtime::detail::TaskOwner>(scheduler);
    ui::WorkspaceState ws = ui::make_workspace_state({{repo.dir(), "repo"}}, book,
                                                     runtime::Signal<services::LlmConfig>(),
                                                     runtime::Spawn(owner), services);
    ws.selected_repo.set(repo.path_text());
    std::vector<RunKey> keys;
    for (const auto& f : book) {
      ws.selected_flow.set(f.id);
      ui::start_run(ws);
      keys.push_back(RunKey{repo.path_text(), f.id, ""});
      if (keys.size() == kHeld) {
        ASSERT_TRUE(turn_until([&] { return sleepers.pids().size() == kHeld; }, 60s));
      }
    }
    const auto node = [&](const RunKey& key) -> const flow::NodeRun& {
      return ws.runs.peek().at(key).nodes.at("hold");
    };
    const RunKey last = keys.back();
    turn_until([&] { return false; }, 300ms);
    EXPECT_EQ(node(last).status, NodeStatus::Running);
    EXPECT_EQ(node(last).summary, "waiting for a free slot");
    EXPECT_EQ(sleepers.pids().size(), kHeld);

    const auto cancel = [&](const RunKey& key) { controls_of(ws, book, key).on_cancel(); };
    cancel(keys.front());
    ASSERT_TRUE(turn_until([&] { return sleepers.pids().size() == kHeld + 1; }, 30s));
    EXPECT_TRUE(turn_until([&] { return node(last).summary.empty(); }, 5s));
    EXPECT_EQ(node(last).status, NodeStatus::Running);

    for (std::size_t i = 1; i < keys.size(); ++i) cancel(keys[i]);
    const std::vector<pid_t> pids = sleepers.pids();
    for (pid_t pid : pids) ::kill(pid, SIGKILL);
    sleepers.reaped =
        turn_until([&] { return std::all_of(pids.begin(), pids.end(), process_gone); }, 30s);
  }
  scheduler.exit_if_stuck(0, 5s);
}

}  // namespace
}  // namespace quenlith::platform
