// Start-up side by side: the time from launching a program to the first
// contentful paint of its window, for the application (its Welcome window)
// and for a bare web view showing one HTML page (bare_page), launched in
// turns. Each launch gets a fresh HOME and XDG folders.
//
// The paint time is the page's own: performance.timeOrigin plus the
// first-contentful-paint entry, read over the DevTools port once the window
// has settled, so the reading does not disturb the start-up it measures.
//
// Needs an X server and a session bus, as the desktop has them:
//   xvfb-run -a dbus-run-session build/bench/startup_bench
// Counters: bare_ms and app_ms (means over the launches), ratio (app over
// bare; the aim is at most 1.3).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>

#include "app_session.h"

namespace {

using quenlith::bench::evaluate;
using quenlith::bench::free_port;
using quenlith::bench::Launch;
using quenlith::bench::page_list;

// Milliseconds from launch to the first contentful paint of its page.
double first_paint_ms(const std::string& binary) {
  const int port = free_port();
  Launch launch(binary, port);
  // Let the window settle first: the paint entry stays for the reading.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  const std::string expr =
      "(function(){var e=performance.getEntriesByName('first-contentful-paint')[0];"
      "return e ? performance.timeOrigin + e.startTime : 0;})()";
  for (int tries = 0; tries < 200; ++tries) {
    for (const auto& page : page_list(port)) {
      if (page.value("type", "") != "page") continue;
      const std::string url = page.value("webSocketDebuggerUrl", "");
      const auto path = url.find("/devtools/");
      if (path == std::string::npos) continue;
      nlohmann::json v;
      try {
        v = evaluate(port, url.substr(path), expr);
      } catch (const std::exception&) {
        continue;  // not up yet: ask again
      }
      if (v.is_number() && v.get<double>() > 0) {
        const double launched =
            std::chrono::duration<double, std::milli>(launch.started().time_since_epoch()).count();
        return v.get<double>() - launched;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  throw std::runtime_error(binary + " showed nothing");
}

void Startup_FirstPaint(benchmark::State& state) {
  if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
    state.SkipWithError("run under xvfb-run -a dbus-run-session");
    return;
  }
  double bare = 0, app = 0;
  int n = 0;
  for (auto _ : state) {
    const double b = first_paint_ms(QN_BARE_PAGE);
    const double a = first_paint_ms(QN_APP);
    state.SetIterationTime((a + b) / 1000);
    bare += b;
    app += a;
    ++n;
  }
  state.counters["bare_ms"] = bare / n;
  state.counters["app_ms"] = app / n;
  state.counters["ratio"] = app / bare;
}

BENCHMARK(Startup_FirstPaint)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
