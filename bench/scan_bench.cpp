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
// Every figure is wall time. The benchmarks are interleaved and repeated so
// load from other work on the machine hits them alike.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "fixtures/fixtures.h"
#include "flow/executor.h"
#include "flow/scan_step.h"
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
    const auto make = [&](const char* var, const char* name) {
      const fs::path p = env / name;
      fs::create_directories(p);
      ::setenv(var, p.c_str(), 1);
    };
    make("HOME", "home");
    make("XDG_CONFIG_HOME", "config");
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    for (const char* v : {"GIT_AUTHOR_NAME", "GIT_COMMITTER_NAME"}) ::setenv(v, "Bench", 1);
    for (const char* v : {"GIT_AUTHOR_EMAIL", "GIT_COMMITTER_EMAIL"}) {
      ::setenv(v, "bench@example.com", 1);
    }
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

BENCHMARK(BM_NewFolder20k_GitStatus)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NewFolder20k_ScanStep)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NewFolder20k_ApprovalRead)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NewFolder20k_ScanApproved)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NewFolder20k_OneByOne)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
