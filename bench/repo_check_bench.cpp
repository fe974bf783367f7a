// Checking a folder of many repositories, as a Workspace window opens on it.
//
//   Check/N          the Workspace on the in-memory page over a folder of N
//                    real repositories (copies of one that probes down every
//                    path, with a fake gh), its probes on 16 workers as the
//                    desktop's probe lane runs them; the interface thread is
//                    this one. Counters: check_s (mount to the last row
//                    drawn), first_draw_ms (the mount: every row drawn),
//                    longest_task_ms (the longest the interface thread was
//                    held at a stretch, the first drawing included; both in
//                    the thread's processor time, since on a busy machine
//                    its wall time mostly measures the neighbours), heap_mb
//                    (the most heap in use over what it was before the
//                    window opened), renders_per_result and
//                    placed_per_result (components rendered and placed per
//                    probe result), page_apply_ms (the in-memory page's
//                    time applying the patches, all told: the web view's
//                    work on the desktop, left out of the figures above).
//                    Aims: longest_task_ms at most 100, heap_mb of 1,000 at
//                    most 100 over that of 1, of 2,000 at most 2.2 times
//                    that of 1,000.
//   CheckBesideShell/1000  in turns, the same check and a shell running the
//                    same git and gh commands for each repository, 16 at a
//                    time (xargs -P 16): check_s, shell_s and their ratio.
//                    Aim: ratio at most 1.3.
//   Scan/N/old, Scan/N/new  the folder's scan alone, as it was (each test by
//                    the whole path) and as it is (relative to the folder).
//   FirstDraw/N/old, FirstDraw/N/new  the Workspace opening until every row
//                    is drawn, its probes left waiting: the longest hold of
//                    the interface thread, with the scan in the first drawing
//                    (as it was) or on a worker (as it is).
//                    Aim: at most 100 ms.
//   RoundTasks/N/old, RoundTasks/N/new  the heap a round's N probe tasks hold
//                    while their probes run: each task with a copy of the
//                    folder's list (as it was) or with its own repository.
//   ResultRedraw/N/old, ResultRedraw/N/new  the interface thread's time for
//                    one probe result in a sidebar of N rows: every row built
//                    again and placed in the list (as it was), or the row's
//                    own signal written.
//
//   build/bench/repo_check_bench

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/text.h"
#include "fixtures/fixtures.h"
#include "probe_fixture.h"
#include "runtime/root.h"
#include "runtime/testing/dom.h"
#include "runtime/testing/test_app.h"
#include "runtime/testing/virtual_scheduler.h"
#include "services/process.h"
#include "thread_clock.h"
#include "ui/components/repo_sidebar.h"
#include "ui/screens/workspace.h"
#include "ui/state/repo_probe.h"

// The heap in use, counted at every allocation of this program.
namespace {
std::atomic<long long> heap_live{0};
std::atomic<long long> heap_peak{0};

void counted(void* p) {
  const long long now = heap_live.fetch_add(static_cast<long long>(malloc_usable_size(p))) +
                        static_cast<long long>(malloc_usable_size(p));
  long long peak = heap_peak.load(std::memory_order_relaxed);
  while (now > peak && !heap_peak.compare_exchange_weak(peak, now)) {
  }
}
}  // namespace

void* operator new(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  counted(p);
  return p;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  heap_live.fetch_sub(static_cast<long long>(malloc_usable_size(p)));
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

namespace fs = std::filesystem;
using namespace quenlith;
using Clock = std::chrono::steady_clock;

constexpr int kWorkers = 16;  // the desktop's probe lane on this machine: max(8, 2 x cores)

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// The interface thread is the caller's; jobs run on a pool per lane.
class ThreadedScheduler : public runtime::Scheduler {
 public:
  ThreadedScheduler() {
    for (int i = 0; i < kWorkers; ++i) workers_.emplace_back([this] { work(); });
  }
  ~ThreadedScheduler() override {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    jobs_cv_.notify_all();
    for (auto& w : workers_) w.join();
  }

  void post(std::function<void()> fn) override {
    {
      std::lock_guard lock(mu_);
      main_.push_back(std::move(fn));
    }
    main_cv_.notify_one();
  }
  void run_in_pool(std::function<void()> job, runtime::Lane) override {
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(job));
      ++in_flight_;
    }
    jobs_cv_.notify_one();
  }
  void post_after(runtime::Millis delay, std::function<void()> fn) override {
    timers_.emplace(Clock::now() + delay, std::move(fn));
  }

  // Runs the interface thread's work until no job is left and nothing waits
  // to run on it; notes the longest single piece of work.
  double run_until_idle(const double& set_apart_ms) {
    double longest = 0;
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock lock(mu_);
        main_cv_.wait_for(lock, std::chrono::milliseconds(50),
                          [&] { return !main_.empty() || in_flight_ == 0; });
        if (main_.empty()) {
          if (in_flight_ == 0) return longest;
          continue;
        }
        fn = std::move(main_.front());
        main_.pop_front();
      }
      const double t = bench::thread_seconds();
      const double apart = set_apart_ms;
      fn();
      longest = std::max(longest, (bench::thread_seconds() - t) * 1000 - (set_apart_ms - apart));
    }
  }

 private:
  void work() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        jobs_cv_.wait(lock, [&] { return closing_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();  // posts its result before it counts as done
      {
        std::lock_guard lock(mu_);
        --in_flight_;
      }
      main_cv_.notify_one();
    }
  }

  std::mutex mu_;
  std::condition_variable main_cv_, jobs_cv_;
  std::deque<std::function<void()>> main_, jobs_;
  std::multimap<Clock::time_point, std::function<void()>> timers_;  // none fire during a check
  std::size_t in_flight_ = 0;
  bool closing_ = false;
  std::vector<std::thread> workers_;
};

