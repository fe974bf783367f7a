// A large text typed into the flow editor, and a large settings.json read
// and written, each beside the form it replaced.
//
//   ScriptBoxInput/N      one "input" of N characters (control characters
//                         when the second argument is 1, letters when 0)
//                         into a script step's "Answer prompts with" box on
//                         the Setup screen: what the window thread spends,
//                         the handler, the render and the patch list (the
//                         save of flows.toml is handed to a worker; its time
//                         is left out here, as FlowEditFileWork shows it)
//   ScriptBoxInputOld/N   the same with the save done on the window thread,
//                         as it was
//   LargeBookEdit/MB      one keystroke in the flow name on the Setup screen
//                         while flows.toml holds MB megabytes of other flows:
//                         the window thread's part, the save handed over
//   LargeBookEditOld/MB   the same with the save on the window thread
//   SetupOpen/MB          opening Setup while flows.toml holds MB megabytes
//                         of flows: the mount, whose read of the file is
//                         still on the window thread
//   DragEndLayout         the end of a divider drag in the folder window
//                         while layout.json holds a 30 MB member it keeps:
//                         the window thread's part, the save handed over
//   DragEndLayoutOld      the same with the save on the window thread
//   RunStartSettings      the primary action with a 30 MB settings.json: the
//                         window thread's part, the settings read on a worker
//   RunStartSettingsOld   the same with the read on the window thread
//   FlowEditFileWork/N    the file work of one such edit as it is now: the
//                         flows serialised once, saved over the text the
//                         last edit wrote
//   FlowEditFileWorkOld/N the same as it was: serialised to check the
//                         change, again to save it, the old file read as
//                         flows and serialised to see whether it needs a
//                         copy, and once more to remember what was written
//   SettingsLoad          load_settings_noting of a settings.json whose
//                         unknown member holds a 30 MB string
//   SettingsLoadOld       the same file read as the old loader did: parsed
//                         whole into a JSON value, then its unknown members
//                         found and each key parsed
//   SettingsSave          update_settings of one field over that file
//   SettingsSaveOld       the reads of the old save of the same file (the
//                         old file parsed whole, twice, as it checked what
//                         a save would lose), then the text written
//   SettingsWindowThread  what the settings dialog now does on the window
//                         thread as it opens on that file, one field is
//                         typed and it closes: the read and the save are
//                         handed to a worker (their time left out here, as
//                         SettingsLoad and SettingsSave show it) and their
//                         results taken. The old dialog spent SettingsLoadOld
//                         and SettingsSaveOld there.
//
// Each figure is per call, in wall time.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "fixtures/fixtures.h"
#include "fixtures/model_server.h"
#include "flow/flowdef.h"
#include "runtime/testing/test_app.h"
#include "services/store.h"
#include "ui/components/settings_panel.h"
#include "ui/screens/setup.h"
#include "ui/screens/workspace.h"
#include "ui/state/runs.h"

