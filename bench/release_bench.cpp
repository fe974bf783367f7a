// The release step on a repository with 100,000 commits on origin/main since
// its last tag (T = 1: one tag on the first commit) or with no tag and a
// release script (T = 0).
//
//   Release100k/GitLog/T         the `git log --format=%s` the step runs,
//                                read whole through the same runner: the floor
//   Release100k/ReadReleaseInfo/T  read_release_info (aim: at most 2x GitLog)
//   Release100k/Baseline/T       the step as it was: the output converted,
//                                split and trimmed into copies, and every
//                                reference looked up in the list so far
//
// Subjects are about 50 bytes; two in three end in a reference, each
// reference on three commits.
//
//   HugeSubject/GitLog           one subject of 150 MB on origin/main: git log
//                                alone, read and dropped
//   HugeSubject/Probe            the sidebar's probe of that repository
//                                (aim: at most 64 MB of memory growth)
//   HugeSubject/Baseline         the log held whole, as the reading was
// Each reports `growth_MB`: the peak resident memory of a child that runs it
// once, above what the child had at its start.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/text.h"
#include "fixtures/fixtures.h"
#include "memory_growth.h"
#include "services/commands.h"
#include "services/probe.h"
#include "services/process.h"
#include "services/release.h"

namespace {

namespace fs = std::filesystem;
using quenlith::services::Command;
using quenlith::services::ReleaseInfo;
using quenlith::testing::TempDir;
using quenlith::testing::write_file;

constexpr int kCommits = 100000;

void fail(const std::string& what) {
  std::fprintf(stderr, "release_bench: %s\n", what.c_str());
  std::exit(1);
}

std::string subject(int i) {
  std::string s = "feat(area" + std::to_string(i % 17) + "): change number " + std::to_string(i) +
                  " of the history";
  if (i % 3 != 0) s += " (#" + std::to_string(i / 3) + ")";
  return s;
}

// A fast-import stream of a straight line of commits on main.
std::string history_stream() {
  std::string out;
  out.reserve(std::size_t{kCommits} * 160);
  for (int i = 1; i <= kCommits; ++i) {
    const std::string msg = subject(i) + "\n";
    out += "commit refs/heads/main\nmark :" + std::to_string(i) +
           "\ncommitter Bench <bench@example.com> " + std::to_string(1700000000 + i) +
           " +0000\ndata " + std::to_string(msg.size()) + "\n" + msg;
    if (i > 1) out += "from :" + std::to_string(i - 1) + "\n";
    out += "\n";
  }
  return out;
}

void git(const fs::path& repo, std::vector<std::string> args, std::string input = {}) {
  auto r = quenlith::services::run_cli(repo, Command{"git", std::move(args), std::move(input)});
  if (!r.ok()) fail(r.error());
}

struct Repos {
  TempDir root;
  std::map<int, fs::path> by_tagged;

