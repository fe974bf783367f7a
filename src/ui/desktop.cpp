/*
 * Holds the process-wide desktop hooks. Until something is installed every hook has a default: a
 * light theme, no announcements, a watch whose stopper does nothing, dialogs that answer
 * "cancelled" at once and notifications that go nowhere. install_desktop fills each empty hook
 * from those defaults and replaces the whole set.
 */
#include "ui/desktop.h"

namespace quenlith::ui {

namespace {
Desktop defaults() {
  Desktop d;
  d.system_prefers_light = [] { return true; };
  d.watch_theme = [](std::function<void(bool)>) { return std::function<void()>([] {}); };
  d.theme_is_announced = [] { return false; };
  d.pick_folder = [](std::string, std::function<void(std::optional<std::string>)> done) {
    done(std::nullopt);
  };
  d.pick_file = [](std::string, std::optional<std::string>,
                   std::function<void(std::optional<std::string>)> done) { done(std::nullopt); };
  d.show_notification = [](const std::string&, const std::string&) {};
  return d;
}

Desktop& installed() {
  // A function-local static, so the defaults exist on first use, even before anything is
  // installed.
  static Desktop d = defaults();
  return d;
}
}  // namespace

void install_desktop(Desktop hooks) {
  // Starting from the defaults each time means a hook left empty reverts to its default, even if
  // an earlier install set it.
  Desktop d = defaults();
  if (hooks.system_prefers_light) d.system_prefers_light = std::move(hooks.system_prefers_light);
  if (hooks.watch_theme) d.watch_theme = std::move(hooks.watch_theme);
  if (hooks.theme_is_announced) d.theme_is_announced = std::move(hooks.theme_is_announced);
  if (hooks.pick_folder) d.pick_folder = std::move(hooks.pick_folder);
  if (hooks.pick_file) d.pick_file = std::move(hooks.pick_file);
  if (hooks.show_notification) d.show_notification = std::move(hooks.show_notification);
  installed() = std::move(d);
}

const Desktop& desktop() { return installed(); }

}  // namespace quenlith::ui