// Patches go to the in-memory page and are not kept. The desktop hands them
// to the web view's own process, so applying them here is not the interface
// thread's time: it is counted apart.
class PageWindow : public testing::FakeWindow {
 public:
  explicit PageWindow(testing::Dom& page) : FakeWindow(&page), page_(page) {}
  void apply_patches(std::string_view json) override {
    const double t = bench::thread_seconds();
    page_.apply(json);
    applying_ms += (bench::thread_seconds() - t) * 1000;
  }
  double applying_ms = 0;

 private:
  testing::Dom& page_;
};

// Folders of 1, 1,000 and 2,000 copies of one probe repository, the shell's
// script beside them.
struct Folders {
  testing::TempDir root;
  std::unique_ptr<testing::TestRepo> model;
  fs::path script;

  Folders() {
    bench::set_probe_environment(root.path());
    script = root.path() / "probe.sh";
    testing::write_file(script, bench::shell_probe_script());
    model = bench::make_probe_repo(1);
    fs::remove_all(model->dir() / ".git" / "hooks");
    const services::RepoStatus s = services::probe_repo(folder(1) / "repo10000");
    if (!s.current_pr || s.open_prs.size() != 2 || s.changed_files != 1) {
      std::fprintf(stderr, "repo_check_bench: the copies do not probe as expected\n");
      std::exit(1);
    }
  }
  // Made on first use.
  fs::path folder(int n) const {
    const fs::path dir = root.path() / ("folder" + std::to_string(n));
    if (fs::exists(dir)) return dir;
    fs::create_directories(dir);
    for (int i = 0; i < n; ++i) {
      fs::copy(model->dir(), dir / ("repo" + std::to_string(10000 + i)),
               fs::copy_options::recursive);
    }
    return dir;
  }
};

Folders& folders() {
  static Folders f;
  return f;
}

// The Workspace of a window on `folder`, in the light theme.
runtime::Element workspace_on(const fs::path& folder, std::shared_ptr<ui::RunServices> s) {
  return runtime::component(ui::Workspace,
                            ui::WorkspaceProps{.folder = folder.string(),
                                               .settings = runtime::Signal<services::LlmConfig>(),
                                               .light = runtime::Signal<bool>(true),
                                               .theme_pinned = runtime::Signal<bool>(false),
                                               .services = std::move(s)});
}

struct CheckFigures {
  double check_s = 0, first_draw_ms = 0, longest_ms = 0, heap_mb = 0;
  double renders_per_result = 0, placed_per_result = 0;
  double page_apply_ms = 0;
};

