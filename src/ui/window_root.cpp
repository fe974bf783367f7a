#include "ui/window_root.h"

#include <exception>
#include <filesystem>
#include <utility>
#include <vector>

#include "base/text.h"
#include "runtime/task.h"
#include "runtime/window.h"
#include "services/repo_scan.h"
#include "services/store.h"
#include "ui/app.h"
#include "ui/desktop.h"
#include "ui/screens/welcome.h"
#include "ui/style.h"

namespace quenlith::ui {

using runtime::Element;
using runtime::h;
using runtime::Signal;
using runtime::Task;

std::string style_injection_script(std::string_view css) {
  std::string escaped = base::replace_all(css, "`", "\\`");
  escaped = base::replace_all(escaped, "${", "\\${");
  return "if(!document.getElementById('qn-css')){var s=document.createElement('style');"
         "s.id='qn-css';s.textContent=`" +
         escaped + "`;document.head.appendChild(s);}";
}

std::string body_class_script(bool light) {
  return base::format("document.body.className = '{}';", light ? "light" : "");
}

void toggle_theme(const Signal<bool>& theme_pinned, const Signal<bool>& light) {
  theme_pinned.set(true);
  light.set(!light.peek());
}

namespace {

// A folder's window until the Workspace exists: the repositories found in
// the folder, and the way back to the Welcome screen.
struct FolderScreenProps {
  std::string folder;
  Signal<bool> light;
  Signal<bool> theme_pinned;
  runtime::Callback<> on_leave;
  bool operator==(const FolderScreenProps&) const = default;
};

Element FolderScreen(const FolderScreenProps& p) {
  auto repos = runtime::use_signal(
      [folder = p.folder] { return services::discover_repos(std::filesystem::path(folder)); });
  const bool light = p.light.get();
  Signal<bool> pinned = p.theme_pinned;
  Signal<bool> light_signal = p.light;
  runtime::Callback<> leave = p.on_leave;
  return h(
      "div", {runtime::cls("screen")},
      h("div", {runtime::cls("topbar")}, h("span", {runtime::cls("topbar-brand")}, "Quenlith"),
        h("div", {runtime::cls("topbar-title")}, h("div", {runtime::cls("topbar-path")}, p.folder)),
        h("div", {runtime::cls("topbar-right")},
          h("button", {runtime::cls("btn"), runtime::on_click([leave] { leave(); })},
            "Open a different folder in this window"),
          h("button", {runtime::cls("btn", "btn-ghost"), runtime::on_click([pinned, light_signal] {
                         toggle_theme(pinned, light_signal);
                       })},
            light ? "Dark" : "Light"))),
      h("div", {runtime::cls("repo-list")},
        runtime::each(repos.get(), [](const services::RepoEntry& r) {
          return runtime::keyed(r.path.string(),
                                h("div", {runtime::cls("repo-row")},
                                  h("div", {runtime::cls("repo-main")},
                                    h("div", {runtime::cls("repo-label")}, r.display),
                                    h("div", {runtime::cls("repo-path")}, r.path.string()))));
        })));
}

Task<> poll_system_theme(Signal<bool> theme_pinned, Signal<bool> light) {
  for (;;) {
    co_await runtime::sleep(kThemePollInterval);
    if (theme_pinned.peek()) continue;
    auto read = desktop().system_prefers_light;
    bool now = light.peek();
    try {
      auto job = [read] { return read(); };
      now = co_await runtime::background(job);
    } catch (...) {
      now = light.peek();  // a failed read leaves the theme as it is
    }
    light.set(now);  // an equal value writes nothing
  }
}

}  // namespace

Element WindowRoot(const WindowRootProps& props) {
  auto folder = runtime::use_signal(props.folder);
  auto settings = runtime::use_signal([] { return services::load_settings(); });
  auto light = runtime::use_signal([] { return desktop().system_prefers_light(); });
  auto theme_pinned = runtime::use_signal(false);
  runtime::Window& window = runtime::use_window();

  runtime::use_effect([&window] { window.evaluate_script(style_injection_script(stylesheet())); });
  const bool is_light = light.get();
  runtime::use_effect(is_light,
                      [&window, is_light] { window.evaluate_script(body_class_script(is_light)); });
  runtime::use_task([theme_pinned, light] { return poll_system_theme(theme_pinned, light); });

  auto leave_folder = runtime::use_callback([&window, folder] {
    window.set_title(std::string(kAppTitle));
    folder.set(std::nullopt);
  });

  const std::optional<std::string>& shown = folder.get();
  if (!shown) return runtime::component(Welcome, WelcomeProps{settings, light, theme_pinned});
  return runtime::component(FolderScreen,
                            FolderScreenProps{*shown, light, theme_pinned, leave_folder});
}

}  // namespace quenlith::ui