  Repos() {
    const fs::path home = root.path() / "home";
    fs::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    const std::string stream = history_stream();
    for (const int tagged : {0, 1}) {
      const fs::path repo = root.path() / ("repo" + std::to_string(tagged));
      fs::create_directories(repo);
      git(repo, {"init", "-q", "-b", "main"});
      git(repo, {"fast-import", "--quiet"}, stream);
      git(repo, {"update-ref", "refs/remotes/origin/main", "refs/heads/main"});
      if (tagged) {
        git(repo, {"tag", "v1.0", "main~" + std::to_string(kCommits - 1)});
      } else {
        write_file(repo / "scripts/release.sh", "#!/bin/sh\n");
      }
      const ReleaseInfo info = quenlith::services::read_release_info(repo, "main");
      const std::uint64_t want = tagged ? kCommits - 1 : kCommits;
      if (info.commits_since_tag != want || info.pr_refs.size() < std::size_t{kCommits / 3}) {
        fail("the fixture does not read as expected");
      }
      by_tagged[tagged] = repo;
    }
  }
};

const fs::path& repo_for(const benchmark::State& state) {
  static Repos repos;
  return repos.by_tagged.at(static_cast<int>(state.range(0)));
}

// The step before the linear reading, kept as the baseline.
ReleaseInfo baseline_release_info(const fs::path& repo, const std::string& base) {
  namespace services = quenlith::services;
  namespace text = quenlith::base;
  const std::string remote_base = "origin/" + base;
  ReleaseInfo info;
  if (auto r = services::run_cli(repo, services::cmd::git_describe_tags(remote_base)); r.ok()) {
    std::string tag = text::trim(r.value());
    if (!tag.empty()) info.last_tag = std::move(tag);
  }
  info.releases_here = services::has_release_pipeline(repo, info.last_tag.has_value());
  if (!info.releases_here) return ReleaseInfo{};
  const std::string range = info.last_tag ? *info.last_tag + ".." + remote_base : remote_base;
  std::vector<std::string> subjects;
  if (auto r = services::run_cli(repo, services::cmd::git_log_subjects(range)); r.ok()) {
    for (const auto& line : text::split_lines(r.value())) {
      std::string s = text::trim(line);
      if (!s.empty()) subjects.push_back(std::move(s));
    }
  }
  info.commits_since_tag = subjects.size();
  for (const auto& s : subjects) {
    const std::size_t open = s.rfind("(#");
    if (open == std::string::npos) continue;
    const std::size_t close = s.find(')', open + 2);
    if (close == std::string::npos || close == open + 2) continue;
    const std::string digits = s.substr(open + 2, close - open - 2);
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    std::string ref = "#" + digits;
    if (std::find(info.pr_refs.begin(), info.pr_refs.end(), ref) == info.pr_refs.end()) {
      info.pr_refs.push_back(std::move(ref));
    }
  }
  return info;
}

void BM_Release100k_GitLog(benchmark::State& state) {
  const fs::path& repo = repo_for(state);
  const std::string range = state.range(0) ? "v1.0..origin/main" : "origin/main";
  for (auto _ : state) {
    auto r =
        quenlith::services::run_captured(repo, quenlith::services::cmd::git_log_subjects(range));
    if (!r.ok() || r->code != 0) fail("git log failed");
    benchmark::DoNotOptimize(r->out.data());
  }
}

void BM_Release100k_ReadReleaseInfo(benchmark::State& state) {
  const fs::path& repo = repo_for(state);
  for (auto _ : state) {
    ReleaseInfo info = quenlith::services::read_release_info(repo, "main");
    benchmark::DoNotOptimize(info);
  }
}

void BM_Release100k_Baseline(benchmark::State& state) {
  const fs::path& repo = repo_for(state);
  for (auto _ : state) {
    ReleaseInfo info = baseline_release_info(repo, "main");
    benchmark::DoNotOptimize(info);
  }
}

// A repository whose base holds one commit with a subject of 150 MB.
const fs::path& huge_subject_repo() {
  static Repos* history = nullptr;  // for HOME and the git settings
  static fs::path repo;
  if (repo.empty()) {
    static TempDir root;
    if (!history) history = new Repos();
    repo = root.path() / "huge";
    fs::create_directories(repo);
    git(repo, {"init", "-q", "-b", "main"});
    write_file(repo / "scripts/release.sh", "#!/bin/sh\n");
    const std::string msg = "feat: huge (#7) " + std::string(std::size_t{150} << 20, 'x') + "\n";
    git(repo, {"fast-import", "--quiet"},
        "commit refs/heads/main\ncommitter Bench <bench@example.com> 1700000000 +0000\ndata " +
            std::to_string(msg.size()) + "\n" + msg + "\n");
    git(repo, {"update-ref", "refs/remotes/origin/main", "refs/heads/main"});
  }
  return repo;
}

using quenlith::bench::growth_mb;

void BM_HugeSubject_GitLog(benchmark::State& state) {
  const fs::path& repo = huge_subject_repo();
  for (auto _ : state) {
    auto r = quenlith::services::run_reading_out(
        repo, quenlith::services::cmd::git_log_subjects("origin/main"),
        [](std::string_view) { return true; });
    benchmark::DoNotOptimize(r);
  }
  state.counters["growth_MB"] = growth_mb([&] {
    (void)quenlith::services::run_reading_out(
        repo, quenlith::services::cmd::git_log_subjects("origin/main"),
        [](std::string_view) { return true; });
  });
}

void BM_HugeSubject_Probe(benchmark::State& state) {
  const fs::path& repo = huge_subject_repo();
  for (auto _ : state) {
    auto status = quenlith::services::probe_repo(repo);
    if (status.release.pr_refs != std::vector<std::string>{"#7"}) fail("the probe missed #7");
    benchmark::DoNotOptimize(status);
  }
  state.counters["growth_MB"] =
      growth_mb([&] { benchmark::DoNotOptimize(quenlith::services::probe_repo(repo)); });
}

void BM_HugeSubject_Baseline(benchmark::State& state) {
  const fs::path& repo = huge_subject_repo();
  for (auto _ : state) {
    ReleaseInfo info = baseline_release_info(repo, "main");
    benchmark::DoNotOptimize(info);
  }
  state.counters["growth_MB"] =
      growth_mb([&] { benchmark::DoNotOptimize(baseline_release_info(repo, "main")); });
}

}  // namespace

BENCHMARK(BM_HugeSubject_GitLog)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_HugeSubject_Probe)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_HugeSubject_Baseline)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Release100k_GitLog)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Release100k_ReadReleaseInfo)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Release100k_Baseline)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);

BENCHMARK_MAIN();