CheckFigures check_folder(const fs::path& folder, int count) {
  CheckFigures out;
  auto s = std::make_shared<ui::RunServices>(ui::default_run_services());
  s->window_in_front = [] { return true; };
  s->show_notification = [](const std::string&, const std::string&) {};
  const long long before = heap_live.load();
  heap_peak = before;
  {
    ThreadedScheduler scheduler;
    testing::Dom page;
    PageWindow window(page);
    const runtime::RenderCounts counts = runtime::render_counts();
    const auto start = Clock::now();
    const double cpu_start = bench::thread_seconds();
    runtime::Root root(window, scheduler, workspace_on(folder, s));
    out.first_draw_ms = (bench::thread_seconds() - cpu_start) * 1000 - window.applying_ms;
    out.longest_ms = std::max(out.first_draw_ms, scheduler.run_until_idle(window.applying_ms));
    out.page_apply_ms = window.applying_ms;
    out.check_s = ms_since(start) / 1000;
    const runtime::RenderCounts after = runtime::render_counts();
    out.renders_per_result = static_cast<double>(after.renders - counts.renders) / count;
    out.placed_per_result = static_cast<double>(after.placed - counts.placed) / count;
    if (page.query_all(".sidebar-row").size() != static_cast<std::size_t>(count) ||
        page.query_all(".sidebar-note.status-done").size() != static_cast<std::size_t>(count)) {
      std::fprintf(stderr, "repo_check_bench: not every row shows its probe\n");
      std::exit(1);
    }
    out.heap_mb = static_cast<double>(heap_peak.load() - before) / (1 << 20);
  }
  return out;
}

void BM_Check(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const fs::path folder = folders().folder(n);
  CheckFigures f;
  for (auto _ : state) f = check_folder(folder, n);
  state.counters["check_s"] = f.check_s;
  state.counters["first_draw_ms"] = f.first_draw_ms;
  state.counters["longest_task_ms"] = f.longest_ms;
  state.counters["heap_mb"] = f.heap_mb;
  state.counters["renders_per_result"] = f.renders_per_result;
  state.counters["placed_per_result"] = f.placed_per_result;
  state.counters["page_apply_ms"] = f.page_apply_ms;
}

double shell_seconds(const fs::path& folder) {
  const auto start = Clock::now();
  const std::string line = "cd '" + folder.string() + "' && printf '%s\\0' */ | xargs -0 -P " +
                           std::to_string(kWorkers) + " -n 1 sh '" + folders().script.string() +
                           "'";
  auto r = services::run_cli(folder, "sh", {"-c", line});
  if (!r.ok()) {
    std::fprintf(stderr, "repo_check_bench: the shell failed: %s\n", r.error().c_str());
    std::exit(1);
  }
  return ms_since(start) / 1000;
}

void BM_CheckBesideShell(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const fs::path folder = folders().folder(n);
  double check = 0, shell = 0;
  for (auto _ : state) {
    shell += shell_seconds(folder);
    check += check_folder(folder, n).check_s;
  }
  state.counters["check_s"] = check / static_cast<double>(state.iterations());
  state.counters["shell_s"] = shell / static_cast<double>(state.iterations());
  state.counters["ratio"] = check / shell;
}

// --- what a round's tasks hold, and what a result costs the list ---------

std::vector<services::RepoEntry> entries(int n) {
  std::vector<services::RepoEntry> out;
  for (int i = 0; i < n; ++i) {
    const std::string path = "/home/someone/src/organisation/service-" + std::to_string(i);
    out.push_back({path, "service-" + std::to_string(i)});
  }
  return out;
}

// The task as it was: a copy of the whole list with every probe.
runtime::Task<> legacy_probe_task(std::string repo, std::vector<services::RepoEntry> repos,
                                  ui::WorkspaceState ws) {
  co_await ui::probe_repo_task(std::move(repo), ws, runtime::Party{runtime::new_party_id()});
  benchmark::DoNotOptimize(repos.data());
}

void BM_RoundTasks(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const bool old = state.range(1) == 0;
  double held_mb = 0, spawn_ms = 0;
  for (auto _ : state) {
    testing::VirtualScheduler scheduler;
    auto owner = std::make_shared<runtime::detail::TaskOwner>(scheduler);
    ui::RunServices services;
    services.probe = [](const std::string&) { return services::RepoStatus{}; };
    ui::WorkspaceState ws = ui::make_workspace_state(
        entries(n), {}, runtime::Signal<services::LlmConfig>(), runtime::Spawn(owner), services);
    const long long before = heap_live.load();
    const double t = bench::thread_seconds();
    if (old) {
      const auto& repos = ws.repos.peek();
      ws.pending_probes.set(repos.size());
      for (const auto& e : repos) ws.spawn(legacy_probe_task(e.path.string(), repos, ws));
    } else {
      ui::recheck_all_repos(ws);
    }
    scheduler.run_ready();
    spawn_ms = (bench::thread_seconds() - t) * 1000;
    held_mb = static_cast<double>(heap_live.load() - before) / (1 << 20);
    scheduler.run_all_jobs();
  }
  state.counters["held_mb"] = held_mb;
  state.counters["spawn_ms"] = spawn_ms;
}

