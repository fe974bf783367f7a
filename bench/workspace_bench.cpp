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
//   Workspace_BigFolder     a scan that found a new folder of 50,000 files and
//                           one changed file, then the commit's approval:
//                           the interface thread's time from the click on
//                           "Approve" at the scan to the commit's file list
//                           shown (gate_ms, the worker's part in jobs_ms), its
//                           longest single turn (longest_turn_ms), unfolding
//                           the list (unfold_ms) and unticking a file
//                           (untick_ms). The aims: every turn, the unfold and
//                           the untick within 300 ms, the gate within 3 s.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "base/text.h"
#include "fixtures/fixtures.h"
#include "flow/flowdef.h"
#include "flow/scan_step.h"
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

// A Workspace on the in-memory page over a folder of `repos` empty
// repositories, running the one flow `def` with steps answered by `run_step`.
struct Window {
  testing::TempDir dir;
  std::unique_ptr<testing::TestApp> app;
  runtime::Signal<services::LlmConfig> settings;
  runtime::Signal<bool> light{true};
  runtime::Signal<bool> pinned{false};

  Window(int repos, const flow::FlowDef& def, decltype(ui::RunServices::run_step) run_step) {
    for (const char* var : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
      fs::create_directories(dir / var);
      setenv(var, (dir / var).c_str(), 1);
    }
    for (int i = 0; i < repos; ++i) {
      testing::git_init(dir / "repos" / ("repo" + std::to_string(i)));
    }
    if (!flow::save_flow_book({def}).ok()) std::abort();
    auto s = std::make_shared<ui::RunServices>();
    s->run_step = std::move(run_step);
    s->probe = [](const std::string&) { return services::RepoStatus{}; };
    s->window_in_front = [] { return true; };
    s->show_notification = [](const std::string&, const std::string&) {};
    app = std::make_unique<testing::TestApp>(
        runtime::component(ui::Workspace, ui::WorkspaceProps{.folder = (dir / "repos").string(),
                                                             .settings = settings,
                                                             .light = light,
                                                             .theme_pinned = pinned,
                                                             .services = s}));
  }
};

flow::FlowDef diff_flow() {
  flow::NodeDef scan = flow::node_def_new("scan", "scan_changes_auto");
  scan.deps = {"preflight"};
  return flow::FlowDef{"bench", "Bench", {flow::node_def_new("preflight", "preflight"), scan}};
}

