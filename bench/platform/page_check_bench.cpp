// The folder window's page while its repositories are checked: the real
// Workspace in a real web view (offscreen), over a folder of N repositories
// whose probes answer at the rate the real probe does.
//
//   PageCheck/N   the Workspace opens on the folder and checks every
//                 repository, then the re-check switch is clicked and every
//                 repository is checked again. Each probe sleeps on the probe
//                 lane for as long as a real probe of a small repository with
//                 a fake gh took on this machine (probe_ms, measured at the
//                 start), then answers one of four statuses in turn (ready to
//                 merge, uncommitted, clean, checks running: two of them
//                 pulse), shifted by one for the second round so each row
//                 changes again. The page is asked for "1" every 20 ms, one
//                 question at a time, as a tool polling the window would.
//                 Counters, for the first check (first_) and the re-check
//                 (again_):
//                   answer_ms       the longest the page took to answer
//                   rows_answer_ms  the same, asked once rows show (the
//                                   page's own start left out)
//                   lists           patch lists the page applied
//                   frames          frames that drew a patch list
//                   task_ms         the page's longest task (of those over
//                                   50 ms)
//                   apply_us        per probe result, the page's time
//                                   applying the lists
//                   apply_max_ms    the longest the page took to apply one
//                                   list
//                   ui_gap_ms       the longest the interface thread was
//                                   held
//                   page_us         the web process's processor time per
//                                   probe result
//                   ui_us           the interface thread's processor time
//                                   per probe result
//                   s               from the open (or the click) to the last
//                                   row checked
//                 and first_rows_ms, from the open to the first rows shown.
//                 Aims: answer_ms at most 100 at 1,000 and at 3,000; the
//                 figures of 3,000 at most 3.3 times those of 1,000.
//
// The old code is measured by building this same file against it; run the
// two programs in turns, each inside run_isolated.sh:
//
//   tests/platform/run_isolated.sh build/bench/page_check_bench
//
// With QN_BENCH_DUMP=1 in the environment, each answer slower than 100 ms is
// printed with its time and the page's counts then.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QEventLoop>
#include <QTimer>
#include <QVariant>
#include <QWebEnginePage>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../probe_fixture.h"
#include "../thread_clock.h"
#include "fixtures/fixtures.h"
#include "platform/qt_scheduler.h"
#include "platform/web_window.h"
#include "runtime/component.h"
#include "runtime/element.h"
#include "services/probe.h"
#include "ui/screens/workspace.h"
#include "ui/state/workspace_state.h"
#include "ui/style.h"
#include "ui/window_root.h"

namespace {

namespace fs = std::filesystem;
using namespace quenlith;
using nlohmann::json;

platform::WebShell* g_shell = nullptr;
fs::path g_root;
services::RepoStatus g_real;  // what a real probe of the fixture found
int g_probe_ms = 100;

// A probe of one small repository with a fake gh, as the application runs it:
// the median of a few.
void measure_real_probe() {
  auto repo = bench::make_probe_repo(1);
  std::vector<double> ms;
  for (int i = 0; i < 7; ++i) {
    QElapsedTimer t;
    t.start();
    g_real = services::probe_repo(repo->dir());
    ms.push_back(static_cast<double>(t.nsecsElapsed()) / 1e6);
  }
  std::sort(ms.begin(), ms.end());
  g_probe_ms = std::max(1, static_cast<int>(ms[ms.size() / 2]));
}

// The status of repository `i` in round `round`: four kinds in turn.
services::RepoStatus status_of(int i, int round) {
  services::RepoStatus s = g_real;
  switch ((i + round) % 4) {
    case 0:  // ready to merge
      break;
    case 1:  // uncommitted: pulses
      s.current_pr.reset();
      s.changed_files = 3;
      break;
    case 2:  // clean
      s.current_pr.reset();
      s.changed_files = 0;
      s.ahead_of_base = 0;
      s.release.releases_here = false;
      break;
    default:  // checks running: pulses
      if (s.current_pr) s.current_pr->checks = services::ChecksState::Running;
      s.changed_files = 0;
      break;
  }
  return s;
}

fs::path folder_of(int n) {
  const fs::path dir = g_root / ("folder" + std::to_string(n));
  if (fs::exists(dir)) return dir;
  for (int i = 0; i < n; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "repo%05d", i);
    const fs::path git = dir / name / ".git";
    fs::create_directories(git / "objects");
    fs::create_directories(git / "refs");
    std::ofstream(git / "HEAD") << "ref: refs/heads/main\n";
  }
  return dir;
}

// What the window root gives the page, around the Workspace.
struct BenchRootProps {
  std::string folder;
  std::shared_ptr<const ui::RunServices> services;
  bool operator==(const BenchRootProps&) const = default;
};