// The sidebar as it was: every row built again on each result and handed
// down as one list, each row a component keyed by its path.
struct LegacyRowProps {
  ui::SidebarRepo row;
  bool operator==(const LegacyRowProps&) const = default;
};
runtime::Element LegacyRow(const LegacyRowProps& p) {
  return runtime::h("div", {runtime::cls("sidebar-row")}, p.row.name, p.row.detail);
}
struct LegacyListProps {
  std::vector<ui::SidebarRepo> rows;
  bool operator==(const LegacyListProps&) const = default;
};
runtime::Element LegacyList(const LegacyListProps& p) {
  return runtime::h(
      "div", {runtime::cls("sidebar-list")}, runtime::each(p.rows, [](const ui::SidebarRepo& r) {
        return runtime::keyed(r.path, runtime::component(LegacyRow, LegacyRowProps{r}));
      }));
}
struct LegacyHostProps {
  std::vector<services::RepoEntry> repos;
  runtime::Signal<ui::RepoStatuses> statuses;
  bool operator==(const LegacyHostProps&) const = default;
};
runtime::Element LegacyHost(const LegacyHostProps& p) {
  return runtime::component(
      LegacyList, LegacyListProps{ui::build_sidebar_rows(p.repos, p.statuses.get(), {}, "")});
}

struct NewHostProps {
  ui::SidebarRows rows;
  bool operator==(const NewHostProps&) const = default;
};
runtime::Element NewHost(const NewHostProps& p) {
  return runtime::component(ui::RepoSidebar, ui::RepoSidebarProps{.repos = p.rows});
}

void BM_ResultRedraw(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const bool old = state.range(1) == 0;
  const auto repos = entries(n);
  runtime::Signal<ui::RepoStatuses> statuses;
  ui::SidebarRows rows = ui::SidebarRows::for_repos(repos);
  testing::TestApp app(old ? runtime::component(LegacyHost, LegacyHostProps{repos, statuses})
                           : runtime::component(NewHost, NewHostProps{rows}));
  services::RepoStatus status;
  std::uint64_t round = 0;
  double cpu = 0;
  for (auto _ : state) {
    const services::RepoEntry& e = repos[round % repos.size()];
    status.changed_files = ++round;
    const double t = bench::thread_seconds();
    if (old) {
      statuses.update([&](ui::RepoStatuses& m) { m[e.path] = status; });
    } else {
      rows.find(e.path)->set(ui::sidebar_row(e, &status));
    }
    app.settle();
    cpu += bench::thread_seconds() - t;
  }
  state.counters["result_us"] = cpu * 1e6 / static_cast<double>(state.iterations());
}

// The folder's scan as it was: std::filesystem, every test by the whole
// path.
namespace legacy_scan {

std::optional<std::string> read_start(const fs::path& file, std::size_t limit) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::string out(limit, '\0');
  std::size_t got = 0;
  while (got < limit) {
    const ssize_t n = ::read(fd, out.data() + got, limit - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.resize(got);
  return out;
}

bool usable_head(const fs::path& head) {
  struct stat st {};
  if (::lstat(head.c_str(), &st) != 0) return false;
  if (S_ISLNK(st.st_mode)) {
    std::array<char, 256> target{};
    const ssize_t n = ::readlink(head.c_str(), target.data(), target.size() - 1);
    return n >= 5 &&
           std::string_view(target.data(), static_cast<std::size_t>(n)).starts_with("refs/");
  }
  const auto text = read_start(head, 255);
  return text && (text->starts_with("ref: refs/") || text->size() >= 40);
}

fs::path common_dir(const fs::path& git_dir) {
  const fs::path file = git_dir / "commondir";
  std::error_code ec;
  if (!fs::exists(file, ec)) return git_dir;
  std::string named = read_start(file, 4096).value_or("");
  while (!named.empty() && (named.back() == '\n' || named.back() == '\r')) named.pop_back();
  const fs::path p(named);
  return p.is_absolute() ? p : git_dir / p;
}

bool is_git_repo(const fs::path& path) {
  const fs::path dot_git = path / ".git";
  std::error_code ec;
  const fs::file_status st = fs::status(dot_git, ec);
  if (ec) return false;
  if (fs::is_directory(st)) {
    if (!usable_head(dot_git / "HEAD")) return false;
    const fs::path common = common_dir(dot_git);
    return ::access((common / "objects").c_str(), X_OK) == 0 &&
           ::access((common / "refs").c_str(), X_OK) == 0;
  }
  if (fs::is_regular_file(st)) return read_start(dot_git, 8).value_or("") == "gitdir: ";
  return false;
}

std::vector<services::RepoEntry> discover_repos(const fs::path& folder) {
  std::vector<services::RepoEntry> result;
  if (is_git_repo(folder)) result.push_back(services::repo_entry(folder));
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return result;
  std::vector<std::pair<std::string, services::RepoEntry>> children;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    if (!fs::is_directory(it->path(), ec) || !is_git_repo(it->path())) continue;
    services::RepoEntry e = services::repo_entry(it->path());
    children.emplace_back(base::to_lower(e.display), std::move(e));
  }
  std::stable_sort(children.begin(), children.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& c : children) result.push_back(std::move(c.second));
  return result;
}

}  // namespace legacy_scan

