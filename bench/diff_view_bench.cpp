// The diff view on the scan of a new folder of 20,001 small files, whose
// diff git's output cap cuts at about 60 KB: the diff the scan's gate shows.
//
//   DiffView_First   a view mounted with nothing highlighted before (a new
//                    highlighter installed each time): the first drawing of
//                    the diff, up to the patch list the page is sent.
//   DiffView_Again   a new view of the same diff, same theme and same ticks,
//                    as a click back on the gate mounts it. The aim is at
//                    most 0.1x DiffView_First.
//   DiffView_Tick    one file's tick changed in a mounted view, and back.
//
// Times are the interface thread's processor time. With the Qt layer built,
// lines are coloured by the application's own highlighter.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/text.h"
#include "fixtures/fixtures.h"
#include "flow/executor.h"
#include "runtime/root.h"
#include "runtime/testing/test_app.h"
#include "runtime/testing/virtual_scheduler.h"
#include "services/diff_parse.h"
#include "thread_clock.h"
#include "ui/components/diff_view.h"
#ifdef QN_BENCH_KF5
#include "platform/highlighter_kf5.h"
#endif

namespace {

namespace fs = std::filesystem;
using namespace quenlith;

constexpr int kFiles = 20001;

std::shared_ptr<ui::Highlighter> make_highlighter() {
#ifdef QN_BENCH_KF5
  return platform::make_kf5_highlighter();
#else
  return nullptr;
#endif
}

// The scan's diff of a repository with one commit and a new folder of
// `files` small sources in a few languages.
std::string scanned_diff(int files) {
  testing::TempDir home;
  for (const char* var : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
    fs::create_directories(home / var);
    setenv(var, (home / var).c_str(), 1);
  }
  setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  testing::write_file(home / "HOME/.gitconfig",
                      "[user]\n\tname = Bench\n\temail = bench@example.com\n"
                      "[init]\n\tdefaultBranch = main\n");
  testing::TestRepo repo({.with_origin = false});
  static constexpr const char* kKinds[][2] = {
      {"cpp", "int value_N = compute(N); // N\n"},
      {"py", "def value_N():\n    return \"N\"\n"},
      {"json", "{\"id\": N, \"name\": \"item N\"}\n"},
      {"md", "# Item N\n\nSome *text* for item N.\n"},
  };
  for (int i = 0; i < files; ++i) {
    const auto& kind = kKinds[i % 4];
    repo.write(base::format("assets/set_{}/item_{}.{}", i / 1000, i, kind[0]),
               base::replace_all(kind[1], "N", std::to_string(i)));
  }
  const auto outcome = flow::run_scan_changes(repo.path_text(), {});
  if (const auto* done = std::get_if<flow::StepDone>(&outcome)) {
    for (const auto& [name, value] : done->artifacts) {
      if (name == "diff") return value;
    }
  }
  std::fprintf(stderr, "the scan gave no diff\n");
  std::abort();
}

const std::string& diff() {
  static const std::string d = scanned_diff(kFiles);
  return d;
}

// The view as the detail pane places it for a finished scan: ticks given by
// a signal, a toggle that keeps its identity.
struct TickedProps {
  runtime::Signal<std::vector<std::string>> excluded;
  runtime::Callback<std::string> on_toggle;
  bool operator==(const TickedProps&) const = default;
};

runtime::Element Ticked(const TickedProps& p) {
  return runtime::component(ui::DiffView,
                            ui::DiffViewProps{diff(), p.excluded.get(), p.on_toggle, false});
}

// A window's tree as the application holds it; the page's side is the real
// window's, so the patch lists are only kept.
struct View {
  runtime::Signal<std::vector<std::string>> excluded{std::vector<std::string>{}};
  runtime::Callback<std::string> on_toggle{[](const std::string&) {}};
  testing::VirtualScheduler scheduler;
  testing::FakeWindow window;
  std::optional<runtime::Root> root;

  // Mounts a new view; the seconds it took to render it and make its patches.
  double mount() {
    window.commits.clear();
    const double start = bench::thread_seconds();
    root.emplace(window, scheduler, runtime::component(Ticked, TickedProps{excluded, on_toggle}));
    const double took = bench::thread_seconds() - start;
    if (window.commits.empty() || window.commits.back().find("diff-file") == std::string::npos)
      std::abort();
    return took;
  }
};

void report(benchmark::State& state, double seconds, int n) {
  state.counters["ms"] = seconds * 1e3 / n;
  state.counters["diff_kb"] = static_cast<double>(diff().size()) / 1024;
}

// New views mounted one after another; `fresh` installs a new highlighter
// before each, so that nothing highlighted before is drawn from.
void mounts(benchmark::State& state, bool fresh) {
  (void)diff();
  ui::install_highlighter(make_highlighter());
  View v;
  v.mount();
  v.root.reset();
  double total = 0;
  int n = 0;
  for (auto _ : state) {
    if (fresh) ui::install_highlighter(make_highlighter());
    total += v.mount();
    state.PauseTiming();
    v.root.reset();
    state.ResumeTiming();
    ++n;
  }
  report(state, total, n);
}

void DiffView_First(benchmark::State& state) { mounts(state, true); }
void DiffView_Again(benchmark::State& state) { mounts(state, false); }

void DiffView_Tick(benchmark::State& state) {
  ui::install_highlighter(make_highlighter());
  const std::string row = services::parse_unified_diff(diff()).at(7).new_path + '\0' + "new";
  View v;
  v.mount();
  double total = 0;
  int n = 0;
  for (auto _ : state) {
    const double start = bench::thread_seconds();
    v.excluded.set(v.excluded.peek().empty() ? std::vector<std::string>{row}
                                             : std::vector<std::string>{});
    v.scheduler.run_ready();
    total += bench::thread_seconds() - start;
    ++n;
  }
  report(state, total, n);
}

BENCHMARK(DiffView_First)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(DiffView_Again)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(DiffView_Tick)->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace

BENCHMARK_MAIN();
