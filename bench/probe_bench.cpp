// Probing 40 local repositories (origin with upstream, a tag, a fake gh).
//
//   ShellScript/OneAfterAnother  bash running the same git and gh commands
//                                for each repository, one after another
//   ProbeRepo/OneAfterAnother    probe_repo for each repository in turn
//   ShellScript/Parallel/W       the script on W bash processes at once,
//                                each with its share of the repositories
//   ProbeRepo/ThreadPool/W       all 40 probes on a pool of W workers (their
//                                git children held to half the cores)
//
//   SlowShell/Parallel/16        the 16-wide script over a folder where 1 in
//                                16 repositories answers `git status` only
//                                after 2 s (a core.fsmonitor hook that waits,
//                                as on a network mount)
//   SlowProbe/ThreadPool/16      a round of probes over that folder
//
// The first two measure our own overhead per probe (aim: at most 1.1 times
// the script); the others the wall time of a folder's first round of
// probes (aim for the slow folder: at most 1.3 times its shell). Every figure is wall time for all
// 40 repositories; "per_repo" is that time divided by 40. The benchmarks are interleaved and
// repeated so load from other work on the machine hits them alike.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/fixtures.h"
#include "flow/scan_step.h"
#include "probe_fixture.h"
#include "services/git.h"
#include "services/probe.h"

namespace {

namespace fs = std::filesystem;
using quenlith::services::probe_repo;
using quenlith::services::RepoStatus;
using quenlith::testing::TempDir;
using quenlith::testing::TestRepo;
using quenlith::testing::write_file;

constexpr int kRepos = 40;
constexpr int kPoolWorkers = 8;
// The application's probe lane on an 8-core machine.
constexpr int kWideWorkers = 16;

struct Fixture {
  TempDir root;
  std::vector<std::unique_ptr<TestRepo>> repos;
  std::vector<std::string> paths;
  fs::path script;

  Fixture() {
    quenlith::bench::set_probe_environment(root.path());
    script = root.path() / "probe.sh";
    write_file(script, quenlith::bench::shell_probe_script());
    for (int i = 0; i < kRepos; ++i) {
      auto repo = quenlith::bench::make_probe_repo(i + 1);
      paths.push_back(repo->path_text());
      repos.push_back(std::move(repo));
    }

    // Make sure the probe takes the path the script copies.
    const RepoStatus s = probe_repo(paths.front());
    if (!s.current_pr || s.open_prs.size() != 2 || s.release.last_tag != "v1.0" || s.ahead != 1 ||
        s.ahead_of_base != 1 || s.changed_files != 1) {
      std::fprintf(stderr, "probe_bench: the fixture does not probe as expected\n");
      std::exit(1);
    }
    auto r = quenlith::services::run_cli(root.path(), "bash", script_args());
    if (!r.ok()) {
      std::fprintf(stderr, "probe_bench: shell script failed: %s\n", r.error().c_str());
      std::exit(1);
    }
  }

