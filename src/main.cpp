// Wires the Qt platform into the application and starts it.

#include <QApplication>
#include <QCoreApplication>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "platform/folder_dialog.h"
#include "platform/highlighter_kf5.h"
#include "platform/notifier_dbus.h"
#include "platform/qt_scheduler.h"
#include "platform/quit_signals.h"
#include "platform/theme.h"
#include "platform/web_window.h"
#include "services/process.h"
#include "ui/app.h"
#include "ui/desktop.h"
#include "ui/highlighter.h"
#include "ui/state/commit_guard.h"
#include "ui/state/config_saves.h"

using namespace quenlith;

int main(int argc, char** argv) {
  services::take_standard_descriptors();
  platform::catch_quit_signals();
  return ui::run_app([&](runtime::WindowConfig config, runtime::Element root) {
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Quenlith"));
    platform::QtScheduler scheduler;
    // Made before anything gives the pool a job: it holds them until the web
    // engine has started.
    platform::WebShell shell(scheduler);
    // Before anything reads or writes its repository: a commit that an ended
    // process left midway is finished or put back. Held with every job until
    // the web engine has started.
    ui::start_commit_recovery(scheduler, flow::commit_records_dir());
    // A signal quits as the last window does, once every commit has ended;
    // the windows say what they finish meanwhile.
    platform::QuitSignals quit_signals([&scheduler] {
      ui::request_quit(scheduler, [] {
        QApplication::closeAllWindows();
        QCoreApplication::quit();
      });
    });
    auto notifier = std::make_shared<platform::DbusNotifier>();
    // Read while the first window's page loads, off the interface thread.
    auto theme = platform::read_theme_ahead([&scheduler](std::function<void()> job) {
      scheduler.run_in_pool(std::move(job), runtime::Lane::Work);
    });
    ui::install_desktop({.system_prefers_light = std::move(theme),
                         .pick_folder = platform::pick_folder,
                         .pick_file = platform::pick_file,
                         .show_notification =
                             [notifier](const std::string& title, const std::string& body) {
                               notifier->show_desktop_notification(title, body);
                             },
                         .watch_theme = platform::watch_portal_theme,
                         .theme_is_announced = platform::portal_announces_theme});
    ui::install_highlighter(platform::make_kf5_highlighter());
    shell.open(config, std::move(root));
    const int code = app.exec();
    // The last window is closed: no commit begins any more, one under way
    // ends whole, a window's last edits reach their files (for a while: a
    // save may wait on another copy's lock), and then a job still waiting
    // on a child that never exits must not keep the application alive.
    ui::close_commit_steps();
    // A read (a probe's git status, with the hook beneath it) is safe to end,
    // and nothing of it may outlive the application.
    services::end_reads();
    const auto saves_until = std::chrono::steady_clock::now() + ui::kQuitWaitsForSaves;
    bool said = false;
    scheduler.exit_if_stuck(code, [saves_until, &said] {
      if (ui::commit_under_way() ||
          (ui::config_saves_under_way() && std::chrono::steady_clock::now() < saves_until)) {
        return true;
      }
      // What is still waiting now is cut off: say so before the process ends.
      if (!said) std::fputs(ui::unsaved_changes_report().c_str(), stderr);
      said = true;
      return false;
    });
    return code;
  });
}
