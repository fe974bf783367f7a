// The working-tree scan on a new folder of 20,000 small files beside one
// modified tracked file.
//
//   NewFolder20k/GitStatus       git status --porcelain -uall on the same
//                                tree: the baseline (aim: the scan step at
//                                most 5 times this)
//   NewFolder20k/ScanStep        run_scan_changes, as a run without an
//                                approval runs it
//   NewFolder20k/ApprovalRead    what the run driver reads before the scan's
//                                approval: the listing and the diff
//   NewFolder20k/ScanApproved    run_scan_changes after that approval, with
//                                the reading it showed, on the same tree
//   NewFolder20k/OneByOne        the new files' diff as it was: one
//                                `git diff --no-index` per file up to the cap
//
// The same steps on a tree of 5,000 tracked files with small changes (three
// edited tracked files, fifty small new ones) beside a new 2 GB disk image and a new 200 MB video,
// each benchmark also timing `git status --porcelain -uall` on that tree
// between its own runs and reporting `vs_status`, its time over git's:
//
//   BigFiles/ScanStep            run_scan_changes without an approval
//                                (aim: vs_status at most 5)
//   BigFiles/ApprovalRead        the approval's reading
//   BigFiles/ScanApproved        run_scan_changes after that approval
//                                (aim: vs_status at most 5)
//   BigFiles/Baseline            the new files' diff as it was: every new
//                                file marked and diffed together, each one
//                                read and hashed for its index line
//
// The big files are sparse: reading them costs no disk, hashing them costs
// what it costs.
//
// Every figure is wall time. The benchmarks are interleaved and repeated so
// load from other work on the machine hits them alike.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fixtures/fixtures.h"
#include "flow/executor.h"
#include "flow/scan_step.h"
#include "probe_fixture.h"
#include "services/commands.h"
#include "services/process.h"
#include "ui/state/run_driver.h"

namespace {

namespace fs = std::filesystem;
using quenlith::testing::TempDir;
using quenlith::testing::TestRepo;
using quenlith::testing::write_file;

constexpr int kNewFiles = 20000;

struct Tree {
  TempDir env;
  std::unique_ptr<TestRepo> repo;

  Tree() {
    quenlith::bench::set_git_environment(env.path());
    repo = std::make_unique<TestRepo>(TestRepo::Options{.with_origin = false});
    repo->write("README.md", "edited\n");
    for (int i = 0; i < kNewFiles; ++i) {
      write_file(repo->dir() / "generated" / ("file" + std::to_string(i) + ".txt"),
                 "generated line " + std::to_string(i) + "\n");
    }
    // Files written this recently could change again unseen by their times,
    // so no reading of them would be reused.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    auto listed = quenlith::flow::working_tree_files(repo->path_text());
    if (!listed.ok() || listed->size() != kNewFiles + 1) {
      std::fprintf(stderr, "scan_bench: the scan lists %zu files\n",
                   listed.ok() ? listed->size() : 0);
      std::exit(1);
    }
  }
};

const TestRepo& tree() {
  static Tree t;
  return *t.repo;
}

void BM_NewFolder20k_GitStatus(benchmark::State& state) {
  const TestRepo& repo = tree();
  for (auto _ : state) {
    auto r = quenlith::services::run_cli(repo.dir(), "git", {"status", "--porcelain", "-uall"});
    benchmark::DoNotOptimize(r);
  }
}

void BM_NewFolder20k_ScanStep(benchmark::State& state) {
  const TestRepo& repo = tree();
  for (auto _ : state) {
    auto outcome = quenlith::flow::run_scan_changes(repo.path_text(), {});
    benchmark::DoNotOptimize(outcome);
  }
}

void BM_NewFolder20k_ApprovalRead(benchmark::State& state) {
  const TestRepo& repo = tree();
  for (auto _ : state) {
    auto reading = quenlith::ui::working_tree_reading(repo.path_text());
    benchmark::DoNotOptimize(reading);
  }
}

void BM_NewFolder20k_ScanApproved(benchmark::State& state) {
  const TestRepo& repo = tree();
  quenlith::flow::RunState approved;
  approved.working_diff = quenlith::ui::working_tree_reading(repo.path_text());
  if (!approved.working_diff || !approved.working_diff->reusable) {
    state.SkipWithError("no reusable reading");
    return;
  }
  for (auto _ : state) {
    auto outcome = quenlith::flow::run_scan_changes(repo.path_text(), approved);
    benchmark::DoNotOptimize(outcome);
  }
}

// The new files' diff as it was read before: the status, the listing, the
// diff against HEAD, then one process per new file while below the cap.
void BM_NewFolder20k_OneByOne(benchmark::State& state) {
  namespace services = quenlith::services;
  const TestRepo& repo = tree();
  for (auto _ : state) {
    auto entries = quenlith::flow::working_tree_files(repo.path_text());
    auto head = services::run_cli_kept(repo.dir(), services::cmd::git_diff_head_unified());
    services::KeptText diff = std::move(head.value());
    for (const auto& e : *entries) {
      if (e.code != "??") continue;
      if (diff.size >= services::kOutputCap) break;
      auto r = services::run_captured(repo.dir(), services::cmd::git_diff_no_index(e.path),
                                      services::kOutputKept);
      if (r.ok()) diff.append_output(r->out, r->out_size);
    }
    auto text = services::cap_output(diff);
    benchmark::DoNotOptimize(text);
  }
}

constexpr int kTrackedFiles = 5000;

struct BigTree {
  std::unique_ptr<TestRepo> repo;

