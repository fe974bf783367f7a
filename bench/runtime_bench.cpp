// A keyed list of 2,000 component rows, held two ways.
//
//   ListRender_First        the first render of the whole list: every row
//                           renders, every node is created, one patch list
//   ListRender_OneRow       one write of the row's own signal (each row reads
//                           a Signal<RowData>): that row alone renders
//   ListRender_OneRowViaList  one write of the list's signal that changes one
//                           row: the list renders again, 1,999 rows are
//                           skipped by equal props, one row renders
//   ListRender_OneRowViaSharedList  the same with rows kept as shared values
//                           that are never changed in place (a changed row is
//                           a new value): each row's props hold a pointer, so
//                           building and comparing them copies no text
//
// The OneRow benchmarks also report, from the same run: first_render_us (the
// mean of first renders of the same list, timed beside them), ratio (update
// time over first render time; the aim is at most 0.02), patch_ops and
// patch_bytes of the update. First reports the size of its patch list.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "runtime/runtime.h"
#include "runtime/testing/virtual_scheduler.h"
#include "thread_clock.h"

namespace {

using namespace quenlith::runtime;
using quenlith::testing::VirtualScheduler;

constexpr int kRows = 2000;

// Keeps the size of what would go to the page; applying it is the page's work.
class CountingWindow : public Window {
 public:
  void apply_patches(std::string_view json) override {
    last_bytes = json.size();
    last_ops = 0;
    for (std::size_t p = json.find("[\""); p != std::string::npos; p = json.find("[\"", p + 1)) {
      ++last_ops;
    }
  }
  void set_title(std::string) override {}
  void evaluate_script(std::string) override {}
  void open_window(WindowConfig, Element) override {}
  std::size_t last_bytes = 0;
  std::size_t last_ops = 0;

 protected:
  void open_in_browser(std::string) override {}
};

struct RowData {
  std::string id, label, status;
  bool operator==(const RowData&) const = default;
};

// A row as both lists show it.
template <class F>
Element row_element(const RowData& r, bool selected, F on_pick) {
  return h("div",
           {cls("repo-row", selected ? "repo-row-selected" : ""), on_click(std::move(on_pick))},
           h("div", {cls("repo-main")}, h("span", {cls("repo-label")}, r.label),
             h("span", {cls("repo-path")}, "/home/u/src/" + r.id)),
           h("span", {cls("status", "status-" + r.status)}, r.status));
}

// A row's data as the list holds it: a value, or a shared value that is
// replaced, never changed, so that its props compare by pointer.
using SharedRow = std::shared_ptr<const RowData>;
const RowData& data_of(const RowData& r) { return r; }
const RowData& data_of(const SharedRow& r) { return *r; }

template <class R>
struct RowProps {
  R row;
  bool selected = false;
  Callback<std::string> on_pick;
  bool operator==(const RowProps&) const = default;
};

template <class R>
Element Row(const RowProps<R>& p) {
  return row_element(data_of(p.row), p.selected, [p] { p.on_pick(data_of(p.row).id); });
}

template <class R>
struct ListProps {
  Signal<std::vector<R>> rows;
  bool operator==(const ListProps&) const = default;
};

template <class R>
Element List(const ListProps<R>& p) {
  auto selected = use_signal(std::string());
  auto pick = use_callback([selected](const std::string& id) { selected.set(id); });
  const std::string& sel = selected.get();
  return h("div", {cls("repo-list")}, each(p.rows.get(), [&](const R& r) {
             const std::string& id = data_of(r).id;
             return keyed(id, component(Row<R>, RowProps<R>{r, id == sel, pick}));
           }));
}

std::vector<RowData> make_rows() {
  std::vector<RowData> rows;
  for (int i = 0; i < kRows; ++i) {
    rows.push_back({"repo-" + std::to_string(i), "Repository " + std::to_string(i), "clean"});
  }
  return rows;
}

std::vector<SharedRow> make_shared_rows() {
  std::vector<SharedRow> rows;
  for (auto& r : make_rows()) rows.push_back(std::make_shared<const RowData>(std::move(r)));
  return rows;
}

// The same rows, each behind its own signal.
struct CellProps {
  Signal<RowData> row;
  bool operator==(const CellProps&) const = default;
};

Element Cell(const CellProps& p) {
  return row_element(p.row.get(), false, [] {});
}

struct CellListProps {
  std::vector<Signal<RowData>> rows;
  bool operator==(const CellListProps&) const = default;
};

Element CellList(const CellListProps& p) {
  return h("div", {cls("repo-list")}, each(p.rows, [&](const Signal<RowData>& r) {
             return keyed(r.peek().id, component(Cell, CellProps{r}));
           }));
}

std::vector<Signal<RowData>> make_cells() {
  std::vector<Signal<RowData>> cells;
  for (auto& r : make_rows()) cells.emplace_back(std::move(r));
  return cells;
}

// Mean time of the first render of `make_app()`'s tree, without building it.
template <class MakeApp>
double first_render_seconds(int times, MakeApp make_app) {
  double total = 0;
  for (int i = 0; i < times; ++i) {
    VirtualScheduler scheduler;
    CountingWindow window;
    Element app = make_app();
    double start = quenlith::bench::thread_seconds();
    auto root = std::make_unique<Root>(window, scheduler, std::move(app));
    total += quenlith::bench::thread_seconds() - start;
  }
  return total / times;
}

void ListRender_First(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto scheduler = std::make_unique<VirtualScheduler>();
    auto window = std::make_unique<CountingWindow>();
    Signal<std::vector<RowData>> rows(make_rows());
    state.ResumeTiming();
    auto root = std::make_unique<Root>(*window, *scheduler,
                                       component(List<RowData>, ListProps<RowData>{rows}));
    state.PauseTiming();
    bytes = window->last_bytes;
    root.reset();
    state.ResumeTiming();
  }
  state.counters["patch_bytes"] = static_cast<double>(bytes);
}

