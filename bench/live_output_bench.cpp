// A running step's output on its way to the page: the lines reach the run's
// record in batches, as the driver flushes them, and the detail pane shows the
// node's log. What matters is what each flush sends to the page.
//
//   LiveOutput/lines/lines_per_flush
//
// 5,000 and 20,000 lines of about 70 bytes at 1,000 lines a second: 50 lines
// per flush at the driver's 50 ms pace, and 7 per flush for a loop that
// flushes every turn. 300,000 lines of 100 bytes (30 MB) at 1.5 MB a second:
// 750 lines per flush.
//
// Counters, side by side from the same run: printed_bytes (what the step
// printed) and sent_bytes (all patch lists of the flushes), ratio (sent over
// printed; the aim is at most 3), max_flush_bytes (the largest patch list; at
// most the kept tail and a little), flush_us (the runtime's work per flush).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "runtime/runtime.h"
#include "runtime/testing/virtual_scheduler.h"
#include "thread_clock.h"
#include "ui/components/detail_pane.h"
#include "ui/state/run_state.h"

namespace {

using namespace quenlith;
using namespace quenlith::runtime;
using quenlith::testing::VirtualScheduler;

class CountingWindow : public Window {
 public:
  void apply_patches(std::string_view json) override {
    total += json.size();
    largest = std::max(largest, json.size());
  }
  void set_title(std::string) override {}
  void evaluate_script(std::string) override {}
  void open_window(WindowConfig, Element) override {}
  std::size_t total = 0;
  std::size_t largest = 0;

 protected:
  void open_in_browser(std::string) override {}
};

const flow::RunKey kKey{"/repo/a", "f", ""};

struct PaneProps {
  Signal<ui::Runs> runs;
  bool operator==(const PaneProps&) const = default;
};

// The pane as the Workspace feeds it: the node's record out of `runs`.
Element Pane(const PaneProps& p) {
  ui::DetailPaneProps d;
  flow::RunNode node;
  node.id = "s";
  node.title = "Script";
  d.node = node;
  const auto& all = p.runs.get();
  if (auto it = all.find(kKey); it != all.end()) {
    if (auto n = it->second.nodes.find("s"); n != it->second.nodes.end()) d.run = n->second;
  }
  return component(ui::DetailPane, d);
}

std::string line_text(long i, std::size_t width) {
  char head[32];
  std::snprintf(head, sizeof head, "line %07ld: ", i);
  std::string s = head;
  while (s.size() < width) s += "the quick brown fox jumps over the lazy dog ";
  s.resize(width);
  return s;
}

void LiveOutput(benchmark::State& state) {
  const long lines = state.range(0);
  const long per_flush = state.range(1);
  const std::size_t width = lines >= 100000 ? 100 : 70;
  std::size_t printed = 0, sent = 0, largest = 0, flushes = 0;
  double seconds = 0;
  for (auto _ : state) {
    VirtualScheduler scheduler;
    CountingWindow window;
    Signal<ui::Runs> runs{ui::Runs{}};
    runs.update([](ui::Runs& all) {
      all[kKey].generation = 1;
      all[kKey].nodes["s"].status = flow::NodeStatus::Running;
    });
    Root root(window, scheduler, component(Pane, PaneProps{runs}));
    window.total = 0;
    printed = 0;
    flushes = 0;
    seconds = 0;
    std::vector<std::string> batch;
    for (long i = 0; i < lines;) {
      batch.clear();
      for (long k = 0; k < per_flush && i < lines; ++k, ++i) {
        batch.push_back(line_text(i, width));
        printed += width + 1;
      }
      double start = quenlith::bench::thread_seconds();
      ui::append_node_outputs(runs, kKey, 1, "s", batch);
      scheduler.run_ready();
      seconds += quenlith::bench::thread_seconds() - start;
      ++flushes;
    }
    sent = window.total;
    largest = window.largest;
  }
  state.counters["printed_bytes"] = static_cast<double>(printed);
  state.counters["sent_bytes"] = static_cast<double>(sent);
  state.counters["ratio"] = static_cast<double>(sent) / static_cast<double>(printed);
  state.counters["max_flush_bytes"] = static_cast<double>(largest);
  state.counters["flush_us"] = seconds * 1e6 / static_cast<double>(flushes);
}

BENCHMARK(LiveOutput)
    ->Args({5000, 50})
    ->Args({5000, 7})
    ->Args({20000, 50})
    ->Args({300000, 750})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
