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
#include "ui/components/commit_notices.h"
#include "ui/desktop.h"
#include "ui/screens/welcome.h"
#include "ui/screens/workspace.h"
#include "ui/state/commit_guard.h"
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

Task<> poll_system_theme(Signal<bool> theme_pinned, Signal<bool> light) {
  for (;;) {
    co_await runtime::sleep(kThemePollInterval);
    if (theme_pinned.peek()) continue;
    // Announced changes come through the watch: nothing to ask.
    if (desktop().theme_is_announced()) continue;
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
  // Read on the pool: a large settings.json would hold the first frame up.
  // A change made before it is in (the settings dialog) is kept.
  auto settings = runtime::use_signal(services::LlmConfig{});
  runtime::use_task([settings]() -> runtime::Task<> {
    const services::LlmConfig at_start = settings.peek();
    auto job = [] { return services::load_settings(); };
    services::LlmConfig read = co_await runtime::background(job);
    if (settings.peek() == at_start) settings.set(std::move(read));
  });
  auto light = runtime::use_signal([] { return desktop().system_prefers_light(); });
  auto theme_pinned = runtime::use_signal(false);
  runtime::Window& window = runtime::use_window();

  runtime::use_effect([&window] { window.evaluate_script(style_injection_script(stylesheet())); });
  const bool is_light = light.get();
  runtime::use_effect(is_light,
                      [&window, is_light] { window.evaluate_script(body_class_script(is_light)); });
  runtime::use_task([theme_pinned, light] { return poll_system_theme(theme_pinned, light); });
  runtime::use_effect([theme_pinned, light] {
    return desktop().watch_theme([theme_pinned, light](bool now) {
      if (!theme_pinned.peek()) light.set(now);
    });
  });

  auto leave_folder = runtime::use_callback([&window, folder] {
    window.set_title(std::string(kAppTitle));
    folder.set(std::nullopt);
  });

  const std::optional<std::string>& shown = folder.get();
  Element screen;
  if (!shown) {
    screen = runtime::component(Welcome, WelcomeProps{settings, light, theme_pinned});
  } else if (Element wait = recovery_waiting(*shown); !wait.empty()) {
    // A folder's screen probes and runs at once: it waits until a commit
    // that an ended process left midway in one of its repositories is
    // finished or put back.
    screen = std::move(wait);
  } else {
    screen = runtime::component(Workspace, WorkspaceProps{.folder = *shown,
                                                          .settings = settings,
                                                          .light = light,
                                                          .theme_pinned = theme_pinned,
                                                          .on_leave = leave_folder});
  }
  return h("div", {}, std::move(screen), recovery_notices(shown), finishing_overlay());
}

}  // namespace quenlith::ui
