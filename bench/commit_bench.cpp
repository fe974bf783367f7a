// The commit step on a new folder of 60,000 files, beside `git add -A` of the
// same tree, in one run. Every iteration starts from the same index (nothing
// of the folder staged) and the same branch; the blobs are in the object
// store after the first one, for the baseline as for the step.
//
//   Commit_GitAddAll        `git add -A`: the baseline.
//   Commit_GitAddAllCommit  `git add -A` and `git commit`: the baseline with
//                           the commit itself, whose summary (git reads every
//                           new file again for its line counts) the step pays.
//   Commit_AllTicked        run_commit with every file of the folder ticked.
//   Commit_AllButOne        run_commit with one file of the folder left out.
//   Commit_RecordAlone      what run_commit spends on its record of the
//                           commit under way: each write it makes, synced,
//                           with 60,000 paths left alone (the most a commit
//                           of this folder can have), and its removal.
//
// The aim: each run_commit at most twice the baseline. Times are wall times
// (the work is in git's processes); child_cpu_s is the CPU time of the
// programs started, which the neighbours on a shared machine do not inflate.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fixtures/fixtures.h"
#include "flow/commit_record.h"
#include "flow/executor.h"

namespace {

using namespace quenlith;

constexpr int kFiles = 60000;

struct Repo {
  testing::TestRepo repo;
  std::string base_sha;
  std::vector<flow::FileItem> files;

  Repo() {
    repo.checkout_new("topic");
    // No background packing of the 60,000 loose objects halfway through.
    repo.git({"config", "gc.auto", "0"});
    base_sha = repo.head_sha();
    files.reserve(kFiles);
    for (int i = 0; i < kFiles; ++i) {
      const std::string path =
          "assets/set_" + std::to_string(i / 1000) + "/item_" + std::to_string(i) + ".txt";
      repo.write(path, "content " + std::to_string(i) + "\n");
      files.push_back(flow::FileItem{path, path, "new", true});
    }
  }

  void reset() const { repo.git({"reset", "-q", base_sha}); }
};

Repo& shared_repo() {
  static Repo r;
  return r;
}

double child_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_CHILDREN, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

template <class F>
void measure(benchmark::State& state, F step) {
  Repo& r = shared_repo();
  double cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    r.reset();
    const double before = child_cpu_seconds();
    state.ResumeTiming();
    step(r);
    state.PauseTiming();
    cpu += child_cpu_seconds() - before;
    state.ResumeTiming();
  }
  state.counters["child_cpu_s"] = cpu / static_cast<double>(state.iterations());
}

void commit_with(Repo& r, const std::vector<flow::FileItem>& files) {
  flow::RunState s;
  s.vars = {{"branch", "topic"}, {"base", "main"}, {"commit_subject", "feat: add assets"}};
  s.nodes["commit"].files = files;
  const auto outcome = flow::run_commit(r.repo.path_text(), s, "commit");
  if (!flow::is_done(outcome)) {
    std::fprintf(stderr, "commit failed: %s\n", flow::failed_of(outcome).error.c_str());
    std::abort();
  }
}

void Commit_GitAddAll(benchmark::State& state) {
  measure(state, [](Repo& r) { r.repo.git({"add", "-A"}); });
}

void Commit_GitAddAllCommit(benchmark::State& state) {
  measure(state, [](Repo& r) {
    r.repo.git({"add", "-A"});
    r.repo.git({"commit", "-m", "feat: add assets"});
  });
}

void Commit_AllTicked(benchmark::State& state) {
  measure(state, [](Repo& r) { commit_with(r, r.files); });
}

void Commit_AllButOne(benchmark::State& state) {
  std::vector<flow::FileItem> files = shared_repo().files;
  files[kFiles / 2].included = false;
  measure(state, [&](Repo& r) { commit_with(r, files); });
}

void Commit_RecordAlone(benchmark::State& state) {
  const std::vector<std::string> keep = [] {
    std::vector<std::string> paths;
    for (const auto& f : shared_repo().files) paths.push_back(f.path);
    return paths;
  }();
  testing::TempDir dir;
  for (auto _ : state) {
    auto record = flow::CommitRecord::open(dir.path());
    if (!record.ok()) std::abort();
    flow::CommitRecordData& d = record->data;
    d.repo = shared_repo().repo.path_text();
    d.scratch = "/tmp/quenlith-commit-XXXXXX";
    d.index_file = d.repo + "/.git/index";
    d.own_lock = d.index_file + ".quenlith-" + record->id();
    (void)record->write();
    (void)record->write_keep(keep);
    d.head_known = true;
    d.head_sha = d.approved_tree = std::string(40, 'a');
    (void)record->write();
    record->add_child(::getpid());
    d.topic_made = true;
    (void)record->write();
    record->add_child(::getpid());
    d.made = std::string(40, 'b');
    (void)record->write();
    record->finish();
  }
}

BENCHMARK(Commit_GitAddAll)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(Commit_GitAddAllCommit)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(Commit_AllTicked)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(Commit_AllButOne)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(Commit_RecordAlone)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
