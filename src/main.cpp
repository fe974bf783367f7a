// Wires the Qt platform into the application and starts it.

#include <QApplication>
#include <QCoreApplication>

#include "platform/folder_dialog.h"
#include "platform/qt_scheduler.h"
#include "platform/theme.h"
#include "platform/web_window.h"
#include "ui/app.h"
#include "ui/desktop.h"

using namespace quenlith;

int main(int argc, char** argv) {
  return ui::run_app([&](runtime::WindowConfig config, runtime::Element root) {
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Quenlith"));
    platform::QtScheduler scheduler;
    ui::install_desktop({platform::system_prefers_light, platform::pick_folder});
    platform::WebShell shell(scheduler);
    shell.open(config, std::move(root));
    return app.exec();
  });
}
