/*
 * Draws the Welcome screen and handles recent folders. The recent list lives in a signal loaded
 * from the registry; opening a folder scans it on a worker, then updates the signal at once, hands
 * the same change to change_recent_on_pool to write repos.json, and opens a repository window.
 * Forgetting a folder follows the same route. When the write fails, the posted handler replaces
 * the list with what the file holds and sets the error line. While show_setup is set, the whole
 * screen is replaced by Setup.
 */
#include "ui/screens/welcome.h"

#include <algorithm>
#include <filesystem>
#include <utility>
#include <vector>

#include "base/text.h"
#include "runtime/task.h"
#include "services/repo_scan.h"
#include "ui/app.h"
#include "ui/components/settings_panel.h"
#include "ui/desktop.h"
#include "ui/screens/setup.h"
#include "ui/state/config_saves.h"
#include "ui/window_root.h"

namespace quenlith::ui {

using runtime::cls;
using runtime::Element;
using runtime::h;
using runtime::Signal;
using services::Registry;

void remember_recent_folder(Registry& registry, const std::string& folder) {
  auto& list = registry.recent;
  // Every copy of the folder is removed before it is put first. Example: [a, b, c] with b gives
  // [b, a, c]; eight entries plus a new folder drops the last one.
  list.erase(std::remove(list.begin(), list.end(), folder), list.end());
  list.insert(list.begin(), folder);
  if (list.size() > kMaxRecentFolders) list.resize(kMaxRecentFolders);
}

runtime::Task<> open_folder(runtime::Window* window, std::string folder, Signal<Registry> recent,
                            Signal<std::string> welcome_error) {
  // On a worker: a folder of thousands of repositories, or a slow disk, never
  // holds the window. A named job: g++ 12 destroys a capturing temporary in
  // co_await twice.
  auto scan = [folder] { return !services::discover_repos(std::filesystem::path(folder)).empty(); };
  // `found` is true when discover_repos returns at least one repository in the folder.
  const bool found = co_await runtime::background(scan);
  if (!found) {
    // With nothing found the recent list is left alone and no window opens.
    welcome_error.set(base::format("No git repositories found in {}", folder));
    co_return;
  }
  const auto remember = [folder](Registry& r) { remember_recent_folder(r, folder); };
  // The signal changes first, so the list shows the folder at the front before the file write
  // finishes.
  recent.update(remember);
  change_recent_on_pool(runtime::task_scheduler(), remember, recent, welcome_error,
                        base::format("{} was not added to the recent folders.", folder));
  // The window opens without waiting for the write; a failed write shows up later only through the
  // signals.
  open_repo_window(*window, folder);
}

void change_recent_on_pool(runtime::Scheduler& scheduler, std::function<void(Registry&)> change,
                           Signal<Registry> recent, Signal<std::string> welcome_error,
                           std::string not_made) {
  // A large repos.json would hold the window up.
  runtime::Scheduler* ui = &scheduler;
  change_config_on_pool(
      scheduler, "repos.json",
      [ui, change = std::move(change), recent, welcome_error,
       not_made = std::move(not_made)]() mutable {
        // The change is applied to the registry as update_registry reads it, not to the signal's
        // copy; `saved` holds whether the write succeeded and `record` what the file now holds.
        services::Updated<Registry> updated = services::update_registry(change);
        // The list shows what the file holds, and the screen
        // says which change it lacks. The signals are let go on
        // the interface thread.
        ui->post([recent = std::move(recent), welcome_error = std::move(welcome_error),
                  not_made = std::move(not_made), updated]() mutable {
          // On success the signal already shows the change, made before this call, so nothing is
          // touched.
          if (updated.saved.ok()) return;
          recent.set(std::move(updated.record));
          welcome_error.set(not_made + " " + updated.saved.error());
        });
        // The write's result is also handed back to change_config_on_pool.
        return updated.saved;
      });
}

void forget_recent_folder(runtime::Scheduler& scheduler, const Signal<Registry>& recent,
                          const Signal<std::string>& welcome_error, const std::string& folder) {
  const auto forget = [folder](Registry& r) {
    r.recent.erase(std::remove(r.recent.begin(), r.recent.end(), folder), r.recent.end());
  };
  // As in open_folder, the list changes at once and the file follows on the pool.
  recent.update(forget);
  change_recent_on_pool(scheduler, forget, recent, welcome_error,
                        base::format("{} was not forgotten.", folder));
}

namespace {

Element recent_row(runtime::Window& window, runtime::Spawn spawn, const std::string& folder,
                   const Signal<Registry>& recent, const Signal<std::string>& welcome_error) {
  runtime::Window* w = &window;
  // Keyed by folder path, so a row keeps its identity when the list is reordered.
  return runtime::keyed(
      folder,
      h("div", {cls("repo-row"), runtime::on_click([spawn, w, folder, recent, welcome_error] {
                  spawn(open_folder(w, folder, recent, welcome_error));
                })},
        h("div", {cls("repo-main")}, h("div", {cls("repo-label")}, folder_display_name(folder)),
          h("div", {cls("repo-path")}, folder)),
        h("span", {cls("repo-open")}, "Open ›"),
        h("button",
          {cls("repo-remove"), runtime::attr("title", "Forget this folder"),
           runtime::on_click(
               [spawn, recent, welcome_error, folder] {
                 // With no scheduler nothing is forgotten, neither in the list nor in the file.
                 if (runtime::Scheduler* scheduler = spawn.scheduler()) {
                   forget_recent_folder(*scheduler, recent, welcome_error, folder);
                 }
               },
               runtime::ListenOptions{.stop_propagation = true})},
          "×")));
}

}  // namespace

Element Welcome(const WelcomeProps& p) {
  // The registry is loaded by the initializer that creates the signal.
  auto recent = runtime::use_signal([] { return services::load_registry(); });
  auto show_settings = runtime::use_signal(false);
  auto show_setup = runtime::use_signal(false);
  auto welcome_error = runtime::use_signal(std::string());
  runtime::Window& window = runtime::use_window();
  runtime::Spawn spawn = runtime::use_spawn();

  const std::vector<std::string> folders = recent.get().recent;
  const services::LlmConfig& settings = p.settings.get();
  const bool light = p.light.get();
  auto close_setup = runtime::use_callback([show_setup] { show_setup.set(false); });
  auto close_settings = runtime::use_callback([show_settings] { show_settings.set(false); });
  // Every use_ call comes before this return, so a render that shows Setup makes the same calls in
  // the same order as one that does not.
  if (show_setup.get()) return runtime::component(Setup, SetupProps{close_setup});
  const bool settings_open = show_settings.get();

  runtime::Window* w = &window;
  auto pick = [spawn, w, recent, welcome_error] {
    spawn([w, recent, welcome_error]() -> runtime::Task<> {
      // The error is cleared when a new pick starts, before the dialog appears.
      welcome_error.set(std::string());
      std::optional<std::string> chosen = co_await pick_folder("Pick a folder of repositories");
      // A cancelled dialog ends the task with no message.
      if (!chosen) co_return;
      co_await open_folder(w, *chosen, recent, welcome_error);
    });
  };

  const std::string& model = settings.kind == services::LlmKind::DeepSeek ? settings.deepseek_model
                                                                          : settings.ollama_model;
  Signal<bool> pinned = p.theme_pinned;
  Signal<bool> light_signal = p.light;

  Element recent_hint, recent_list;
  // With no recent folders, both the heading and the list stay empty.
  if (!folders.empty()) {
    recent_hint = h("div", {cls("repo-hint")}, "Recent");
    recent_list = h("div", {cls("repo-list")}, runtime::each(folders, [&](const std::string& f) {
                      return recent_row(window, spawn, f, recent, welcome_error);
                    }));
  }

  const std::string& error = welcome_error.get();
  Element welcome =
      h("div", {cls("welcome")},
        h("div", {cls("welcome-card")}, h("h1", {}, "Quenlith"),
          h("p", {cls("subtitle")}, "An agentic graph for commit and deploy"),
          h("div", {cls("welcome-box")},
            h("div", {cls("welcome-pick")},
              h("div", {cls("field-row")},
                h("button", {cls("btn", "btn-primary"), runtime::on_click(pick)}, "Open folder…")),
              h("div", {cls("welcome-pick-note")},
                "Every git repository directly inside it becomes available.")),
            std::move(recent_hint), std::move(recent_list),
            h("div", {cls("welcome-actions")},
              h("button", {cls("btn"), runtime::on_click([show_setup] { show_setup.set(true); })},
                "Setup"),
              h("button",
                {cls("btn"), runtime::on_click([show_settings] { show_settings.set(true); })},
                base::format("Model: {}", model)),
              h("button", {cls("btn", "btn-ghost"), runtime::on_click([pinned, light_signal] {
                             toggle_theme(pinned, light_signal);
                           })},
                light ? "Dark" : "Light"))),
          error.empty() ? Element{} : h("div", {cls("welcome-error")}, error)));
  // The panel draws its own fixed backdrop over the screen.
  welcome.children.push_back(
      settings_open
          ? runtime::component(SettingsPanel,
                               SettingsPanelProps{p.settings, close_settings, welcome_error})
          : Element{});
  return welcome;
}

}  // namespace quenlith::ui
