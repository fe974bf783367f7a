// The whole Workspace on the in-memory page, a finished run's node selected
// and its 60 KB diff shown in the detail pane.
//
//   Workspace_DividerMove   one mouse move while the sidebar's divider is
//                           dragged: the Workspace renders again, the pane's
//                           data is unchanged. The aim is at most 1 ms.
//   Workspace_PaneRender    beside it, from the same run: one theme flip,
//                           which the pane and its diff must draw again
//                           (pane_render_us), then ten divider moves
//                           (divider_move_us), and the ratio of the two.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "fixtures/fixtures.h"
#include "flow/flowdef.h"
#include "runtime/testing/test_app.h"
#include "thread_clock.h"
#include "ui/screens/workspace.h"

namespace {

namespace fs = std::filesystem;
using namespace quenlith;
using runtime::Event;

// A diff of about 60 KB: 40 files of one hunk with 30 changed lines each.
std::string big_diff() {
  std::string d;
  for (int f = 0; f < 40; ++f) {
    const std::string name = "src/module_" + std::to_string(f) + ".cpp";
    d += "diff --git a/" + name + " b/" + name + "\n--- a/" + name + "\n+++ b/" + name +
         "\n@@ -1,30 +1,30 @@\n";
    for (int l = 0; l < 15; ++l) {
      d += "-  int value_" + std::to_string(l) + " = compute(old_input, " + std::to_string(l) +
           ");\n";
      d += "+  int value_" + std::to_string(l) + " = compute(new_input, " + std::to_string(l) +
           ");\n";
    }
  }
  return d;
}

struct Fixture {
  testing::TempDir dir;
  std::string folder;
  std::unique_ptr<testing::TestApp> app;
  runtime::Signal<services::LlmConfig> settings;
  runtime::Signal<bool> light{true};
  runtime::Signal<bool> pinned{false};

  Fixture() {
    for (const char* var : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
      fs::create_directories(dir / var);
      setenv(var, (dir / var).c_str(), 1);
    }
    folder = (dir / "repos").string();
    for (int i = 0; i < 12; ++i) {
      fs::create_directories(dir / "repos" / ("repo" + std::to_string(i)) / ".git");
    }
    flow::NodeDef scan = flow::node_def_new("scan", "scan_changes_auto");
    scan.deps = {"preflight"};
    flow::FlowDef def{"bench", "Bench", {flow::node_def_new("preflight", "preflight"), scan}};
    if (!flow::save_flow_book({def}).ok()) std::abort();

    auto s = std::make_shared<ui::RunServices>();
    const std::string diff = big_diff();
    s->run_step = [diff](const flow::RunNode& node, const std::string&, const services::LlmConfig&,
                         const flow::RunState&, const flow::OutputSink&) -> flow::StepOutcome {
      return flow::StepDone{.summary = node.id, .artifacts = {{"diff", diff}}};
    };
    s->probe = [](const std::string&) { return services::RepoStatus{}; };
    s->window_in_front = [] { return true; };
    s->show_notification = [](const std::string&, const std::string&) {};
    app = std::make_unique<testing::TestApp>(
        runtime::component(ui::Workspace, ui::WorkspaceProps{.folder = folder,
                                                             .settings = settings,
                                                             .light = light,
                                                             .theme_pinned = pinned,
                                                             .services = s}));
    app->scheduler().run_all_jobs();
    app->click(app->get_text(".sidebar-label", "repo3"));
    app->click(app->get(".col-head .btn-primary"));
    app->scheduler().run_all_jobs();
    app->settle();
    if (!app->has(".diff-file")) {
      std::fprintf(stderr, "the diff is not shown:\n%s\n", app->dom().html().c_str());
      std::abort();
    }
    app->fire(*app->dom().query_all(".body > .divider").at(0),
              Event{.type = "mousedown", .client_x = 100});
  }
};

double seconds_since(double start) { return quenlith::bench::thread_seconds() - start; }

void Workspace_DividerMove(benchmark::State& state) {
  Fixture f;
  auto& body = f.app->get("div.body");
  double x = 100;
  for (auto _ : state) {
    x = x == 100 ? 140 : 100;
    f.app->fire(body, Event{.type = "mousemove", .client_x = x});
  }
}

void Workspace_PaneRender(benchmark::State& state) {
  Fixture f;
  auto& body = f.app->get("div.body");
  constexpr int kMoves = 10;  // after each flip
  double move = 0, flip = 0;
  int n = 0;
  for (auto _ : state) {
    double start = quenlith::bench::thread_seconds();
    f.light.set(!f.light.peek());
    f.app->settle();
    flip += seconds_since(start);
    for (int i = 0; i < kMoves; ++i) {
      start = quenlith::bench::thread_seconds();
      f.app->fire(body, Event{.type = "mousemove", .client_x = i % 2 ? 140.0 : 100.0});
      move += seconds_since(start);
    }
    ++n;
  }
  state.counters["divider_move_us"] = move * 1e6 / (n * kMoves);
  state.counters["pane_render_us"] = flip * 1e6 / n;
  state.counters["ratio"] = (move / kMoves) / flip;
}

BENCHMARK(Workspace_DividerMove)->Unit(benchmark::kMicrosecond);
BENCHMARK(Workspace_PaneRender)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