namespace {

using namespace quenlith;
namespace fs = std::filesystem;

struct Folder {
  testing::TempDir data;
  testing::ScopedEnv xdg{"XDG_DATA_HOME", data.path().string()};
};

std::string typed(std::int64_t count, bool control, int variant) {
  std::string text(static_cast<std::size_t>(count), control ? '\x01' : 'a');
  text.back() = control ? static_cast<char>(2 + variant) : static_cast<char>('b' + variant);
  return text;
}

std::vector<flow::FlowDef> script_flow(const std::string& input) {
  flow::NodeDef n = flow::node_def_new("run_script", "run_script");
  n.config["command"] = "./release.sh";
  n.config["stdin"] = input;
  return {flow::FlowDef{"f", "F", {n}}};
}

// The save each edit hands to a worker, done with the timing paused.
void finish_saves(benchmark::State& state, testing::TestApp& app) {
  state.PauseTiming();
  while (app.scheduler().run_job_alone()) {
  }
  state.ResumeTiming();
  app.settle();
}

void script_box_input(benchmark::State& state, bool saves_here) {
  Folder folder;
  const bool control = state.range(1) == 1;
  (void)flow::save_flow_book(script_flow("y"));
  testing::TestApp app(runtime::component(ui::Setup, ui::SetupProps{}));
  app.scheduler().set_inline_jobs(saves_here);
  app.click(app.get("g.dag-node"));
  int variant = 0;
  for (auto _ : state) {
    app.input(app.get(".editor textarea"), typed(state.range(0), control, variant ^= 1));
    finish_saves(state, app);
  }
}

void ScriptBoxInput(benchmark::State& state) { script_box_input(state, false); }
void ScriptBoxInputOld(benchmark::State& state) { script_box_input(state, true); }

// Shipped flows and then flows of script steps whose commands fill `mb`
// megabytes.
std::vector<flow::FlowDef> large_book(std::int64_t mb) {
  std::vector<flow::FlowDef> book = flow::shipped_flows();
  for (std::int64_t i = 0; i < mb * 16; ++i) {
    flow::NodeDef n = flow::node_def_new("run_script", "run_script");
    n.config["command"] = std::string(std::size_t{1} << 16, 'x');
    book.push_back(flow::FlowDef{"f" + std::to_string(i), "F", {n}});
  }
  return book;
}

void large_book_edit(benchmark::State& state, bool saves_here) {
  Folder folder;
  (void)flow::save_flow_book(large_book(state.range(0)));
  testing::TestApp app(runtime::component(ui::Setup, ui::SetupProps{}));
  app.scheduler().set_inline_jobs(saves_here);
  int variant = 0;
  for (auto _ : state) {
    app.input(app.get("input.flow-name"), (variant ^= 1) ? "Commit" : "Commit it");
    finish_saves(state, app);
  }
}

void SetupOpen(benchmark::State& state) {
  Folder folder;
  (void)flow::save_flow_book(large_book(state.range(0)));
  for (auto _ : state) {
    testing::TestApp app(runtime::component(ui::Setup, ui::SetupProps{}));
    state.PauseTiming();
    app.scheduler().run_all_jobs();
    state.ResumeTiming();
  }
}

void LargeBookEdit(benchmark::State& state) { large_book_edit(state, false); }
void LargeBookEditOld(benchmark::State& state) { large_book_edit(state, true); }

void FlowEditFileWork(benchmark::State& state) {
  Folder folder;
  std::string last = *flow::serialize_flow_book(script_flow("y"));
  (void)flow::save_flow_book_text(last);
  int variant = 0;
  for (auto _ : state) {
    const auto flows = script_flow(typed(state.range(0), true, variant ^= 1));
    std::string text = *flow::serialize_flow_book(flows);
    (void)flow::save_flow_book_text(text, nullptr, &last);
    last = std::move(text);
  }
}

void FlowEditFileWorkOld(benchmark::State& state) {
  Folder folder;
  (void)flow::save_flow_book(script_flow("y"));
  int variant = 0;
  for (auto _ : state) {
    const auto flows = script_flow(typed(state.range(0), true, variant ^= 1));
    benchmark::DoNotOptimize(flow::serialize_flow_book(flows));
    (void)flow::save_flow_book(flows);
    benchmark::DoNotOptimize(flow::serialize_flow_book(flows));
  }
}

constexpr std::size_t kBigString = std::size_t{30} << 20;

std::string big_settings() {
  return std::string(R"({"kind": "Ollama", "ollama_url": "http://h:1", "ollama_model": "m", )") +
         R"("ollama_num_ctx": 8, "deepseek_url": "https://d/v1", "deepseek_model": "dm", )" +
         R"("notes": ")" + std::string(kBigString, 'x') + "\"}";
}

void SettingsLoad(benchmark::State& state) {
  Folder folder;
  testing::write_file(services::config_dir() / "settings.json", big_settings());
  for (auto _ : state) benchmark::DoNotOptimize(services::load_settings_noting());
}

void SettingsLoadOld(benchmark::State& state) {
  Folder folder;
  testing::write_file(services::config_dir() / "settings.json", big_settings());
  for (auto _ : state) {
    auto text = services::read_config_bytes(services::config_dir() / "settings.json");
    std::vector<std::string> duplicates;
    benchmark::DoNotOptimize(services::read_json_value(**text, &duplicates));
    // Its unknown members: the text walked again, each key parsed.
    benchmark::DoNotOptimize(nlohmann::json::parse(R"("notes")"));
  }
}

void SettingsSave(benchmark::State& state) {
  Folder folder;
  testing::write_file(services::config_dir() / "settings.json", big_settings());
  int variant = 0;
  for (auto _ : state) {
    services::LlmConfig now;
    now.ollama_model = (variant ^= 1) ? "m1" : "m2";
    benchmark::DoNotOptimize(services::update_settings(services::LlmConfig{}, now));
  }
}

void SettingsSaveOld(benchmark::State& state) {
  Folder folder;
  const std::string text = big_settings();
  const fs::path file = services::config_dir() / "settings.json";
  testing::write_file(file, text);
  for (auto _ : state) {
    // The load before the change, then the save's own reads of the old file.
    for (int i = 0; i < 3; ++i) {
      auto old = services::read_config_bytes(file);
      std::vector<std::string> duplicates;
      benchmark::DoNotOptimize(services::read_json_value(**old, &duplicates));
    }
    (void)services::save_file_whole(file, text, [](std::string_view) { return true; });
  }
}

void SettingsWindowThread(benchmark::State& state) {
  Folder folder;
  testing::write_file(services::config_dir() / "settings.json", big_settings());
  runtime::Signal<services::LlmConfig> settings{services::LlmConfig{}};
  int variant = 0;
  for (auto _ : state) {
    testing::TestApp app(runtime::component(
        ui::SettingsPanel, ui::SettingsPanelProps{settings, runtime::Callback<>([] {})}));
    state.PauseTiming();
    app.scheduler().run_job_alone();  // the read, on a worker
    state.ResumeTiming();
    app.settle();
    app.input(*app.dom().query_all(".modal-body > label.field > input")[1],
              (variant ^= 1) ? "m1" : "m2");
    app.click(app.get(".modal-close"));
    state.PauseTiming();
    app.scheduler().run_job_alone();  // the save, on a worker
    state.ResumeTiming();
    app.settle();
  }
}

std::string with_big_member(std::string_view object) {
  return std::string(object.substr(0, object.size() - 1)) + R"(, "notes": ")" +
         std::string(kBigString, 'x') + "\"}";
}

