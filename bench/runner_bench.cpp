// The process runners against the plainest way to start the same command:
// run_cli("git --version") beside a bare posix_spawn + waitpid, and the line
// throughput of run_streamed on a command printing 200,000 lines.

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>

#include "services/process.h"

// environ is passed to posix_spawnp so the child gets this process's environment, including the
// PATH used to find "git".
extern char** environ;

namespace {

using namespace quenlith::services;

void BM_BareSpawnGitVersion(benchmark::State& state) {
  char git[] = "git";
  char version[] = "--version";
  char* argv[] = {git, version, nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Points the child's stdout at /dev/null, so the bare spawn pays no pipe or read cost.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", 1, 0);
  for (auto _ : state) {
    pid_t pid;
    posix_spawnp(&pid, "git", &actions, nullptr, argv, environ);
    int status;
    // Each iteration waits for its child before spawning the next, so the time covers git's whole
    // run, not only its start.
    waitpid(pid, &status, 0);
  }
  posix_spawn_file_actions_destroy(&actions);
}
BENCHMARK(BM_BareSpawnGitVersion)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

void BM_RunCliGitVersion(benchmark::State& state) {
  const auto here = std::filesystem::current_path();
  for (auto _ : state) {
    auto r = run_cli(here, "git", {"--version"});
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_RunCliGitVersion)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

void BM_RunStreamed200kLines(benchmark::State& state) {
  // Counts across all iterations. Kept outside the loop so the rate at the end covers the whole
  // run.
  std::size_t lines = 0;
  for (auto _ : state) {
    auto out = run_streamed("seq", {"200000"}, std::nullopt, "",
                            [&](const std::string&) { ++lines; });
    benchmark::DoNotOptimize(out);
  }
  // kIsRate divides the total line count by the elapsed time, giving lines per second over every
  // iteration.
  state.counters["lines_per_second"] =
      benchmark::Counter(static_cast<double>(lines), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RunStreamed200kLines)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
