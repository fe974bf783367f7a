// A forge tool that gives the same answer to both questions of a probe
// (`gh pr view` and `gh pr list`), in three shapes:
//
//   S = 0  Numbers   [0,0,0,…]           tiny values
//   S = 1  Objects   [{},{},{},…]        empty objects
//   S = 2  Text      {"body":"xxxx…"}    one long string
//
// and two sizes: M = 60 MB, and M = 15 MB, just under the stop on a forge
// answer (the most that is read).
//
//   OldReading/S/M   the reading as it was, for both answers: standard
//                    output held whole, copied into text, parsed into a
//                    whole tree, then mapped (the baseline; no git commands;
//                    not run on Objects, where it takes hours)
//   ProbeRepo/S/M    the whole probe of that repository, git commands
//                    included
//
// Each iteration runs in a forked child; "rss_growth_MB" is the child's peak
// resident memory less what it had at the fork, "child_cpu_s" its processor
// time with the tools it ran (wall time mostly measures the neighbours on a
// shared machine). Goal: the probe grows by at
// most 256 MB and ends within 5 s, whatever the answer.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "base/text.h"
#include "fixtures/fixtures.h"
#include "services/commands.h"
#include "services/forge_json.h"
#include "services/probe.h"
#include "services/process.h"
#include "services/store.h"

namespace {

namespace fs = std::filesystem;
namespace services = quenlith::services;
using quenlith::testing::FakeAnswer;
using quenlith::testing::FakeTools;
using quenlith::testing::TempDir;
using quenlith::testing::TestRepo;

enum Shape { kNumbers = 0, kObjects = 1, kText = 2 };
constexpr int kSizesMb[] = {15, 60};

std::string answer(Shape shape, std::size_t bytes) {
  std::string text;
  text.reserve(bytes + 16);
  if (shape == kText) {
    text = "{\"body\":\"";
    text.append(bytes - text.size() - 2, 'x');
    text += "\"}";
    return text;
  }
  const std::string item = shape == kNumbers ? "0," : "{},";
  text = "[";
  while (text.size() + item.size() < bytes) text += item;
  text.back() = ']';
  return text;
}

struct Fixture {
  TempDir home;
  TempDir answers;
  std::unique_ptr<TestRepo> repo;
  std::unique_ptr<FakeTools> tools;

  Fixture() {
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    for (const char* v : {"GIT_AUTHOR_NAME", "GIT_COMMITTER_NAME"}) ::setenv(v, "Bench", 1);
    for (const char* v : {"GIT_AUTHOR_EMAIL", "GIT_COMMITTER_EMAIL"}) {
      ::setenv(v, "bench@example.com", 1);
    }
    quenlith::testing::write_file(home.path() / ".gitconfig",
                                  "[init]\n\tdefaultBranch = main\n[commit]\n\tgpgsign = false\n");
    repo = std::make_unique<TestRepo>();
    repo->git({"remote", "set-url", "origin", "https://github.com/acme/widget.git"});
    for (const Shape shape : {kNumbers, kObjects, kText}) {
      for (const int mb : kSizesMb) {
        quenlith::testing::write_file(file(shape, mb), answer(shape, std::size_t(mb) << 20));
      }
    }
    tools = std::make_unique<FakeTools>();
  }

  fs::path file(Shape shape, int mb) const {
    return answers.path() / ("answer" + std::to_string(shape) + "-" + std::to_string(mb));
  }

  // gh answers every question with the answer of `shape` and `mb`.
  void answer_with(Shape shape, int mb) {
    tools = nullptr;
    tools = std::make_unique<FakeTools>();
    tools->otherwise("gh", FakeAnswer{.script = "cat '" + file(shape, mb).string() + "'"});
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

std::size_t resident_kb() {
  std::size_t pages = 0, resident = 0;
  std::ifstream("/proc/self/statm") >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) / 1024;
}

struct ChildCost {
  double growth_mb = 0;  // peak resident memory less what it had at the fork
  double cpu_s = 0;      // user and system time, the tools it waited for included
};

// Runs `work` in a forked child.
ChildCost child_cost(const std::function<void()>& work) {
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const std::size_t start = resident_kb();
    work();
    (void)!::write(fds[1], &start, sizeof start);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::size_t start = 0;
  (void)!::read(fds[0], &start, sizeof start);
  ::close(fds[0]);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
  };
  return {static_cast<double>(static_cast<std::size_t>(usage.ru_maxrss) - start) / 1024.0,
          seconds(usage.ru_utime) + seconds(usage.ru_stime)};
}

// The reading of both answers as it was before answers were read past, with
// the stop it had then (the tool is started through sh, so today's stop on
// gh does not apply).
void old_reading(const fs::path& repo) {
  for (const auto& asked :
       {services::cmd::gh_pr_view_current(), services::cmd::gh_pr_list_open()}) {
    const services::Command command{"sh",
                                    {"-c", "exec gh \"$@\"", "gh", asked.args[0], asked.args[1]}};
    auto captured = services::run_captured(repo, command, std::string::npos, std::size_t{64} << 20);
    if (!captured.ok() || captured->code != 0) continue;
    const std::string text = quenlith::base::lossy_utf8(captured->out);
    auto value = services::read_json_value(text);
    if (!value.ok()) continue;
    std::vector<services::PrSummary> prs;
    if (value->is_array()) {
      for (const auto& element : *value) {
        if (auto pr = services::github_pr_summary(element)) prs.push_back(std::move(*pr));
      }
    } else if (auto pr = services::github_pr_summary(*value)) {
      prs.push_back(std::move(*pr));
    }
    benchmark::DoNotOptimize(prs);
  }
}

void run(benchmark::State& state, const std::function<void(const fs::path&)>& work) {
  Fixture& f = fixture();
  f.answer_with(static_cast<Shape>(state.range(0)), static_cast<int>(state.range(1)));
  double growth = 0;
  double cpu = 0;
  for (auto _ : state) {
    const ChildCost cost = child_cost([&] { work(f.repo->dir()); });
    growth = std::max(growth, cost.growth_mb);
    cpu = std::max(cpu, cost.cpu_s);
  }
  state.counters["rss_growth_MB"] = growth;
  state.counters["child_cpu_s"] = cpu;
}

void BM_OldReading(benchmark::State& state) { run(state, old_reading); }

void BM_ProbeRepo(benchmark::State& state) {
  run(state, [](const fs::path& repo) {
    services::RepoStatus s = services::probe_repo(repo);
    benchmark::DoNotOptimize(s);
  });
}

// Not on the objects: the old reading takes time quadratic in their number
// there (hours for 20 million).
BENCHMARK(BM_OldReading)
    ->ArgsProduct({{kNumbers, kText}, {15, 60}})
    ->Iterations(2)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProbeRepo)
    ->ArgsProduct({{kNumbers, kObjects, kText}, {15, 60}})
    ->Iterations(2)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  fixture();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