void drag_end_layout(benchmark::State& state, bool saves_here) {
  Folder folder;
  testing::write_file(services::config_dir() / "layout.json",
                      with_big_member(R"({"sidebar": 224, "middle": 330})"));
  testing::VirtualScheduler scheduler;
  scheduler.set_inline_jobs(saves_here);
  auto owner = std::make_shared<runtime::detail::TaskOwner>(scheduler);
  ui::WorkspaceState ws = ui::make_workspace_state({}, {}, runtime::Signal<services::LlmConfig>(),
                                                   runtime::Spawn(owner), ui::RunServices{});
  int variant = 0;
  for (auto _ : state) {
    ui::start_sidebar_drag(ws, 100);
    ui::drag_divider(ws, (variant ^= 1) ? 110 : 120);
    ui::end_drag(ws);
    state.PauseTiming();
    scheduler.run_all_jobs();
    state.ResumeTiming();
  }
}

void DragEndLayout(benchmark::State& state) { drag_end_layout(state, false); }
void DragEndLayoutOld(benchmark::State& state) { drag_end_layout(state, true); }

void run_start_settings(benchmark::State& state, bool reads_here) {
  Folder folder;
  testing::write_file(services::config_dir() / "settings.json", big_settings());
  testing::VirtualScheduler scheduler;
  scheduler.set_inline_jobs(reads_here);
  auto owner = std::make_shared<runtime::detail::TaskOwner>(scheduler);
  ui::WorkspaceState ws = ui::make_workspace_state({}, {}, runtime::Signal<services::LlmConfig>(),
                                                   runtime::Spawn(owner), ui::RunServices{});
  // A repository and no flow: the press reads the settings and starts nothing.
  ws.selected_repo.set("/repo");
  for (auto _ : state) {
    ui::start_run(ws);
    scheduler.run_ready();  // the task that reads them starts
    state.PauseTiming();
    scheduler.run_all_jobs();
    state.ResumeTiming();
  }
}

void RunStartSettings(benchmark::State& state) { run_start_settings(state, false); }
void RunStartSettingsOld(benchmark::State& state) { run_start_settings(state, true); }

}  // namespace

BENCHMARK(ScriptBoxInputOld)
    ->Args({100'000, 0})
    ->Args({100'000, 1})
    ->Args({200'000, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(SetupOpen)->Arg(10)->Arg(30)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(LargeBookEdit)->Arg(10)->Arg(30)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(LargeBookEditOld)->Arg(10)->Arg(30)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(DragEndLayout)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(DragEndLayoutOld)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(RunStartSettings)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(RunStartSettingsOld)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(ScriptBoxInput)
    ->Args({100'000, 0})
    ->Args({100'000, 1})
    ->Args({200'000, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(FlowEditFileWork)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(FlowEditFileWorkOld)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(SettingsLoad)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(SettingsLoadOld)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(SettingsSave)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(SettingsSaveOld)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(SettingsWindowThread)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

BENCHMARK_MAIN();