  BigTree() {
    tree();  // the environment
    repo = std::make_unique<TestRepo>(TestRepo::Options{.with_origin = false});
    // A project's worth of tracked files, so git's own status costs what it
    // costs on a real tree.
    for (int i = 0; i < kTrackedFiles; ++i) {
      write_file(repo->dir() / "src" / ("mod" + std::to_string(i % 50)) /
                     ("file" + std::to_string(i) + ".cpp"),
                 "// file " + std::to_string(i) + "\nint f" + std::to_string(i) + "();\n");
    }
    repo->commit_all("project");
    for (int i = 0; i < 3; ++i) {
      repo->commit_file("src/part" + std::to_string(i) + ".txt", "line\n", "part");
      repo->write("src/part" + std::to_string(i) + ".txt", "line\nedited\n");
    }
    for (int i = 0; i < 50; ++i) {
      write_file(repo->dir() / "notes" / ("note" + std::to_string(i) + ".md"),
                 "a small new file " + std::to_string(i) + "\n");
    }
    for (const auto& [name, size] : {std::pair{"media/disk.img", std::uintmax_t{2} << 30},
                                     std::pair{"media/video.mp4", std::uintmax_t{200} << 20}}) {
      fs::create_directories(repo->dir() / "media");
      std::FILE* f = std::fopen((repo->dir() / name).c_str(), "w");
      if (f) std::fclose(f);
      fs::resize_file(repo->dir() / name, size);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  }
};

const TestRepo& big_tree() {
  static BigTree t;
  return *t.repo;
}

// Runs `step` once per iteration and git status once beside it, untimed,
// and reports the step's time over git's.
template <typename Step>
void against_status(benchmark::State& state, const TestRepo& repo, Step step) {
  using Clock = std::chrono::steady_clock;
  Clock::duration stepping{}, status{};
  for (auto _ : state) {
    state.PauseTiming();
    const auto s0 = Clock::now();
    auto r = quenlith::services::run_cli(repo.dir(), "git", {"status", "--porcelain", "-uall"});
    status += Clock::now() - s0;
    benchmark::DoNotOptimize(r);
    state.ResumeTiming();
    const auto t0 = Clock::now();
    step();
    stepping += Clock::now() - t0;
  }
  state.counters["vs_status"] =
      std::chrono::duration<double>(stepping) / std::chrono::duration<double>(status);
}

void BM_BigFiles_ScanStep(benchmark::State& state) {
  const TestRepo& repo = big_tree();
  against_status(state, repo, [&] {
    auto outcome = quenlith::flow::run_scan_changes(repo.path_text(), {});
    benchmark::DoNotOptimize(outcome);
  });
}

void BM_BigFiles_ApprovalRead(benchmark::State& state) {
  const TestRepo& repo = big_tree();
  against_status(state, repo, [&] {
    auto reading = quenlith::ui::working_tree_reading(repo.path_text());
    benchmark::DoNotOptimize(reading);
  });
}

void BM_BigFiles_ScanApproved(benchmark::State& state) {
  const TestRepo& repo = big_tree();
  quenlith::flow::RunState approved;
  approved.working_diff = quenlith::ui::working_tree_reading(repo.path_text());
  if (!approved.working_diff || !approved.working_diff->reusable) {
    state.SkipWithError("no reusable reading");
    return;
  }
  against_status(state, repo, [&] {
    auto outcome = quenlith::flow::run_scan_changes(repo.path_text(), approved);
    benchmark::DoNotOptimize(outcome);
  });
}

// Every new file marked in a private index and diffed together, as the
// scan did before it looked at sizes.
void BM_BigFiles_Baseline(benchmark::State& state) {
  namespace services = quenlith::services;
  const TestRepo& repo = big_tree();
  against_status(state, repo, [&] {
    auto entries = quenlith::flow::working_tree_files(repo.path_text());
    std::vector<std::string> paths;
    for (const auto& e : *entries) {
      if (e.code == "??") paths.push_back(e.path);
    }
    TempDir scratch;
    const std::string index = (scratch / "index").string();
    const std::string objects = (scratch / "objects").string();
    fs::create_directories(objects);
    auto head = services::run_cli_kept(repo.dir(), services::cmd::git_diff_head_unified());
    (void)services::run_captured(repo.dir(),
                                 services::cmd::git_add_intent_to_add(index, objects, paths), 0);
    auto diff = services::run_captured(
        repo.dir(), services::cmd::git_diff_intent_to_add(index, objects), services::kOutputKept);
    benchmark::DoNotOptimize(diff);
  });
}

BENCHMARK(BM_BigFiles_ScanStep)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BigFiles_ApprovalRead)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BigFiles_ScanApproved)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BigFiles_Baseline)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(2);

BENCHMARK(BM_NewFolder20k_GitStatus)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NewFolder20k_ScanStep)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NewFolder20k_ApprovalRead)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NewFolder20k_ScanApproved)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NewFolder20k_OneByOne)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