runtime::Element BenchRoot(const BenchRootProps& p) {
  auto settings = runtime::use_signal(services::LlmConfig{});
  auto light = runtime::use_signal(false);
  auto pinned = runtime::use_signal(true);
  runtime::Window& window = runtime::use_window();
  runtime::use_effect([&window] {
    window.evaluate_script(ui::style_injection_script(ui::stylesheet()));
    window.evaluate_script(ui::body_class_script(false));
  });
  auto leave = runtime::use_callback([] {});
  return runtime::component(
      ui::Workspace, ui::WorkspaceProps{p.folder, settings, light, pinned, leave, p.services});
}

// Counts the page's patch lists, the frames that drew one (one question per
// list, so no frame is asked for that the page would not draw anyway) and
// the page's longest task, and times the applying of each list.
const char* kPageCounters =
    "(function(){var q={lists:0,frames:0,longest:0,work:0,most:0,asked:false};window.__qnBench=q;"
    "var apply=window.qnApply;window.qnApply=function(ops){q.lists++;var t=performance.now();"
    "apply(ops);var took=performance.now()-t;q.work+=took;if(took>q.most)q.most=took;"
    "if(!q.asked){q.asked=true;"
    "requestAnimationFrame(function(){q.asked=false;q.frames++;});}};"
    "new PerformanceObserver(function(l){l.getEntries().forEach(function(e){"
    "if(e.duration>q.longest)q.longest=e.duration;});}).observe({entryTypes:['longtask']});"
    "})()";

const char* kAsk =
    "JSON.stringify([document.getElementsByClassName('sidebar-row').length,"
    "!!document.querySelector('.sidebar-switch.spinning'),"
    "window.__qnBench?[__qnBench.lists,__qnBench.frames,__qnBench.longest,__qnBench.work,"
    "__qnBench.most]:[0,0,0,0,0]])";

double process_cpu_seconds(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> fields;
  std::string field;
  for (char c : text.substr(close + 2)) {
    if (c == ' ') {
      fields.push_back(field);
      field.clear();
    } else {
      field += c;
    }
  }
  // utime and stime are the 14th and 15th fields; the first two are cut.
  if (fields.size() < 13) return 0;
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  return (std::stod(fields[11]) + std::stod(fields[12])) / ticks;
}

// Asks the page for "1" (and a few counts) every 20 ms, one question at a
// time, and keeps the longest wait for an answer.
struct Poller {
  platform::WebWindow* window;
  QElapsedTimer clock;
  double longest_ms = 0;
  double longest_with_rows_ms = 0;  // of questions asked once rows showed
  json last = json::array({0, false, json::array({0, 0, 0, 0, 0})});
  bool stopped = false;
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);

  void start() {
    clock.start();
    ask();
  }
  void ask() {
    const qint64 sent = clock.nsecsElapsed();
    const bool with_rows = rows() > 0;
    std::weak_ptr<bool> token = alive;
    window->page()->runJavaScript(
        QString::fromUtf8(kAsk), [this, sent, with_rows, token](const QVariant& v) {
          if (token.expired()) return;
          const double took = static_cast<double>(clock.nsecsElapsed() - sent) / 1e6;
          longest_ms = std::max(longest_ms, took);
          if (with_rows) longest_with_rows_ms = std::max(longest_with_rows_ms, took);
          if (took > 100 && std::getenv("QN_BENCH_DUMP")) {
            std::fprintf(stderr, "slow answer %.0f ms at %.1f s, rows %s\n", took,
                         static_cast<double>(sent) / 1e9, last.dump().c_str());
          }
          const std::string text = v.toString().toStdString();
          if (!text.empty()) last = json::parse(text);
          if (stopped) return;
          QTimer::singleShot(20, [this, token] {
            if (!token.expired() && !stopped) ask();
          });
        });
  }
  int rows() const { return last[0].get<int>(); }
  bool spinning() const { return last[1].get<bool>(); }
  double lists() const { return last[2][0].get<double>(); }
  double frames() const { return last[2][1].get<double>(); }
  double longest_task() const { return last[2][2].get<double>(); }
  double list_ms() const { return last[2][3].get<double>(); }
  double longest_list_ms() const { return last[2][4].get<double>(); }
};

double g_ui_gap_ms = 0;  // the longest the interface thread was held

// The event loop, looked at every 10 ms, until `done` or the limit.
void run_events_until(const std::function<bool()>& done, int limit_ms) {
  if (done()) return;
  QEventLoop loop;
  QTimer check;
  QElapsedTimer t;
  t.start();
  qint64 last = 0;
  QObject::connect(&check, &QTimer::timeout, [&] {
    const qint64 now = t.nsecsElapsed();
    g_ui_gap_ms = std::max(g_ui_gap_ms, static_cast<double>(now - last) / 1e6 - 10);
    last = now;
    if (done() || t.elapsed() > limit_ms) loop.quit();
  });
  check.start(10);
  loop.exec();
}

struct Phase {
  double answer_ms = 0, rows_answer_ms = 0, ui_gap_ms = 0, frames = 0, task_ms = 0, lists = 0,
         list_ms = 0, list_max_ms = 0, page_s = 0, ui_s = 0, s = 0;
};