  std::vector<std::string> script_args() const {
    std::vector<std::string> args{script.string()};
    args.insert(args.end(), paths.begin(), paths.end());
    return args;
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void report_per_repo(benchmark::State& state) {
  state.counters["per_repo"] = benchmark::Counter(
      kRepos, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_ShellScript_OneAfterAnother(benchmark::State& state) {
  Fixture& f = fixture();
  const auto args = f.script_args();
  for (auto _ : state) {
    auto r = quenlith::services::run_cli(f.root.path(), "bash", args);
    benchmark::DoNotOptimize(r);
  }
  report_per_repo(state);
}

// The script on state.range(0) bash processes at once, each given its share
// of `paths`: what the machine does with that many probes at once, none held
// back.
void shell_in_parallel(benchmark::State& state, const std::vector<std::string>& paths) {
  Fixture& f = fixture();
  const auto workers = static_cast<std::size_t>(state.range(0));
  std::vector<std::vector<std::string>> shares(workers, {f.script.string()});
  for (std::size_t i = 0; i < paths.size(); ++i) shares[i % workers].push_back(paths[i]);
  for (auto _ : state) {
    std::vector<std::jthread> pool;
    for (const auto& args : shares) {
      pool.emplace_back([&] {
        auto r = quenlith::services::run_cli(f.root.path(), "bash", args);
        benchmark::DoNotOptimize(r);
      });
    }
  }
}

void BM_ShellScript_Parallel(benchmark::State& state) {
  shell_in_parallel(state, fixture().paths);
  report_per_repo(state);
}

void BM_ProbeRepo_OneAfterAnother(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    for (const auto& p : f.paths) {
      RepoStatus s = probe_repo(p);
      benchmark::DoNotOptimize(s);
    }
  }
  report_per_repo(state);
}

// Every probe of `paths` on state.range(0) workers.
void probes_on_pool(benchmark::State& state, const std::vector<std::string>& paths) {
  const int workers = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::atomic<std::size_t> next{0};
    std::vector<RepoStatus> results(paths.size());
    std::vector<std::jthread> pool;
    for (int w = 0; w < workers; ++w) {
      pool.emplace_back([&] {
        for (std::size_t i = next++; i < paths.size(); i = next++) {
          results[i] = probe_repo(paths[i]);
        }
      });
    }
    pool.clear();  // joins
    benchmark::DoNotOptimize(results);
  }
}

void BM_ProbeRepo_ThreadPool(benchmark::State& state) {
  probes_on_pool(state, fixture().paths);
  report_per_repo(state);
}

// --- the changed-file count on 50,000 untracked files -----------------------
//
//   Untracked50k/StatusEntries/L   the count as it was: the entries of
//                                  `git status --porcelain`, a new folder
//                                  counting as one (the baseline)
//   Untracked50k/CountChanged/L    count_changed_files: every file, as the
//                                  scan lists them
//   Untracked50k/ScanListing/L     the scan's own listing: the status, then
//                                  every new folder's files in one listing
//   Untracked50k/ProbeRepo/L       the whole probe of that repository
//
// L = 1: the 50,000 files in one new folder; L = 500: in 500 new folders of
// 100 files. Each repository also has one modified tracked file.

constexpr int kUntracked = 50000;

struct UntrackedRepos {
  std::map<int, std::unique_ptr<TestRepo>> by_folders;

  UntrackedRepos() {
    fixture();  // the environment
    for (const int folders : {1, 500}) {
      auto repo = std::make_unique<TestRepo>(TestRepo::Options{.with_origin = false});
      repo->write("README.md", "edited\n");
      for (int i = 0; i < kUntracked; ++i) {
        const int folder = i % folders;
        write_file(
            repo->dir() / ("gen" + std::to_string(folder)) / ("file" + std::to_string(i) + ".txt"),
            "x\n");
      }
      const auto counted = quenlith::services::count_changed_files(repo->dir()).value_or(0);
      if (counted != kUntracked + 1) {
        std::fprintf(stderr, "probe_bench: counted %llu changed files\n",
                     static_cast<unsigned long long>(counted));
        std::exit(1);
      }
      by_folders[folders] = std::move(repo);
    }
  }
};

const TestRepo& untracked_repo(int folders) {
  static UntrackedRepos repos;
  return *repos.by_folders.at(folders);
}

// Times `count` on the repository of state.range(0) folders and reports
// what it counted.
template <class Count>
void time_count(benchmark::State& state, Count count) {
  const TestRepo& repo = untracked_repo(static_cast<int>(state.range(0)));
  std::uint64_t n = 0;
  for (auto _ : state) {
    n = count(repo);
    benchmark::DoNotOptimize(n);
  }
  state.counters["counted"] = static_cast<double>(n);
}

void BM_Untracked50k_StatusEntries(benchmark::State& state) {
  time_count(state, [](const TestRepo& repo) -> std::uint64_t {
    auto entries = quenlith::services::working_tree_status(repo.dir());
    return entries.ok() ? entries->size() : 0;
  });
}

void BM_Untracked50k_CountChanged(benchmark::State& state) {
  time_count(state, [](const TestRepo& repo) {
    return quenlith::services::count_changed_files(repo.dir()).value_or(0);
  });
}

void BM_Untracked50k_ScanListing(benchmark::State& state) {
  time_count(state, [](const TestRepo& repo) -> std::uint64_t {
    auto entries = quenlith::flow::working_tree_files(repo.path_text());
    return entries.ok() ? entries->size() : 0;
  });
}

void BM_Untracked50k_ProbeRepo(benchmark::State& state) {
  const TestRepo& repo = untracked_repo(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    RepoStatus s = probe_repo(repo.dir());
    benchmark::DoNotOptimize(s);
  }
}

BENCHMARK(BM_Untracked50k_StatusEntries)
    ->Arg(1)
    ->Arg(500)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Untracked50k_CountChanged)
    ->Arg(1)
    ->Arg(500)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Untracked50k_ScanListing)
    ->Arg(1)
    ->Arg(500)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Untracked50k_ProbeRepo)
    ->Arg(1)
    ->Arg(500)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK(BM_ShellScript_OneAfterAnother)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_ProbeRepo_OneAfterAnother)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_ShellScript_Parallel)
    ->Arg(kPoolWorkers)
    ->Arg(kWideWorkers)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2);