// The scan of a folder of N repositories alone, as it was and as it is.
void BM_Scan(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const bool old = state.range(1) == 0;
  const fs::path folder = folders().folder(n);
  double cpu = 0;
  for (auto _ : state) {
    const double t = bench::thread_seconds();
    const auto found = old ? legacy_scan::discover_repos(folder) : services::discover_repos(folder);
    cpu += bench::thread_seconds() - t;
    if (found.size() != static_cast<std::size_t>(n)) {
      std::fprintf(stderr, "repo_check_bench: the scan missed repositories\n");
      std::exit(1);
    }
  }
  state.counters["scan_ms"] = cpu * 1000 / static_cast<double>(state.iterations());
}

// The Workspace opening on a folder of N repositories until every row is
// drawn, its probes left waiting: the longest hold of the interface thread
// (processor time, the page's own work left out). Old: the folder scanned
// inside the first drawing, as it was; new: the Workspace as it is, the scan
// on a worker (not counted: the interface thread is free meanwhile).
void BM_FirstDraw(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const bool old = state.range(1) == 0;
  const fs::path folder = folders().folder(n);
  auto s = std::make_shared<ui::RunServices>(ui::default_run_services());
  double mount_ms = 0, longest_ms = 0;
  for (auto _ : state) {
    testing::VirtualScheduler scheduler;
    testing::Dom page;
    PageWindow window(page);
    double longest = 0, twice_ms = 0;
    // One turn of the interface thread.
    const auto turn = [&](const std::function<bool()>& work) {
      const double apart = window.applying_ms;
      const double t = bench::thread_seconds();
      const bool did = work();
      longest =
          std::max(longest, (bench::thread_seconds() - t) * 1000 - (window.applying_ms - apart));
      return did;
    };
    std::unique_ptr<runtime::Root> root;
    turn([&] {
      // As it was, the list came from the scan in the Workspace's first
      // drawing, on this thread.
      if (old) benchmark::DoNotOptimize(legacy_scan::discover_repos(folder));
      root = std::make_unique<runtime::Root>(window, scheduler, workspace_on(folder, s));
      if (old) {
        // The Workspace now scans on a worker: that scan is the old one's
        // double, left out of the turn.
        scheduler.run_ready();
        const double t = bench::thread_seconds();
        scheduler.run_job_alone();
        twice_ms = (bench::thread_seconds() - t) * 1000;
        scheduler.run_ready();
      }
      return true;
    });
    longest -= twice_ms;
    mount_ms += longest;
    if (!old) {
      while (turn([&] { return scheduler.step(); })) {
      }
      scheduler.run_job_alone();  // the scan, on a worker
    }
    while (turn([&] { return scheduler.step(); })) {
    }
    longest_ms = std::max(longest_ms, longest);
    if (page.query_all(".sidebar-row").size() != static_cast<std::size_t>(n)) {
      std::fprintf(stderr, "repo_check_bench: not every row is drawn\n");
      std::exit(1);
    }
  }
  state.counters["mount_ms"] = mount_ms / static_cast<double>(state.iterations());
  state.counters["longest_task_ms"] = longest_ms;
}

BENCHMARK(BM_RoundTasks)
    ->ArgsProduct({{1000, 2000}, {0, 1}})
    ->ArgNames({"repos", "new"})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResultRedraw)
    ->ArgsProduct({{100, 1000, 2000}, {0, 1}})
    ->ArgNames({"rows", "new"})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Scan)
    ->ArgsProduct({{1000, 2000}, {0, 1}})
    ->ArgNames({"repos", "new"})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstDraw)
    ->ArgsProduct({{1000, 2000}, {0, 1}})
    ->ArgNames({"repos", "new"})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Check)->Arg(1)->Arg(1000)->Arg(2000)->Iterations(1)->UseRealTime()->Unit(
    benchmark::kSecond);
BENCHMARK(BM_CheckBesideShell)->Arg(1000)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
