// The diff view on the scan of a new folder of 20,001 small files, whose
// diff git's output cap cuts at about 60 KB: the diff the scan's gate shows.
// A window's tree shows the view and takes it away again, as clicking a
// gate's card and then another one does.
//
//   DiffView_First   a diff never drawn before (each of its lines new, so
//                    nothing parsed or highlighted before is drawn from):
//                    the first drawing, up to the patch list the page is
//                    sent.
//   DiffView_Again   the same diff shown again, same theme and same ticks,
//                    as a click back on the gate shows it. The aim is at
//                    most 0.1x DiffView_First.
//   DiffView_Pair    the two above taken in turn, a first drawing and then
//                    a drawing again, so that both meet the same load on a
//                    shared machine: the medians of each, and the median of
//                    their ratio pair by pair (again_over_first).
//   DiffView_Tick    one file's tick changed in a shown view, and back.
//
// Times are the interface thread's processor time. With the Qt layer built,
// lines are coloured by the application's own highlighter.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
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

// A text of the diff that no view has drawn: every added line of it
// changed, so that nothing of it was parsed or highlighted before.
std::string unseen_diff(int n) {
  const std::string mark = "v" + std::to_string(n) + " ";
  const std::string& d = diff();
  std::string out;
  out.reserve(d.size() + d.size() / 4);
  std::size_t at = 0;
  while (at < d.size()) {
    const std::size_t end = std::min(d.find('\n', at), d.size() - 1) + 1;
    const std::string_view line(d.data() + at, end - at);
    out += line.substr(0, 1);
    if (line.starts_with('+') && !line.starts_with("+++")) out += mark;
    out += line.substr(1);
    at = end;
  }
  return out;
}

// The view as the detail pane places it for a finished scan: ticks given by
// a signal, a toggle that keeps its identity; shown while a gate is open.
struct PaneProps {
  runtime::Signal<const std::string*> shown;  // the diff, or none
  runtime::Signal<std::vector<std::string>> excluded;
  runtime::Callback<std::string> on_toggle;
  bool operator==(const PaneProps&) const = default;
};

runtime::Element Pane(const PaneProps& p) {
  const std::string* text = p.shown.get();
  if (!text) return runtime::h("div", {runtime::cls("detail")});
  return runtime::h("div", {runtime::cls("detail")},
                    runtime::component(ui::DiffView, ui::DiffViewProps{*text, p.excluded.get(),
                                                                       p.on_toggle, false}));
}

// A window's tree as the application holds it; the page's side is the real
// window's, so the patch lists are only kept.
struct View {
  runtime::Signal<const std::string*> shown{nullptr};
  runtime::Signal<std::vector<std::string>> excluded{std::vector<std::string>{}};
  runtime::Callback<std::string> on_toggle{[](const std::string&) {}};
  testing::VirtualScheduler scheduler;
  testing::FakeWindow window;
  runtime::Root root{window, scheduler,
                     runtime::component(Pane, PaneProps{shown, excluded, on_toggle})};

  // Shows `text`; the seconds it took to render it and make its patches.
  double show(const std::string& text) {
    window.commits.clear();
    const double start = bench::thread_seconds();
    shown.set(&text);
    scheduler.run_ready();
    const double took = bench::thread_seconds() - start;
    if (window.commits.empty() || window.commits.back().find("diff-file") == std::string::npos)
      std::abort();
    return took;
  }

  void hide() {
    shown.set(nullptr);
    scheduler.run_ready();
  }
};

void report(benchmark::State& state, double seconds, int n) {
  state.counters["ms"] = seconds * 1e3 / n;
  state.counters["diff_kb"] = static_cast<double>(diff().size()) / 1024;
}

// The diff shown and taken away over and over; `fresh` shows a text not
// drawn before each time.
void shows(benchmark::State& state, bool fresh) {
  ui::install_highlighter(make_highlighter());
  View v;
  v.show(diff());
  v.hide();
  double total = 0;
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string text = fresh ? unseen_diff(n) : std::string();
    state.ResumeTiming();
    total += v.show(fresh ? text : diff());
    state.PauseTiming();
    v.hide();
    state.ResumeTiming();
    ++n;
  }
  report(state, total, n);
}

void DiffView_First(benchmark::State& state) { shows(state, true); }
void DiffView_Again(benchmark::State& state) { shows(state, false); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void DiffView_Pair(benchmark::State& state) {
  ui::install_highlighter(make_highlighter());
  View v;
  v.show(diff());
  v.hide();
  std::vector<double> firsts, agains, ratios;
  int n = 0;
  for (auto _ : state) {
    const std::string text = unseen_diff(n++);
    const double first = v.show(text);
    v.hide();
    const double again = v.show(diff());
    v.hide();
    firsts.push_back(first);
    agains.push_back(again);
    ratios.push_back(again / first);
  }
  state.counters["first_ms"] = median(firsts) * 1e3;
  state.counters["again_ms"] = median(agains) * 1e3;
  state.counters["again_over_first"] = median(ratios);
}

void DiffView_Tick(benchmark::State& state) {
  ui::install_highlighter(make_highlighter());
  const std::string row = services::parse_unified_diff(diff()).at(7).new_path + '\0' + "new";
  View v;
  v.show(diff());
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
BENCHMARK(DiffView_Pair)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(DiffView_Tick)->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace

BENCHMARK_MAIN();