BENCHMARK(BM_ProbeRepo_ThreadPool)
    ->Arg(kPoolWorkers)
    ->Arg(kWideWorkers)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2);

// --- a folder with slow repositories ------------------------------------------

constexpr int kSlowEvery = 16;  // 3 of 48, as 62 of 1,000

// 48 repositories, or as many as QN_BENCH_SLOW_REPOS says: at a few hundred
// the slow ones' share of a round shows as it does in a large folder.
int slow_folder_size() {
  const char* n = std::getenv("QN_BENCH_SLOW_REPOS");
  const int asked = n ? std::atoi(n) : 0;
  return asked > 0 ? asked : 48;
}

struct SlowFolder {
  std::vector<std::unique_ptr<TestRepo>> repos;
  std::vector<std::string> paths;

  SlowFolder() {
    Fixture& f = fixture();
    const fs::path hook = f.root.path() / "slow-fsmonitor";
    write_file(hook, "#!/bin/sh\nsleep 2\nexit 1\n");
    fs::permissions(hook, fs::perms::owner_all);
    for (int i = 0, n = slow_folder_size(); i < n; ++i) {
      auto repo = quenlith::bench::make_probe_repo(i + 1);
      // 1 in 16, each in another share of the 16-wide script (shares go by
      // i % 16), so the script's slow ones do not all wait in one lane.
      if (i % kSlowEvery == (i / kSlowEvery) % kSlowEvery) {
        repo->git({"config", "core.fsmonitor", hook.string()});
      }
      paths.push_back(repo->path_text());
      repos.push_back(std::move(repo));
    }
  }
};

SlowFolder& slow_folder() {
  static SlowFolder folder;
  return folder;
}

void BM_SlowShell_Parallel(benchmark::State& state) {
  shell_in_parallel(state, slow_folder().paths);
}

void BM_SlowProbe_ThreadPool(benchmark::State& state) {
  probes_on_pool(state, slow_folder().paths);
}

BENCHMARK(BM_SlowShell_Parallel)
    ->Arg(kWideWorkers)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(BM_SlowProbe_ThreadPool)
    ->Arg(kWideWorkers)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  // Interleaved repetitions unless the caller chose otherwise.
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  std::string repetitions = "--benchmark_repetitions=5";
  bool chosen = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    chosen = chosen || a.starts_with("--benchmark_repetitions") ||
             a.starts_with("--benchmark_enable_random_interleaving");
  }
  if (!chosen) {
    args.push_back(interleave.data());
    args.push_back(repetitions.data());
  }
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
  fixture();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
