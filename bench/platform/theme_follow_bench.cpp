// What following the system theme costs an idle window without a desktop
// portal: one read every 2 seconds, in a process as big as the
// application's (140 MB touched), side by side:
//
//   ThemeRead/way:0  gsettings started through QProcess, which forks the
//                    whole process (as the read was)
//   ThemeRead/way:1  system_prefers_light with a settings backend it cannot
//                    watch (GSETTINGS_BACKEND=memory): gsettings started as
//                    the runners start every tool, on every read
//   ThemeRead/way:2  system_prefers_light as an idle window reads it:
//                    gsettings starts again only once its settings changed
//
// Counters: cpu_ms per read (this process and its children, user and
// system) and core_percent, that time over the 2-second period.
//
//   build/bench/theme_follow_bench

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QProcess>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "platform/theme.h"

namespace {

double cpu_seconds() {
  double total = 0;
  for (const int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage u{};
    getrusage(who, &u);
    total += static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
             static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
  }
  return total;
}

// The read as it was.
std::optional<bool> qprocess_gsettings() {
  QProcess p;
  p.setProcessChannelMode(QProcess::SeparateChannels);
  p.setStandardInputFile(QProcess::nullDevice());
  p.start("gsettings", {"get", "org.gnome.desktop.interface", "color-scheme"});
  if (!p.waitForStarted(1000)) return std::nullopt;
  if (!p.waitForFinished(1000)) {
    p.kill();
    p.waitForFinished(500);
    return std::nullopt;
  }
  if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) return std::nullopt;
  return quenlith::platform::light_from_gsettings_output(p.readAllStandardOutput().constData());
}

void BM_ThemeRead(benchmark::State& state) {
  const bool old = state.range(0) == 0;
  if (state.range(0) == 1) {
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
  } else {
    ::unsetenv("GSETTINGS_BACKEND");
  }
  const double start = cpu_seconds();
  for (auto _ : state) {
    bool light =
        old ? qprocess_gsettings().value_or(true) : quenlith::platform::system_prefers_light();
    benchmark::DoNotOptimize(light);
  }
  const double per_read = (cpu_seconds() - start) / static_cast<double>(state.iterations());
  state.counters["cpu_ms"] = per_read * 1000;
  state.counters["core_percent"] = per_read / 2.0 * 100;
}

BENCHMARK(BM_ThemeRead)
    ->DenseRange(0, 2)
    ->ArgName("way")
    ->Iterations(100)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // No session bus, so no portal: gsettings decides, as on most desktops
  // and every test machine.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
  QCoreApplication app(argc, argv);
  // As big as the application's process.
  std::vector<char> ballast(140u << 20);
  std::memset(ballast.data(), 1, ballast.size());
  benchmark::DoNotOptimize(ballast.data());
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
