// What saying what a cut diff leaves out adds to reading it, at the scale of
// a folder of 50,000 changed files whose diff runs to 30 MB.
//
//   CapOnly      cap_output of the kept start of the 30 MB diff: what the
//                approval did before
//   CapAndCut    the same, and diff_cut over the 50,000 paths: what it does
//                now (aim: a few milliseconds, nothing that grows with the
//                diff's size)
//   NoteShownAll the note's element with every one of the 50,000 names
//                shown, drawn on the in-memory page

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "base/text.h"
#include "flow/diff_cut.h"
#include "runtime/testing/test_app.h"
#include "services/process.h"
#include "ui/components/diff_view.h"

namespace {

using namespace quenlith;

constexpr std::size_t kFiles = 50000;
constexpr std::size_t kDiffBytes = std::size_t{30} << 20;

std::vector<std::string> paths() {
  std::vector<std::string> out;
  out.reserve(kFiles);
  for (std::size_t i = 0; i < kFiles; ++i) {
    out.push_back(base::format("src/module{}/file{}.cpp", i / 100, i));
  }
  return out;
}

// The start of a 30 MB diff of those files, as cap_output keeps it.
services::KeptText kept_diff(const std::vector<std::string>& names) {
  std::string text;
  for (std::size_t i = 0; text.size() < services::kOutputKept; ++i) {
    const std::string& p = names[i];
    text += "diff --git a/" + p + " b/" + p + "\n--- a/" + p + "\n+++ b/" + p + "\n@@ -1 +1 @@\n";
    for (int line = 0; line < 12; ++line) text += "-old line of the file\n+new line of the file\n";
  }
  services::KeptText kept;
  kept.append(text.substr(0, services::kOutputKept), kDiffBytes);
  return kept;
}

void BM_CapOnly(benchmark::State& state) {
  const auto names = paths();
  const auto kept = kept_diff(names);
  for (auto _ : state) benchmark::DoNotOptimize(services::cap_output(kept));
}

void BM_CapAndCut(benchmark::State& state) {
  const auto names = paths();
  const auto kept = kept_diff(names);
  for (auto _ : state) {
    benchmark::DoNotOptimize(services::cap_output(kept));
    benchmark::DoNotOptimize(flow::diff_cut(kept, names));
  }
}

void BM_NoteShownAll(benchmark::State& state) {
  const auto names = paths();
  const auto cut = flow::diff_cut(kept_diff(names), names);
  for (auto _ : state) {
    testing::TestApp app(runtime::component(ui::DiffCutNote, ui::DiffCutNoteProps{cut}));
    app.click(app.get("button.diff-cut-more"));
    benchmark::DoNotOptimize(app.get("div.diff-cut-files").text().size());
  }
}

}  // namespace

BENCHMARK(BM_CapOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CapAndCut)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NoteShownAll)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