struct Fixture : Window {
  Fixture()
      : Window(12, diff_flow(),
               [diff = big_diff()](const flow::RunNode& node, const std::string&,
                                   const services::LlmConfig&, const flow::RunState&,
                                   const flow::OutputSink&) -> flow::StepOutcome {
                 return flow::StepDone{.summary = node.id, .artifacts = {{"diff", diff}}};
               }) {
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

// What the scan step gives for a new folder of `n` files and one changed
// file, built as the step builds it.
flow::StepDone big_folder_scan(int n) {
  std::vector<services::StatusEntry> entries = {{" M", "README.md", ""}};
  for (int i = 0; i < n; ++i) {
    entries.push_back(
        {"??", "assets/set_" + std::to_string(i / 1000) + "/item_" + std::to_string(i) + ".txt",
         ""});
  }
  std::vector<std::string> paths, notes, changes, untracked;
  for (const auto& e : entries) {
    paths.push_back(e.path);
    notes.push_back(flow::file_note_line(e));
    changes.push_back(flow::change_list_line(e));
    if (e.code == "??") untracked.push_back(e.path);
  }
  flow::StepDone d;
  d.summary = std::to_string(entries.size()) + " file(s) changed on main";
  d.detail = "branch: main\n\n\n\n" + base::join(changes, "\n") + "\n";
  d.artifacts = {{"branch", "main"},
                 {"stat", ""},
                 {"diff", big_diff()},
                 {"commit_paths", flow::nul_joined(paths)},
                 {"file_notes", flow::nul_joined(notes)},
                 {"untracked", flow::nul_joined(untracked)}};
  d.files = flow::file_items_from_status(entries);
  return d;
}

// The shipped commit flow's shape, approvals at the scan and the commit.
flow::FlowDef gated_commit_flow() {
  flow::NodeDef scan = flow::node_def_new("scan", "scan_changes");
  scan.deps = {"preflight"};
  scan.gated = true;
  flow::NodeDef draft = flow::node_def_new("draft", "draft_commit");
  draft.deps = {"scan"};
  flow::NodeDef commit = flow::node_def_new("commit", "commit");
  commit.deps = {"draft"};
  commit.gated = true;
  return flow::FlowDef{
      "bench", "Bench", {flow::node_def_new("preflight", "preflight"), scan, draft, commit}};
}

struct BigFolder : Window {
  double ui = 0, jobs = 0, longest = 0;

  explicit BigFolder(std::shared_ptr<const flow::StepDone> scan)
      : Window(1, gated_commit_flow(),
               [scan](const flow::RunNode& node, const std::string&, const services::LlmConfig&,
                      const flow::RunState&, const flow::OutputSink&) -> flow::StepOutcome {
                 if (node.id == "scan") return *scan;
                 return flow::StepDone{.summary = node.id};
               }) {
    app->scheduler().run_all_jobs();
    app->click(app->get_text(".sidebar-label", "repo0"));
    app->click(app->get(".col-head .btn-primary"));
    until([&] { return app->has(".detail-col .approval-actions"); });
    ui = jobs = longest = 0;
  }

  // One turn of the interface thread, timed.
  template <class F>
  void turn(F f) {
    const double start = quenlith::bench::thread_seconds();
    f();
    const double t = seconds_since(start);
    ui += t;
    longest = std::max(longest, t);
  }

  // Runs the window, its workers and its clock until `shown` holds.
  template <class Shown>
  void until(Shown shown) {
    auto& sched = app->scheduler();
    for (int guard = 0; !shown(); ++guard) {
      if (guard > 100000) {
        std::fprintf(stderr, "never shown:\n%s\n", app->dom().html().substr(0, 4000).c_str());
        std::abort();
      }
      bool ran = false;
      turn([&] { ran = sched.step(); });
      if (ran) continue;
      const double start = quenlith::bench::thread_seconds();
      if (sched.run_job_alone()) {
        jobs += seconds_since(start);
        continue;
      }
      turn([&] { sched.advance(runtime::Millis(10)); });
    }
  }
};

void Workspace_BigFolder(benchmark::State& state) {
  const auto scan = std::make_shared<const flow::StepDone>(big_folder_scan(50000));
  double gate = 0, jobs = 0, longest = 0, unfold = 0, untick = 0;
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    BigFolder f(scan);
    state.ResumeTiming();
    auto& app = *f.app;
    f.turn([&] { app.click(app.get_text(".detail-col .approval-actions button", "Approve")); });
    f.until([&] { return app.has(".detail-col .approval .items-head"); });
    gate += f.ui;
    jobs += f.jobs;
    longest = std::max(longest, f.longest);

    double start = quenlith::bench::thread_seconds();
    app.click(app.get(".detail-col button.items-toggle"));
    app.settle();
    unfold += seconds_since(start);
    if (!app.has(".detail-col .items > label")) std::abort();

    start = quenlith::bench::thread_seconds();
    app.toggle(*app.dom().query_all(".detail-col .items input[type=checkbox]").at(1));
    app.settle();
    untick += seconds_since(start);
    if (app.get(".detail-col .items-count").text() != "50000 of 50001 selected") std::abort();
    ++n;
    state.PauseTiming();
    f.app.reset();
    state.ResumeTiming();
  }
  state.counters["gate_ms"] = gate * 1e3 / n;
  state.counters["jobs_ms"] = jobs * 1e3 / n;
  state.counters["longest_turn_ms"] = longest * 1e3;
  state.counters["unfold_ms"] = unfold * 1e3 / n;
  state.counters["untick_ms"] = untick * 1e3 / n;
}

BENCHMARK(Workspace_DividerMove)->Unit(benchmark::kMicrosecond);
BENCHMARK(Workspace_PaneRender)->Unit(benchmark::kMicrosecond);
BENCHMARK(Workspace_BigFolder)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