// The counters both one-row benchmarks report.
void report_update(benchmark::State& state, double first, double total, std::size_t ops,
                   std::size_t bytes) {
  const double update = total / static_cast<double>(state.iterations());
  state.counters["first_render_us"] = first * 1e6;
  state.counters["update_us"] = update * 1e6;
  state.counters["ratio"] = update / first;
  state.counters["patch_ops"] = static_cast<double>(ops);
  state.counters["patch_bytes"] = static_cast<double>(bytes);
}

void ListRender_OneRow(benchmark::State& state) {
  const double first =
      first_render_seconds(20, [] { return component(CellList, CellListProps{make_cells()}); });
  VirtualScheduler scheduler;
  CountingWindow window;
  std::vector<Signal<RowData>> cells = make_cells();
  Root root(window, scheduler, component(CellList, CellListProps{cells}));
  int n = 0;
  double total = 0;
  std::size_t ops = 0, bytes = 0;
  for (auto _ : state) {
    const int i = (n++ * 7919) % kRows;
    double start = quenlith::bench::thread_seconds();
    cells[i].update([&](RowData& r) { r.label = "Repository " + std::to_string(i) + " *"; });
    scheduler.run_ready();
    total += quenlith::bench::thread_seconds() - start;
    ops = window.last_ops;
    bytes = window.last_bytes;
    state.PauseTiming();
    cells[i].update([&](RowData& r) { r.label = "Repository " + std::to_string(i); });
    scheduler.run_ready();
    state.ResumeTiming();
  }
  report_update(state, first, total, ops, bytes);
}

// One row changed through the list's signal: `set_label(rows, i, label)`.
template <class R, class SetLabel>
void one_row_via_list(benchmark::State& state, std::vector<R> (*make)(), SetLabel set_label) {
  using Rows = std::vector<R>;
  const double first = first_render_seconds(
      20, [&] { return component(List<R>, ListProps<R>{Signal<Rows>(make())}); });
  VirtualScheduler scheduler;
  CountingWindow window;
  Signal<Rows> rows(make());
  Root root(window, scheduler, component(List<R>, ListProps<R>{rows}));
  int n = 0;
  double total = 0;
  std::size_t ops = 0, bytes = 0;
  for (auto _ : state) {
    const int i = (n++ * 7919) % kRows;
    double start = quenlith::bench::thread_seconds();
    rows.update([&](Rows& v) { set_label(v, i, "Repository " + std::to_string(i) + " *"); });
    scheduler.run_ready();
    total += quenlith::bench::thread_seconds() - start;
    ops = window.last_ops;
    bytes = window.last_bytes;
    state.PauseTiming();
    rows.update([&](Rows& v) { set_label(v, i, "Repository " + std::to_string(i)); });
    scheduler.run_ready();
    state.ResumeTiming();
  }
  report_update(state, first, total, ops, bytes);
}

void ListRender_OneRowViaList(benchmark::State& state) {
  one_row_via_list(state, make_rows, [](std::vector<RowData>& v, int i, std::string label) {
    v[i].label = std::move(label);
  });
}

void ListRender_OneRowViaSharedList(benchmark::State& state) {
  one_row_via_list(state, make_shared_rows,
                   [](std::vector<SharedRow>& v, int i, std::string label) {
                     RowData changed = *v[i];
                     changed.label = std::move(label);
                     v[i] = std::make_shared<const RowData>(std::move(changed));
                   });
}

BENCHMARK(ListRender_First)->Unit(benchmark::kMicrosecond);
BENCHMARK(ListRender_OneRow)->Unit(benchmark::kMicrosecond);
BENCHMARK(ListRender_OneRowViaList)->Unit(benchmark::kMicrosecond);
BENCHMARK(ListRender_OneRowViaSharedList)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