void BM_PageCheck(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const fs::path folder = folder_of(n);
  auto round = std::make_shared<int>(0);
  auto s = std::make_shared<ui::RunServices>();
  s->probe = [round, ms = g_probe_ms](const std::string& repo) {
    ::usleep(static_cast<useconds_t>(ms) * 1000);
    const int i = std::stoi(repo.substr(repo.size() - 5));
    return status_of(i, *round);
  };
  const std::shared_ptr<const ui::RunServices> services = s;
  const int limit_ms = 15 * 60 * 1000;

  for (auto _ : state) {
    *round = 0;
    platform::WebWindow* window =
        g_shell->open(runtime::WindowConfig{"Quenlith", 1200, 800, (g_root / "web").string()},
                      runtime::component(BenchRoot, BenchRootProps{folder.string(), services}));
    window->evaluate_script(kPageCounters);
    Poller poll{window};
    run_events_until([&] { return window->page()->renderProcessPid() > 0; }, 60000);
    const long pid = static_cast<long>(window->page()->renderProcessPid());

    const auto measure = [&](const std::function<void()>& begin, Phase& out, double* first_rows) {
      const double page0 = process_cpu_seconds(pid);
      const double ui0 = bench::thread_seconds();
      const double lists0 = poll.lists(), frames0 = poll.frames(), work0 = poll.list_ms();
      poll.longest_ms = 0;
      poll.longest_with_rows_ms = 0;
      g_ui_gap_ms = 0;
      QElapsedTimer t;
      t.start();
      begin();
      bool spun = false;
      run_events_until(
          [&] {
            if (first_rows && *first_rows < 0 && poll.rows() > 0) {
              *first_rows = static_cast<double>(t.nsecsElapsed()) / 1e6;
            }
            spun = spun || poll.spinning();
            return spun && poll.rows() == n && !poll.spinning();
          },
          limit_ms);
      out.s = static_cast<double>(t.nsecsElapsed()) / 1e9;
      out.answer_ms = poll.longest_ms;
      out.rows_answer_ms = poll.longest_with_rows_ms;
      out.ui_gap_ms = g_ui_gap_ms;
      out.page_s = process_cpu_seconds(pid) - page0;
      out.ui_s = bench::thread_seconds() - ui0;
      out.lists = poll.lists() - lists0;
      out.frames = poll.frames() - frames0;
      out.list_ms = poll.list_ms() - work0;
      out.task_ms = poll.longest_task();
      out.list_max_ms = poll.longest_list_ms();
    };

    Phase first, again;
    double first_rows = -1;
    measure([&] { poll.start(); }, first, &first_rows);
    // The longest task so far belongs to the first check.
    window->evaluate_script("if(window.__qnBench){__qnBench.longest=0;__qnBench.most=0;}");
    measure(
        [&] {
          *round = 1;
          window->evaluate_script("document.querySelector('.sidebar-switch').click();");
        },
        again, nullptr);

    poll.stopped = true;
    *poll.alive = false;
    window->close();  // deletes itself
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    run_events_until([] { return false; }, 500);

    state.SetIterationTime(first.s + again.s);
    const auto put = [&](const std::string& prefix, const Phase& p) {
      state.counters[prefix + "answer_ms"] = p.answer_ms;
      state.counters[prefix + "rows_answer_ms"] = p.rows_answer_ms;
      state.counters[prefix + "ui_gap_ms"] = p.ui_gap_ms;
      state.counters[prefix + "frames"] = p.frames;
      state.counters[prefix + "task_ms"] = p.task_ms;
      state.counters[prefix + "lists"] = p.lists;
      state.counters[prefix + "apply_us"] = p.list_ms * 1e3 / n;
      state.counters[prefix + "apply_max_ms"] = p.list_max_ms;
      state.counters[prefix + "page_us"] = p.page_s * 1e6 / n;
      state.counters[prefix + "ui_us"] = p.ui_s * 1e6 / n;
      state.counters[prefix + "s"] = p.s;
    };
    put("first_", first);
    put("again_", again);
    state.counters["first_rows_ms"] = first_rows;
    state.counters["probe_ms"] = g_probe_ms;
  }
}
BENCHMARK(BM_PageCheck)
    ->Arg(1000)
    ->Arg(3000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  testing::TempDir root;
  g_root = root.path();
  // Before the web engine starts: it changes the environment as it does.
  bench::set_probe_environment(g_root);
  measure_real_probe();

  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  int qt_argc = 1;
  char name[] = "page_check_bench";
  char* qt_argv[] = {name, nullptr};
  QApplication app(qt_argc, qt_argv);
  platform::QtScheduler scheduler;
  platform::WebShell shell(scheduler);
  g_shell = &shell;
  {
    std::ifstream load("/proc/loadavg");
    std::string line;
    std::getline(load, line);
    std::fprintf(stderr, "load average: %s\n", line.c_str());
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
